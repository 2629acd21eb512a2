/*
 * Holds the JSON-RPC layer of the server to exact bytes. Raw request text runs through
 * decodeRequest, serverCore::dispatch and encodeResponse inside roundTrip, and the answer is
 * compared as a string, so member order, spacing and escaping are part of what is tested. The
 * Dispatch fixture installs an audit observer for the length of a test and collects what tool
 * calls report, so an answer and its audit record are checked side by side. The RPC tests further
 * down call the decoder, the parameter reader, negotiation and the response writer directly, with
 * no server.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cmath>

#include "mcp/auditwire.h"
#include "mcp/internal.h"
#include "mcp/registry.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "testing/await.h"

using quillfen::testenv::Await;

namespace quillfen::mcp {
namespace {

// Written out here and not read from the server, so a change of wording there fails the bare
// initialize case. It is spliced unescaped into expected JSON, so it has to stay free of quotes,
// backslashes and the characters the encoder escapes, such as < and &.
constexpr std::string_view defaultInstructions =
    "Quillfen host agent. Call tools/list, then agent.ping. Use *.list tools to discover "
    "resource names/ids before get/start/stop/delete. Each tool description explains "
    "arguments, enums, and the recommended workflow.";

// One tool for each way a known tool can end in the table below: a value, a failure, a value that
// cannot be encoded, and a value taken from the context. Names are registered alphabetically and
// tools/list is expected in that same order.
std::shared_ptr<Registry> fixtureRegistry() {
  auto r = NewRegistry();
  // Answering the arguments back shows what dispatch handed over: missing and null arguments both
  // reach the tool as {}. Numbers pass through a json::value on the way, so 2.50 sent comes back
  // as 2.5.
  r->Register("echo", "Echoes its arguments.", nullptr,
              AtOnce([](std::string_view args) -> Result<json::value> { return ParseJSON(args); }));
  // The angle brackets make the escaping visible: the answer carries them escaped, while the audit
  // record keeps the message as written here.
  r->Register("fail", "", nullptr, AtOnce([](std::string_view) -> Result<json::value> {
    return Fail("disk <full>");
  }));
  // NaN has no JSON form, so the handler succeeds and the trouble appears when its value is
  // encoded. That is why the answer is an error but the audit says success.
  r->Register("nan", "", nullptr,
              AtOnce([](std::string_view) -> Result<json::value> { return json::value(std::nan("")); }));
  // AtOnce also takes a handler with the request context in front; this one shows that the context
  // given to dispatch reaches the tool.
  r->Register("whoami", "", nullptr,
                 AtOnce([](const RequestContext& ctx, std::string_view) -> Result<json::value> {
                   return json::string(Agent(ctx));
                 }));
  // The two empty fields are left out by resources/list, while resources/read still writes
  // "mimeType":"".
  r->RegisterResource({"mem://a", "A", "", ""},
                      []() -> Result<std::string> { return std::string("alpha"); });
  // The handler calls args.at without a check and leans on the required flag: prompts/get without
  // "who" is answered with an error that names the argument.
  r->RegisterPrompt({"greet", "", {{"who", "", true}}},
                    [](const PromptArgs& args) -> Result<std::string> {
                      return "hello " + args.at("who");
                    });
  return r;
}

// Dispatches raw request bytes the way a transport does and encodes the answer.
std::string roundTrip(const serverCore& srv, const RequestContext& ctx, std::string_view revision,
                      std::string_view body) {
  // A failure comes back as prefixed text because gtest's ASSERT macros cannot be used in a
  // function that returns a string. The prefix cannot match an expected JSON answer, so the
  // caller's comparison fails and prints the reason.
  auto req = decodeRequest(body);
  if (!req) return "decode: " + req.error().Message();
  // The server, the context and the decoded request all outlive the wait, so the work dispatch
  // starts may refer to them until its response is there.
  auto out = encodeResponse(Await(srv.dispatch(ctx, revision, *req)));
  return out ? *out : "encode: " + out.error().Message();
}

// gtest builds a new fixture for each test, so audits starts empty and both servers are new. The
// observer is set through a free function and captures this, which ties it to the fixture's
// lifetime.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joins the fields with bars so that one string comparison covers a record: a call of echo
    // with {} that succeeds gives "success|echo|{}|", the last part being the empty error text.
    SetAuditObserverForTest([this](const auditedCall& c) {
      audits.push_back(c.result + "|" + c.tool + "|" + c.args + "|" + c.errText);
    });
  }
  // Without this the observer would outlive the fixture it points to, and a tool call in a later
  // test could write into a destroyed vector.
  void TearDown() override { SetAuditObserverForTest(nullptr); }

  // The instructions entry shows up twice in the initialize answer: as the top-level instructions
  // and again inside serverInfo.
  const serverCore full{Options{
      .Tools = fixtureRegistry(),
      .ServerInfo = {{"name", "quillfen-mcp"}, {"version", "0.1.0"}, {"instructions", "Use tools."}}}};
  // With no ServerInfo either, initialize falls back to the default instructions and an empty
  // serverInfo, and its capabilities list tools alone.
  const serverCore bare{Options{.Tools = nullptr}};  // behaves as an empty registry
  std::vector<std::string> audits;
};

// Sends each body as agent ci-bot under revision 2025-03-26 and compares both the answer and the
// complete list of audit records. A case that leaves out its audit member expects an empty list,
// so it also asserts that nothing was audited: a tools/call without a name leaves no record, while
// an unknown tool leaves a "denied" one.
TEST_F(Dispatch, AnswersEveryMethodByteForByte) {
  struct Case {
    std::string_view name;
    bool onFull;
    std::string_view body;
    // An owning string, because one expected answer is joined at run time from the default
    // instructions; a view of that temporary would dangle. The names and bodies are literals and
    // can stay views.
    std::string want;
    std::vector<std::string> audit;  // result|tool|raw args|error text
  };
  // A string_view cannot be joined to a string literal with +, so the text is copied into a string
  // first.
  const std::string defaults(defaultInstructions);
  // Ids are expected as sent, not as parsed numbers: 12345678901234567890123 would lose digits in
  // a double, and 1.50 would lose its zero. The first initialize body asks for 2024-11-05 but the
  // answer names the revision passed to roundTrip. Audited arguments are the request's own text,
  // spaces included, although the answer beside them is re-encoded.
  const Case cases[] = {
      {"initialize", true, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"prompts":{},"resources":{},"tools":{}},)"
       R"("instructions":"Use tools.","protocolVersion":"2025-03-26",)"
       R"("serverInfo":{"instructions":"Use tools.","name":"quillfen-mcp","version":"0.1.0"}}})"},
      {"initialize with nothing registered", false, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":")" + defaults +
           R"(","protocolVersion":"2025-03-26","serverInfo":{}}})"},
      {"initialized notification is bare", true, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0"})"},
      {"initialized with id null is a notification", true, R"({"jsonrpc":"2.0","id":null,"method":"initialized"})",
       R"({"jsonrpc":"2.0"})"},
      {"initialized with an id", true, R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {"ping answers an empty result", true, R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p-1","result":{}})"},
      {"id beyond 2^53 is echoed as sent", true, R"({"id":12345678901234567890123,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":{}})"},
      {"id 1.50 keeps its form, white space goes", true, "{\"id\" :\t1.50 , \"method\":\"ping\"}",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {"string id keeps its escapes, html is escaped", true, R"({"id":"a<b\u0041 \"c\"","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a\u003cb\u0041 \"c\"","result":{}})"},
      {"method names are case-sensitive", true, R"({"id":2,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {"unknown notification still gets an answer to discard", true, R"({"method":"notifications/roots/list_changed"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: notifications/roots/list_changed"}})"},
      {"a cancel is a notification like initialized", true,
       R"({"method":"notifications/cancelled","params":{"requestId":1}})", R"({"jsonrpc":"2.0"})"},
      {"tools/list empty", false, R"({"id":3,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"},
      {"tools/list", true, R"({"id":3,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"tools":[)"
       R"({"name":"echo","description":"Echoes its arguments.","inputSchema":{"properties":{},"type":"object"}},)"
       R"({"name":"fail","inputSchema":{"properties":{},"type":"object"}},)"
       R"({"name":"nan","inputSchema":{"properties":{},"type":"object"}},)"
       R"({"name":"whoami","inputSchema":{"properties":{},"type":"object"}}]}})"},
      {"tools/call success has no isError", true,
       R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":{"a": [1, 2.50]}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"a\":[1,2.5]}"}]}})",
       {"success|echo|{\"a\": [1, 2.50]}|"}},
      {"tools/call without arguments", true, R"({"id":4,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{}"}]}})",
       {"success|echo||"}},
      {"tools/call with null arguments", true,
       R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{}"}]}})",
       {"success|echo|null|"}},
      {"tools/call reads the context", true, R"({"id":4,"method":"tools/call","params":{"name":"whoami"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"\"ci-bot\""}]}})",
       {"success|whoami||"}},
      {"tool failure is a successful response", true,
       R"({"id":5,"method":"tools/call","params":{"name":"fail","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"error\":\"disk \\u003cfull\\u003e\"}"}],"isError":true}})",
       {"failure|fail|{}|disk <full>"}},
      {"unencodable value is an error result but audited as success", true,
       R"({"id":6,"method":"tools/call","params":{"name":"nan"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"error\":\"tool nan returned a value that cannot be encoded: json: unsupported value: NaN\"}"}],"isError":true}})",
       {"success|nan||"}},
      {"unknown tool is denied", true, R"({"id":7,"method":"tools/call","params":{"name":"nope","arguments":{"x":1}}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: nope"}})",
       {"denied|nope|{\"x\":1}|unknown tool"}},
      {"tools/call without params", true, R"({"id":8,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"name required"}})"},
      {"tools/call with an empty name", true, R"({"id":8,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"name required"}})"},
      {"tools/call with a name that is not text", true, R"({"id":8,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"name required"}})"},
      {"a later null name keeps the earlier one", true,
       R"({"id":8,"method":"tools/call","params":{"name":"echo","NAME":null,"arguments":{"b":1}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{\"b\":1}"}]}})",
       {"success|echo|{\"b\":1}|"}},
      {"one name that is not text refuses the call", true,
       R"({"id":8,"method":"tools/call","params":{"name":5,"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"name required"}})"},
      {"a method of the other era is unknown", true, R"({"id":8,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"unknown method: server/discover"}})"},
      {"resources/list", true, R"({"id":9,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":9,"result":{"resources":[{"uri":"mem://a","name":"A"}]}})"},
      {"resources/list empty", false, R"({"id":9,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":9,"result":{"resources":[]}})"},
      {"resources/read writes an empty mimeType", true, R"({"id":10,"method":"resources/read","params":{"URI":"mem://a"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"contents":[{"mimeType":"","text":"alpha","uri":"mem://a"}]}})"},
      {"resources/read without uri", true, R"({"id":10,"method":"resources/read","params":{}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"uri required"}})"},
      {"resources/read unknown", true, R"({"id":10,"method":"resources/read","params":{"uri":"mem://z"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"unknown resource \"mem://z\""}})"},
      {"prompts/list", true, R"({"id":11,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":11,"result":{"prompts":[{"name":"greet","arguments":[{"name":"who","required":true}]}]}})"},
      {"prompts/list empty", false, R"({"id":11,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":11,"result":{"prompts":[]}})"},
      {"prompts/get", true, R"({"id":12,"method":"prompts/get","params":{"name":"greet","arguments":{"who":"ann"}}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"description":"","messages":[{"content":{"text":"hello ann","type":"text"},"role":"user"}]}})"},
      {"prompts/get missing argument", true, R"({"id":12,"method":"prompts/get","params":{"name":"greet"}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"prompt \"greet\" requires argument \"who\""}})"},
      {"prompts/get merges every arguments sent", true,
       R"({"id":12,"method":"prompts/get","params":{"name":"greet","arguments":{"who":"ann"},"Arguments":{"x":"y"}}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"description":"","messages":[{"content":{"text":"hello ann","type":"text"},"role":"user"}]}})"},
      {"prompts/get with an argument that is not text", true,
       R"({"id":12,"method":"prompts/get","params":{"name":"greet","arguments":{"who":1}}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"name required"}})"},
      {"prompts/get without name", true, R"({"id":12,"method":"prompts/get","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"name required"}})"},
      {"prompts/get unknown", false, R"({"id":12,"method":"prompts/get","params":{"name":"greet"}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"unknown prompt \"greet\""}})"},
  };
  const RequestContext ctx = WithAgent({}, "ci-bot");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so records of the case before would otherwise count against
    // this one.
    audits.clear();
    EXPECT_EQ(roundTrip(c.onFull ? full : bare, ctx, "2025-03-26", c.body), c.want);
    EXPECT_EQ(audits, c.audit);
  }
}

// Compares peers by address: the hook has to see the very object that ClientIdentity finds in the
// context, not an equal copy.
TEST_F(Dispatch, AuditHookGetsThePeerFromTheContext) {
  // A non-null marker that is compared but not dereferenced. Starting from nullptr, the first
  // check would pass even if the hook had not run.
  const Peer* seen = reinterpret_cast<const Peer*>(1);
  // Replaces the observer set in SetUp, so audits stays empty here. It refers to a local, which is
  // fine as long as no tool call follows before TearDown clears it.
  SetAuditObserverForTest([&](const auditedCall& c) { seen = c.peer; });
  const char* call = R"({"id":1,"method":"tools/call","params":{"name":"fail"}})";

  roundTrip(full, {}, "2025-06-18", call);
  EXPECT_EQ(seen, nullptr);

  // Kept in a named variable because seen points to a peer reached through this context, and the
  // comparison after the call needs it alive.
  const RequestContext withCert = withPeer({}, Peer{"client-1", "7", "ab12", "", {}});
  roundTrip(full, withCert, "2025-06-18", call);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen, ClientIdentity(withCert));
}

// Only a call that the cancel stopped is answered "request cancelled": one
// that finished anyway keeps its answer.
TEST_F(Dispatch, ACancelledCallIsAnsweredAndAuditedAsCancelled) {
  // Cancelled before either request is sent, and shared by both through the context, so each of
  // them starts out cancelled.
  auto call = std::make_shared<Call>();
  call->cancel();
  const RequestContext ctx = withCall(RequestContext{}, call);
  EXPECT_EQ(roundTrip(full, ctx, "2025-06-18", R"({"id":4,"method":"tools/call","params":{"name":"fail"}})"),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32800,"message":"request cancelled"}})");
  // Cancelled before it started, a tool that waits is not run at all.
  EXPECT_EQ(roundTrip(full, ctx, "2025-06-18",
                      R"({"id":5,"method":"tools/call","params":{"name":"echo","arguments":{}}})"),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32800,"message":"request cancelled"}})");
  // The result is "failure" and the error text is the cancellation, not the tool's own "disk
  // <full>". The raw arguments are kept as for other calls: empty where the request had none, {}
  // where it sent them.
  EXPECT_EQ(audits, (std::vector<std::string>{"failure|fail||request cancelled",
                                              "failure|echo|{}|request cancelled"}));
}

// A tool with an output schema lists it and answers its document as
// structured content too, from 2025-06-18 on; older revisions see exactly
// what they saw before output schemas existed. A failure stays text alone.
TEST_F(Dispatch, StructuredResultsOnlyWhereTheRevisionKnowsThem) {
  auto tools = NewRegistry();
  // The handler tells the two calls below apart by its argument text. Request 2 sends no
  // arguments, which arrive as {}, and gets the document; request 3 sends {"x":1} and fails.
  tools->Register("doc", "", nullptr, AtOnce([](std::string_view args) -> Result<json::value> {
                    if (args != "{}") return Fail("no <args>");
                    // "b" stands before "a" on purpose of the comparison: the document keeps its
                    // member order in both the text and the structured form.
                    return ParseJSON(R"({"b":"<x>","a":[1,2.5]})");
                  }));
  tools->Register("list", "", nullptr,
                  AtOnce([](std::string_view) -> Result<json::value> { return ParseJSON("[1]"); }));
  // The object is taken out of the parse result while that temporary is still alive, and both
  // tools then share the one copy.
  const auto shape = std::make_shared<const json::object>(
      ParseJSON(R"({"type":"object","required":["b"],"properties":{"b":{"type":"string"}}})")
          ->as_object());
  tools->SetOutputSchema("doc", shape);
  tools->SetOutputSchema("list", shape);  // not an object: never structured
  tools->SetOutputSchema("absent", shape);  // ignored
  const serverCore srv{Options{.Tools = tools}};

  const std::string plainList =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"doc","inputSchema":{"properties":{},"type":"object"}},)"
      R"({"name":"list","inputSchema":{"properties":{},"type":"object"}}]}})";
  // The members come out sorted, properties before required before type, although the schema was
  // written in another order.
  const std::string schema = R"("outputSchema":{"properties":{"b":{"type":"string"}},"required":["b"],"type":"object"})";
  const std::string structuredList =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"doc","inputSchema":{"properties":{},"type":"object"},)" + schema + "},"
      R"({"name":"list","inputSchema":{"properties":{},"type":"object"},)" + schema + "}]}}";
  const std::string text = R"({\"b\":\"\\u003cx\\u003e\",\"a\":[1,2.5]})";
  const std::string plainCall =
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":")" + text + R"("}]}})";
  // structuredContent holds the document itself and not a string, so the same < is escaped once
  // here.
  const std::string structuredCall =
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":")" + text +
      R"("}],"structuredContent":{"b":"\u003cx\u003e","a":[1,2.5]}}})";
  const std::string failed =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"error\":\"no \\u003cargs\\u003e\"}"}],"isError":true}})";
  // The tool's schema is listed from 2025-06-18 on, yet its result is an array, so the answer is
  // the same under each revision tried.
  const std::string notObject =
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"[1]"}]}})";

  struct Case {
    std::string_view revision;
    bool structured;
  };
  // The switch lies between 2025-03-26 and 2025-06-18; the revisions on either side check that it
  // holds further out.
  for (const Case c : {Case{"2024-11-05", false}, Case{"2025-03-26", false},
                       Case{"2025-06-18", true}, Case{"2025-11-25", true},
                       Case{"2026-07-28", true}}) {
    SCOPED_TRACE(c.revision);
    EXPECT_EQ(roundTrip(srv, {}, c.revision, R"({"id":1,"method":"tools/list"})"),
              c.structured ? structuredList : plainList);
    EXPECT_EQ(roundTrip(srv, {}, c.revision, R"({"id":2,"method":"tools/call","params":{"name":"doc"}})"),
              c.structured ? structuredCall : plainCall);
    EXPECT_EQ(roundTrip(srv, {}, c.revision,
                        R"({"id":3,"method":"tools/call","params":{"name":"doc","arguments":{"x":1}}})"),
              failed);
    EXPECT_EQ(roundTrip(srv, {}, c.revision, R"({"id":4,"method":"tools/call","params":{"name":"list"}})"),
              notObject);
  }
  // The schema is held back per answer, not removed: the registry still has it after older
  // revisions were served.
  EXPECT_NE(tools->Find("doc")->tool.OutputSchema, nullptr);
}

// Covers a batch array, a cut-off object, empty input, a bare string and a method that is not
// text. The request that is accepted then shows member names matched without regard to case.
TEST(RPC, DecodeRefusesWhatIsNotOneObject) {
  for (std::string_view body : {"[{\"id\":1,\"method\":\"ping\"}]", "{\"id\":1", "", "\"ping\"",
                                "{\"id\":1,\"method\":5}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeRequest(body).has_value());
  }
  auto r = decodeRequest(R"({"JSONRPC":"2.0","Id":"x","METHOD":"ping","params":[1, 2]})");
  ASSERT_TRUE(r.has_value());
  // The id stays raw JSON, so its quotes are part of the text, while the method is a decoded
  // string. Params keep even their inner space.
  EXPECT_EQ(r->ID.text, R"("x")");
  EXPECT_EQ(r->Method, "ping");
  EXPECT_EQ(r->Params.text, "[1, 2]");
}

// The members of params each method reads, as the request's one read
// leaves them: names ignore case, the last occurrence counts, a null keeps
// what came before, and only the last "_meta" speaks.
TEST(RPC, ParamsAreReadOnceWithTheRequest) {
  auto r = decodeRequest(
      R"({"method":"tools/call","params":{"Name":"a","name":"b\u0063","uri":7,)"
      R"("arguments":{"x": 1},"requestId": "r 1","_meta":{"progressToken":"old"},)"
      R"("_META":{"progressToken":1.50,"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}}}})");
  ASSERT_TRUE(r.has_value());
  const requestParams& p = r->Fields;
  EXPECT_EQ(p.Name.Value(), "bc");
  EXPECT_TRUE(p.Name.LastIsText());
  EXPECT_EQ(p.URI.Value(), "");
  // Last gives the kind of the last occurrence even where Value is empty, which tells a wrong type
  // from plain text. The integer 7 is reported as a double.
  EXPECT_EQ(p.URI.Last, json::kind::double_);
  EXPECT_EQ(p.Arguments.text, R"({"x": 1})");
  EXPECT_EQ(p.RequestID.text, R"("r 1")");
  EXPECT_TRUE(p.PromptArguments.empty());  // read for prompts/get alone
  EXPECT_TRUE(p.Meta.Object);
  EXPECT_EQ(p.Meta.ProgressToken, "1.50");
  EXPECT_EQ(p.Meta.Revision.Value(), "2026-07-28");
  EXPECT_EQ(p.Meta.Capabilities, json::kind::object);

  struct Case {
    std::string_view params, name, token;
    bool meta;
  };
  // A null behaves differently by member: a null name keeps "a", but a null _meta wipes out the
  // token before it. A name that is not text spoils a later good one. A token of true is dropped
  // though its _meta still counts as an object, and a text token keeps its quotes and spaces with
  // < and > escaped. Params that are not an object leave the fields checked here empty.
  const Case cases[] = {
      {R"({"name":"a","name":null})", "a", "", false},
      {R"({"name":[],"name":"a"})", "", "", false},
      {R"({"_meta":{"progressToken":"t"},"_meta":null})", "", "", false},
      {R"({"_meta":{"progressToken":true}})", "", "", true},
      {R"({"_meta":{"progressToken":" <t> "}})", "", R"(" \u003ct\u003e ")", true},
      {R"(["name","a"])", "", "", false},
      {"null", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // The method is passed along because it decides what is read: prompt arguments are read for
    // prompts/get alone.
    const requestParams q = readParams(c.params, "tools/call");
    EXPECT_EQ(q.Name.Value(), c.name);
    EXPECT_EQ(q.Meta.ProgressToken, c.token);
    EXPECT_EQ(q.Meta.Object, c.meta);
  }
}

// protocolSupported matches the whole string, so one trailing space is enough to fail. negotiate
// echoes 2025-03-26 but answers 2025-11-25 for an unknown or empty revision, and for 2026-07-28 as
// well, although dispatch serves structured results under that one.
TEST(RPC, NegotiationAndNotifications) {
  EXPECT_TRUE(protocolSupported("2024-11-05"));
  EXPECT_FALSE(protocolSupported("2024-11-05 "));
  EXPECT_FALSE(protocolSupported(""));
  EXPECT_EQ(negotiate("2025-03-26"), "2025-03-26");
  EXPECT_EQ(negotiate("2099-01-01"), "2025-11-25");
  EXPECT_EQ(negotiate("2026-07-28"), "2025-11-25");
  EXPECT_EQ(negotiate(""), "2025-11-25");

  struct Case {
    std::string_view id, method;
    bool want;
  };
  // A notification needs both a missing or null id and a method that is not empty. The ids 0 and
  // "" look blank but are real ids, so those requests expect an answer.
  const Case cases[] = {
      {"", "ping", true}, {"null", "ping", true}, {"0", "ping", false},
      {R"("")", "ping", false}, {"", "", false}, {"1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.method));
    // Empty raw text stands for a request with no id member at all, as distinct from the text
    // null.
    EXPECT_EQ(isNotification(request{"2.0", RawJSON{std::string(c.id)}, std::string(c.method), {}}),
              c.want);
  }
}

TEST(RPC, CompactKeepsNumbersAndStringBytes) {
  struct Case {
    std::string_view raw, want;
  };
  const Case cases[] = {
      {" 1.50 ", "1.50"},
      {"-0", "-0"},
      {"1E+400", "1E+400"},
      {R"( "a b\"\\ \t" )", R"("a b\"\\ \t")"},
      {"\"x\xe2\x80\xa8y\xff\"", R"("x\u2028y\ufffd")"},
      {"[ 1 , { \"k\" : [ ] } ]", R"([1,{"k":[]}])"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(compactJSON(c.raw), c.want);
  }
}

TEST(RPC, WriteRPCAnswersJSONWithALineFeed) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res;
  // Starting from 400 shows that writeRPC sets the status itself: a JSON-RPC error travels in the
  // body of a 200 answer.
  res.result(http::status::bad_request);
  writeRPC(res, errorResponse(RawJSON{"3"}, -32601, "unknown method: x"));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"unknown method: x\"}}\n");
  // The length has to count the closing line feed too, since that is part of the body.
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));

  // A result that cannot be written still answers the client, as an error.
  response bad;
  bad.ID = RawJSON{"\"q\""};
  // Infinity has no JSON form, so encodeResponse must report failure, and rpcBody puts a -32603
  // error in its place. The id is kept so the client can still match the answer to its request.
  bad.Result = json::value(INFINITY);
  EXPECT_FALSE(encodeResponse(bad).has_value());
  EXPECT_EQ(rpcBody(bad),
            "{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"error\":{\"code\":-32603,\"message\":\"response encoding failed\"}}\n");
}

}  // namespace
}  // namespace quillfen::mcp
