// Tool-call auditing through dispatch into a real trail: each test calls
// tools the way a transport does and reads back the lines the sink wrote.
#include "mcp/auditwire.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audit/trail.h"
#include "audit/verify.h"
#include "base/log.h"
#include "mcp/internal.h"
#include "mcp/registry.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "testing/logcapture.h"
#include "testing/await.h"

using quillfen::testenv::Await;

namespace quillfen::mcp {
namespace {

namespace fs = std::filesystem;

std::string callBody(std::string_view tool, std::string_view args) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)";
  AppendJSONString(body, tool);
  if (!args.empty()) body.append(",\"arguments\":").append(args);
  return body + "}}";
}

// objectWithMembers is {"k00":0,"k01":1,...} with n members.
std::string objectWithMembers(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out + "}";
}

// keyNames is ["k00","k01",...] with n names, as a JSON list.
std::string keyNames(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += std::string(i > 0 ? "," : "") + "\"k" + (i < 10 ? "0" : "") + std::to_string(i) + "\"";
  return out + "]";
}

// argumentsOfSize is {"blob":"xxx..."} exactly `size` bytes long.
std::string argumentsOfSize(size_t size) {
  return R"({"blob":")" + std::string(size - 11, 'x') + "\"}";
}

class AuditWire : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "auditwire_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    trail_ = root_ + "/audit.jsonl";
    auto sink = audit::Open(trail_);
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    opts_.Audit = *sink;
    opts_.Addr = "127.0.0.1:9743";
    opts_.AuditArgumentsFor = {"deploy"};
    auto tools = NewRegistry();
    for (const char* name : {"inspect", "deploy"}) {
      tools->Register(name, "", nullptr, AtOnce([](std::string_view args) -> Result<json::value> {
        auto v = ParseJSON(args);
        if (!v) return Fail(v.error());
        if (v->is_object() && v->get_object().contains("fail"))
          return Fail("registry login for user ann failed");
        return json::value("done");
      }));
    }
    opts_.Tools = tools;
  }

  void TearDown() override {
    // Whatever a test wrote must hold together as one chain.
    auto v = audit::VerifyTrail(trail_);
    EXPECT_TRUE(v.has_value() && v->Whole()) << (v ? v->Problem : v.error().Message());
    SetLogSinkForTest(nullptr);
    if (opts_.Audit) (void)opts_.Audit->Close();
    fs::remove_all(root_);
  }

  // call dispatches one tools/call and answers the encoded response.
  std::string call(const RequestContext& ctx, std::string_view tool, std::string_view args) {
    auto req = decodeRequest(callBody(tool, args));
    EXPECT_TRUE(req.has_value());
    if (!req) return "";
    const serverCore srv(opts_);
    auto out = encodeResponse(Await(srv.dispatch(ctx, "2025-06-18", *req)));
    return out ? *out : "encode: " + out.error().Message();
  }

  std::vector<std::string> lines() const {
    std::ifstream in(trail_, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // lastEntry is the newest line, parsed.
  json::object lastEntry() const {
    const auto all = lines();
    EXPECT_FALSE(all.empty());
    if (all.empty()) return {};
    auto v = ParseJSON(all.back());
    EXPECT_TRUE(v.has_value() && v->is_object()) << all.back();
    return v && v->is_object() ? v->get_object() : json::object();
  }

  // member writes one member of the newest entry as JSON; "-" when absent.
  std::string member(std::string_view key) const {
    const json::object e = lastEntry();
    const json::value* v = e.if_contains(key);
    if (v == nullptr) return "-";
    auto text = EncodeJSON(*v);
    return text ? *text : "encode: " + text.error().Message();
  }

  // summary writes the newest entry's "after" without its digest, after
  // checking that the digest is the keyed one of `args` as sent.
  std::string summary(std::string_view args) const {
    const json::object e = lastEntry();
    const json::value* after = e.if_contains("after");
    if (after == nullptr) return "-";
    json::object rest;
    for (const auto& m : after->as_object()) {
      if (m.key() == "argsDigest")
        EXPECT_EQ(m.value(), json::value(opts_.Audit->Digest(args)));
      else
        rest.insert_or_assign(m.key(), m.value());
    }
    return EncodeJSON(rest).value_or("encode failed");
  }

  std::string root_, trail_;
  Options opts_;  // the server's settings; call() builds a server with them
};

TEST_F(AuditWire, RecordsNamesButNoValuesForToolsNotOptedIn) {
  const std::string longName(200, 'n');
  struct Case {
    std::string_view name;
    std::string args;
    std::string want;  // "after" without the digest; "-" for no "after"
  };
  const Case cases[] = {
      {"names sorted, nested secrets not even named", R"({"b":1, "a":{"password":"hunter2"}})",
       R"({"argumentKeys":["a","b"]})"},
      {"no arguments member", "", "-"},
      {"null counts as no members", "null", R"({"argumentKeys":[]})"},
      {"a list is only digested", R"([{"a":1}])", "{}"},
      {"text is only digested", R"("a")", "{}"},
      {"a repeated name once", R"({"a":1,"a":2})", R"({"argumentKeys":["a"]})"},
      {"byte order, upper case first", R"({"b":1,"C":2,"_":3})", R"({"argumentKeys":["C","_","b"]})"},
      {"names that differ in case alone are one, as first sent", R"({"b":1,"B":2})",
       R"({"argumentKeys":["b"]})"},
      {"64 names are kept whole", objectWithMembers(64), R"({"argumentKeys":)" + keyNames(64) + "}"},
      {"names beyond 64 are counted", objectWithMembers(70),
       R"({"argumentKeys":)" + keyNames(64) + R"(,"argumentKeysOmitted":6})"},
      {"a long name is cut at 128 bytes", R"({")" + longName + R"(":1,"x":2})",
       R"({"argumentKeys":[")" + std::string(128, 'n') + R"(...","x"]})"},
      {"a name of exactly 128 bytes stays", R"({")" + std::string(128, 'm') + R"(":1})",
       R"({"argumentKeys":[")" + std::string(128, 'm') + R"("]})"},
      {"no size limit without values", argumentsOfSize(70000), R"({"argumentKeys":["blob"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call({}, "inspect", c.args);
    EXPECT_EQ(summary(c.args), c.want);
  }
  EXPECT_EQ(lines().size(), std::size(cases));
}

TEST_F(AuditWire, RecordsRedactedValuesForOptedInTools) {
  struct Case {
    std::string_view name;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"sensitive names at any depth",
       R"({"user":"ann","Api-Key":"k1","tokens":{"a":"b"},)"
       R"("hosts":[{"password":"p1","name":"h1"},{"password":["p2"],"name":"h2"}]})",
       R"({"arguments":{"Api-Key":"[redacted]","hosts":[{"name":"h1","password":"[redacted]"},)"
       R"({"name":"h2","password":"[redacted]"}],"tokens":"[redacted]","user":"ann"}})"},
      {"values under harmless names are kept", R"({"note":"my password is x","n":[true,null]})",
       R"({"arguments":{"n":[true,null],"note":"my password is x"}})"},
      {"a top-level list", R"([{"secret":1},2])", R"({"arguments":[{"secret":"[redacted]"},2]})"},
      {"null", "null", R"({"arguments":null})"},
      {"an integer beyond 2^53 is the nearest float", R"({"n":9007199254740993})",
       R"({"arguments":{"n":9007199254740992}})"},
      {"the largest unsigned integer", R"({"n":18446744073709551615})",
       R"({"arguments":{"n":18446744073709552000}})"},
      {"a number beyond a float's range is only digested", R"({"a":[1,{"n":-1e400}]})", "{}"},
      {"floats keep their shortest form", R"({"a":1.50,"b":-0,"c":1e21,"d":1e-7})",
       R"({"arguments":{"a":1.5,"b":0,"c":1e+21,"d":1e-7}})"},
      {"html and line separators escaped", "{\"s\":\"<a>&\xE2\x80\xA8\"}",
       R"({"arguments":{"s":"\u003ca\u003e\u0026\u2028"}})"},
      {"exactly 65536 bytes are recorded", argumentsOfSize(65536),
       R"({"arguments":{"blob":")" + std::string(65536 - 11, 'x') + R"("}})"},
      {"65537 bytes are not", argumentsOfSize(65537),
       R"({"argumentsOmitted":"65537 bytes, over the 65536 limit"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call({}, "deploy", c.args);
    EXPECT_EQ(summary(c.args), c.want);
  }
}

// The entry records the arguments its tool read: one member per name its
// schema declares, matched ignoring case, the last value winning unless it is
// a null. The tool answers the id it read; the digest stays that of the bytes
// as sent (summary checks it).
TEST_F(AuditWire, RecordsTheArgumentsItsToolRead) {
  auto schema = std::make_shared<const json::object>(json::object{
      {"type", "object"}, {"properties", json::object{{"id", json::object{{"type", "string"}}}}}});
  opts_.Tools->Register("remove", "", schema, AtOnce([](std::string_view args) -> Result<json::value> {
    std::string id;
    if (auto r = DecodeObject(args, {{"id", &id}}); !r) return Fail(r.error());
    return json::value(id);
  }));
  opts_.AuditArgumentsFor = {"remove"};
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view used;      // the id the tool answered
    std::string_view recorded;  // the entry's "arguments"
  };
  const Case cases[] = {
      {"a null after the value", R"({"id":"remove","id":null})", "remove", R"({"id":"remove"})"},
      {"a null before the value", R"({"id":null,"id":"b"})", "b", R"({"id":"b"})"},
      {"a null alone", R"({"id":null})", "", R"({"id":null})"},
      {"a later value", R"({"id":"a","id":"b"})", "b", R"({"id":"b"})"},
      {"a later value in other letters", R"({"id":"a","ID":"b"})", "b", R"({"id":"b"})"},
      {"other letters and a null", R"({"ID":"c","id":null})", "c", R"({"id":"c"})"},
      {"other letters alone", R"({"Id":"d"})", "d", R"({"id":"d"})"},
      {"undeclared names by the same rule", R"({"id":"e","Note":1,"note":null})", "e",
       R"({"Note":1,"id":"e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ParseJSON(call({}, "remove", c.args));
    ASSERT_TRUE(answer.has_value());
    json::error_code ec;
    const json::value* text = answer->find_pointer("/result/content/0/text", ec);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(ParseJSON(text->as_string()).value(), json::value(c.used));
    EXPECT_EQ(summary(c.args), R"({"arguments":)" + std::string(c.recorded) + "}");
  }
}

TEST_F(AuditWire, OptInIsByExactName) {
  opts_.AuditArgumentsFor = {"Deploy", "deploy ", "inspect"};
  call({}, "deploy", R"({"a":1})");
  EXPECT_EQ(summary(R"({"a":1})"), R"({"argumentKeys":["a"]})");
  call({}, "inspect", R"({"a":1})");
  EXPECT_EQ(summary(R"({"a":1})"), R"({"arguments":{"a":1}})");
}

TEST(IsSensitive, MatchesSecretLookingNames) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"password", true},       {"DB_PASSWORD", true},     {"passwd", true},
      {"clientSecret", true},   {"x-auth-token", true},    {"Tokens", true},
      {"credentials", true},    {"passPhrase", true},      {"private-key", true},
      {"Private_Key", true},    {"API-KEY", true},         {"api_key", true},
      {"apiKeyId", true},       {"pass-word", true},       {"user", false},
      {"api.key", false},       {"private key", false},    {"monkey", false},
      {"key", false},           {"pass", false},           {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSensitive(c.name), c.want);
  }
}

TEST_F(AuditWire, NamesTheActorAndItsAddress) {
  const Peer cert{"client-1", "7", std::string(64, 'c'), "ca", {}};
  const Caller labelled{"ops", "0123456789ab", "10.1.2.3"};
  const Caller fingerprinted{"", "0123456789ab", "fe80::1"};
  struct Case {
    std::string_view name;
    RequestContext ctx;
    std::string want;
  };
  const Case cases[] = {
      {"agent name beats certificate and token",
       WithAgent(withPeer(withCaller({}, labelled), cert), "ci-bot"),
       R"({"apiKeyId":"ci-bot","serviceName":"agent","sourceIp":"10.1.2.3"})"},
      {"certificate beats token", withPeer(withCaller({}, labelled), cert),
       R"({"apiKeyId":")" + cert.Fingerprint + R"(","serviceName":"client-1","sourceIp":"10.1.2.3"})"},
      {"token identifier", withCaller({}, labelled),
       R"({"apiKeyId":"ops","serviceName":"bearer-token","sourceIp":"10.1.2.3"})"},
      {"token fingerprint", withCaller({}, fingerprinted),
       R"({"apiKeyId":"fp:0123456789ab","serviceName":"bearer-token","sourceIp":"fe80::1"})"},
      {"caller without labels", withCaller({}, Caller{"", "", "127.0.0.1"}),
       R"({"serviceName":"unidentified","sourceIp":"127.0.0.1"})"},
      {"nothing known", RequestContext{}, R"({"serviceName":"unidentified"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call(c.ctx, "inspect", "{}");
    EXPECT_EQ(member("actor"), c.want);
  }
}

TEST_F(AuditWire, RecordsOutcomeTargetAndReason) {
  struct Case {
    std::string_view name;
    std::string_view tool, args;
    std::string result, why;
  };
  const Case cases[] = {
      {"success has no reason", "inspect", "{}", "\"success\"", "-"},
      {"failure hides the message unless opted in", "inspect", R"({"fail":1})", "\"failure\"",
       "\"failed; see the service log for the reason\""},
      {"opted-in failure keeps the message", "deploy", R"({"fail":1})", "\"failure\"",
       "\"registry login for user ann failed\""},
      {"unknown tool is denied", "no.such", R"({"x":1})", "\"denied\"",
       "\"failed; see the service log for the reason\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call({}, c.tool, c.args);
    EXPECT_EQ(member("result"), c.result);
    EXPECT_EQ(member("why"), c.why);
    EXPECT_EQ(member("action"), "\"" + std::string(c.tool) + "\"");
    EXPECT_EQ(member("target"), R"({"kind":"tool","id":")" + std::string(c.tool) + "\"}");
    EXPECT_EQ(member("where"), "\"127.0.0.1:9743\"");
    EXPECT_EQ(member("legalHold"), "false");
  }
  // A cancel is the server's own word, recorded whatever the opt-in.
  auto cancelled = std::make_shared<Call>();
  cancelled->cancel();
  call(withCall({}, cancelled), "inspect", R"({"fail":1})");
  EXPECT_EQ(member("result"), "\"failure\"");
  EXPECT_EQ(member("why"), "\"request cancelled\"");
}

TEST_F(AuditWire, NoSinkRecordsNothing) {
  opts_.Audit.reset();
  EXPECT_EQ(call({}, "inspect", "{}"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"done\""}]}})");
  EXPECT_TRUE(lines().empty());
}

TEST_F(AuditWire, FailedAuditLeavesTheAnswerAlone) {
  testenv::LogCapture log;
  const std::string before = call({}, "inspect", "{}");
  ASSERT_TRUE(opts_.Audit->Close().has_value());

  EXPECT_EQ(call({}, "inspect", "{}"), before);
  EXPECT_EQ(call({}, "no.such", "{}"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: no.such"}})");
  // A client-chosen name is quoted and cut: a line feed in it cannot forge a
  // log line, and a long one cannot flood the log.
  call({}, "x\n2026/01/01 00:00:00 mcp: forged", "{}");
  call({}, std::string(5000, 'n'), "{}");
  const auto logged = log.Messages();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], R"(mcp: AUDIT WRITE FAILED for "inspect": audit: trail is closed)");
  EXPECT_EQ(logged[1], R"(mcp: AUDIT WRITE FAILED for "no.such": audit: trail is closed)");
  EXPECT_EQ(logged[2],
            R"(mcp: AUDIT WRITE FAILED for "x\n2026/01/01 00:00:00 mcp: forged": audit: trail is closed)");
  EXPECT_EQ(logged[3], "mcp: AUDIT WRITE FAILED for \"" + std::string(200, 'n') +
                           "\"...: audit: trail is closed");
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace quillfen::mcp
