/*
 * Pins the documents and argument rules that tools are built from: schemas rendered from Param and
 * Spec records, decoding of raw JSON arguments, and registration in an mcp::Registry. Schemas are
 * compared as whole strings after key sorting, so a changed word or a missing member fails a test.
 * The decoding tests fix what counts as absent, which error comes first and how names match. The
 * registration test joins the parts: a record goes into the registry, its schema comes back in the
 * listing, and a call passes through the same decoding.
 */
#include "agentsvc/tooldoc.h"

#include <gtest/gtest.h>

#include "agentsvc/tools_helpers.h"
#include "types/types.h"
#include "testing/await.h"

using quillfen::testenv::Await;

namespace quillfen::agentsvc {
namespace {

// text writes a schema the way tool listings do: maps in key order.
std::string text(const json::object& schema) {
  // Sorting makes the output independent of insertion order, which the literal comparisons below
  // rely on. An encoding failure comes back as its message in angle brackets, so it shows up as a
  // readable mismatch.
  auto s = EncodeJSON(mcp::SortedSchema(schema));
  return s ? *s : "<" + s.error().Message() + ">";
}

// The action list drives the enum, the bullet list and x-enumDescriptions, all in the order given.
// No help is passed, yet there are still six empty descriptions and an empty x-enumHelp, unlike a
// parameter that has no help map at all.
TEST(ToolDoc, ContainerPreflightSchema) {
  const std::vector<std::string> actions = {"list", "get", "create", "start", "stop", "delete"};
  // The piece holding "Before listing (no id)" needs the ~ delimiter: its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      text(PreflightSchema("container", actions)),
      R"({"examples":[{"action":"list"},{"action":"stop","id":"web01"},{"action":"start","id":"web01"},)"
      R"({"action":"delete","id":"web01"}],)"
      R"("properties":{"action":{"default":"list","description":"The lifecycle step you are about to )"
      R"(run after this check. This is not the preflight name — pick start if you will call )"
      R"(container.start next.\nAllowed values:\n• list\n• get\n• create\n• start\n• stop\n• delete",)"
      R"("enum":["list","get","create","start","stop","delete"],"title":"Planned action","type":"string",)"
      R"("x-enumDescriptions":["","","","","",""],"x-enumHelp":{}},)"
      R"("id":{"description":"Name of the container this action targets. Copy from container.list )"
      R"((prefer name over jid). Leave blank when action is list or create. Example: \"web01\".",)"
      R"("title":"container name","type":"string"}},"required":["action"],"type":"object",)"
      R"~("x-examples":[{"arguments":{"action":"list"},"title":"Before listing (no id)"},)~"
      R"({"arguments":{"action":"stop","id":"web01"},"title":"Before stop"},)"
      R"({"arguments":{"action":"start","id":"web01"},"title":"Before start"},)"
      R"({"arguments":{"action":"delete","id":"web01"},"title":"Before delete"}]})");
}

TEST(ToolDoc, PreflightSpecDocumentsTheKind) {
  // Captured by reference, so it must outlive the handler's run; Await finishes that run before
  // the flag is read.
  bool called = false;
  Spec s = PreflightSpec("image", {"list", "pull"}, std::map<std::string, std::string>{{"pull", "fetch it"}},
                         FromMemory([&called](const ToolCall&) -> Result<json::value> {
                           called = true;
                           return json::value(true);
                         }));
  EXPECT_EQ(s.Name, "image.preflight");
  EXPECT_EQ(s.Summary, "Go/no-go check before a image lifecycle action (Quillfen Rule #8).");
  EXPECT_EQ(s.Steps,
            "1) Set action to what you plan to do next (dropdown).\n"
            "2) Set id only if that action targets one image (get/start/stop/delete).\n"
            "3) Leave id empty for list or create.\n"
            "4) id is the image name from image.list — not a random UUID.");
  EXPECT_EQ(s.Next, std::vector<std::string>{"image.<action you chose>"});
  ASSERT_TRUE(s.Handler);
  const mcp::RequestContext ctx;
  // Raw carries no action although the schema asks for one. The call still succeeds because this
  // handler never decodes its arguments, and calling it directly adds no check in front.
  const ToolCall call{.Ctx = ctx, .Raw = "{}", .Params = s.Params};
  ASSERT_TRUE(Await(s.Handler(call)).has_value());
  EXPECT_TRUE(called);

  // No "stop" among the actions: only the listing example.
  const std::string schema = text(RenderSchema(s));
  EXPECT_NE(schema.find(R"("examples":[{"action":"list"}],)"), std::string::npos) << schema;
  // A value without help stands alone on its bullet; one with help gets a dash and the text.
  EXPECT_NE(schema.find(R"(\n• list\n• pull — fetch it",)"), std::string::npos) << schema;
  // Descriptions line up with the enum by position, so list needs an empty string to keep "fetch
  // it" at index 1. The help map names just the values that have text.
  EXPECT_NE(schema.find(R"("x-enumDescriptions":["","fetch it"],"x-enumHelp":{"pull":"fetch it"})"),
            std::string::npos)
      << schema;

  // A spec without a handler of its own can use this one: it reports an ordinary error through the
  // awaitable.
  auto unset = Await(handlerNotSet(call));
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "handler not set");
}

TEST(ToolDoc, RenderProp) {
  struct Case {
    std::string name;
    Param param;
    std::string want;
  };
  // The positional fields are name, title, description, type, required, enum values, help map and
  // default. An empty type becomes "string", and an empty title or description is left out of the
  // result.
  const Case cases[] = {
      {"enum without help keeps the help text", {"x", "", "pick one", "", false, {"a", "b"}},
       R"({"description":"pick one","enum":["a","b"],"type":"string"})"},
      {"present help lists every value",
       {"x", "", "", "", false, {"a", "b"}, std::map<std::string, std::string>{{"a", "first"}}},
       R"({"description":"Allowed values:\n• a — first\n• b","enum":["a","b"],"type":"string",)"
       R"("x-enumDescriptions":["first",""],"x-enumHelp":{"a":"first"}})"},
      {"help without enum values changes nothing",
       {"x", "", "h", "", false, {}, std::map<std::string, std::string>{{"a", "first"}}},
       R"({"description":"h","type":"string"})"},
      {"type, title and default", {"n", "Count", "", "integer", true, {}, std::nullopt, json::value(3)},
       R"({"default":3,"title":"Count","type":"integer"})"},
      {"bare", {"x"}, R"({"type":"string"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The required flag leaves no mark here, as the "type, title and default" row shows; it
    // belongs to the enclosing object's schema.
    EXPECT_EQ(text(renderProp(c.param)), c.want);
  }
}

TEST(ToolDoc, RenderSchema) {
  // With no parameters the schema is closed to extra properties, and the example is dropped, since
  // its argument would not be accepted.
  Spec noParams;
  noParams.Examples = {{"ignored", {{"a", 1}}}};
  EXPECT_EQ(text(RenderSchema(noParams)),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");

  Spec s;
  // The name "a" appears twice on purpose. The later record replaces the property, giving "second
  // a", while the required list follows parameter order, so it reads b, a even though the
  // properties are sorted.
  s.Params = {{"b", "", "", "", true}, {"a", "", "first a"}, {"a", "", "second a", "", true}};
  // Each example is written twice: bare arguments under "examples", and arguments with a title
  // under "x-examples". One without arguments becomes an empty object.
  s.Examples = {{"none"}, {"one", {{"b", "x"}}}};
  EXPECT_EQ(text(RenderSchema(s)),
            R"({"examples":[{},{"b":"x"}],"properties":{"a":{"description":"second a","type":"string"},)"
            R"("b":{"type":"string"}},"required":["b","a"],"type":"object",)"
            R"("x-examples":[{"arguments":{},"title":"none"},{"arguments":{"b":"x"},"title":"one"}]})");

  // When nothing is required, the "required" member is left out rather than written as an empty
  // array.
  Spec optional;
  optional.Params = {{"q"}};
  EXPECT_EQ(text(RenderSchema(optional)), R"({"properties":{"q":{"type":"string"}},"type":"object"})");
}

TEST(ToolDoc, SchemaBuilders) {
  EXPECT_EQ(text(EmptyObjectSchema()),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(text(ObjectSchema({{"z", PropString("zed")}}, {})),
            R"({"properties":{"z":{"description":"zed","type":"string"}},"type":"object"})");
  EXPECT_EQ(text(IDSchemaFor("Image", "name or id from image.list")),
            R"({"properties":{"id":{"description":"Image — name or id from image.list",)"
            R"("type":"string"}},"required":["id"],"type":"object"})");
}

TEST(ToolHelpers, DecodeArgs) {
  struct Case {
    std::string_view raw;
    std::string wantName;  // after decoding into a field that starts as "keep"
    bool ok;
  };
  // Names match in any letter case, unknown members are skipped, and a null leaves the target
  // untouched. Empty input counts as no arguments, but an array or broken JSON is an error.
  const Case cases[] = {
      {"", "keep", true},
      {"null", "keep", true},
      {" null", "keep", true},  // the JSON null literal: nothing to decode
      {R"({"NAME":"x","other":[1]})", "x", true},
      {R"({"name":null})", "keep", true},
      {R"({"name":5})", "keep", false},
      {"[]", "keep", false},
      {"{", "keep", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string name = "keep";
    auto r = DecodeArgs(c.raw, {{"name", &name}});
    EXPECT_EQ(r.has_value(), c.ok);
    // After a failure the field's content is not compared, so the wantName of those rows has no
    // effect.
    if (c.ok) {
      EXPECT_EQ(name, c.wantName);
    }
  }
}

TEST(ToolHelpers, RequireID) {
  struct Case {
    std::string_view raw;
    std::string want;  // the id, or the error
  };
  // A missing, empty or null id gives the same "id required". A number is a decoding error
  // instead, so the caller learns that the type was wrong.
  const Case cases[] = {
      {R"({"ID":"x"})", "x"},
      {R"({"id":""})", "id required"},
      {"", "id required"},
      {"null", "id required"},
      {R"({"id":5})", R"(json: cannot decode number into text field "id")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = RequireID(c.raw);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST(ToolDoc, DecodeParamsChecksTheRequiredOnes) {
  // Name and size are enforced. Path is marked required but also advisory, so leaving it out is
  // accepted and it reads as empty text.
  const std::vector<Param> params = {
      {.Name = "name", .Required = true},
      {.Name = "path", .Required = true, .Advisory = true},
      {.Name = "size", .Type = "integer", .Required = true},
      {.Name = "note"},
  };
  struct Case {
    std::string_view raw;
    std::string want;  // name|path|size|note, or the error
  };
  // Absence depends on the type: an empty name counts as missing, but a size of 0 is a real value.
  // When several are missing, the first in parameter order is reported, so "null" yields "name
  // required" and not the size.
  const Case cases[] = {
      {R"({"NAME":"a","size":3})", "a||3|"},
      {R"({"name":"a","path":"/p","size":0,"note":"n","other":[1]})", "a|/p|0|n"},
      {R"({"name":"a","name":"b","size":1})", "b||1|"},  // the last one wins
      {R"({"Name":"a","NAME":"b","size":1})", "b||1|"},  // also in other letters
      {R"({"name":"a","name":null,"size":1})", "a||1|"},  // a null keeps what came before
      {R"({"size":2,"SIZE":null,"name":"a"})", "a||2|"},  // for any type
      {R"({"size":1})", "name required"},
      {R"({"name":"","size":1})", "name required"},
      {R"({"name":"a"})", "size required"},  // the advisory path is never asked for
      {R"({"name":"a","size":null})", "size required"},
      {"null", "name required"},
      {R"({"name":5,"size":1})", R"(json: cannot decode number into text field "name")"},
      {"[]", "json: cannot decode array into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = DecodeParams(params, c.raw);
    // Raw gives the number as it was written, without converting it. Inside this loop the local
    // name hides the text() helper.
    const std::string text = got ? got->Text("name") + "|" + got->Text("path") + "|" +
                                       got->Raw("size").text + "|" + got->Text("note")
                                 : got.error().Message();
    EXPECT_EQ(text, c.want);
  }
}

TEST(ToolDoc, RegisterFilesTheToolFromItsRecord) {
  mcp::Registry registry;
  Register(registry, {.Name = "thing.get",
                      .Description = "Get a thing.",
                      .Params = {IDParam("Thing", "from thing.list")},
                      .Annotations = mcp::ReadOnlyTool("Get thing"),
                      .Handler = FromMemory([](const ToolCall& call) -> Result<json::value> {
                        // Decode applies the tool's own Params, so the handler needs no check for
                        // a missing id; it just passes the error on.
                        auto args = call.Decode();
                        if (!args) return Fail(args.error());
                        return json::value(args->Text("id"));
                      })});
  Register(registry,
           {.Name = "bare", .Handler = FromMemory([](const ToolCall& call) -> Result<json::value> {
              return json::value(call.Raw);  // never decoded: any shape arrives
            })});
  // The listing is ordered by name and not by registration: bare was added second but sits at
  // index 0, thing.get at index 1.
  const std::vector<mcp::Tool> tools = registry.List();
  ASSERT_EQ(tools.size(), 2u);
  // No sorting is applied to the tool object itself, so the literal also fixes the order of its
  // outer members.
  EXPECT_EQ(EncodeJSON(json::value_from(tools[1])).value(),
            R"({"name":"thing.get","description":"Get a thing.","inputSchema":)" +
                text(IDSchemaFor("Thing", "from thing.list")) +
                R"(,"annotations":{"title":"Get thing","readOnlyHint":true,"destructiveHint":false,)"
                R"("idempotentHint":true,"openWorldHint":false}})");
  EXPECT_FALSE(tools[0].Annotations);
  EXPECT_EQ(text(*tools[0].InputSchema), text(EmptyObjectSchema()));

  // Dispatch keeps the letter-case rule of decoding: "Id" fills the parameter named id.
  EXPECT_EQ(Await(registry.Call({}, "thing.get", R"({"Id":"t1"})")).value(), json::value("t1"));
  EXPECT_EQ(Await(registry.Call({}, "thing.get", "{}")).error().Message(), "id required");
  EXPECT_EQ(Await(registry.Call({}, "bare", "[1]")).value(), json::value("[1]"));
}

TEST(ToolHelpers, AcceptedTaskIsAReceipt) {
  // Two clock readings bracket the call, so the start time can be checked without knowing it
  // exactly.
  const types::EpochMs before = types::NowEpochMs();
  domain::Task t = AcceptedTask("container.start", "web01");
  const types::EpochMs after = types::NowEpochMs();
  EXPECT_TRUE(types::ValidID(t.ID)) << t.ID;
  EXPECT_EQ(t.Action, "container.start");
  EXPECT_EQ(t.Status, "accepted");
  EXPECT_EQ(t.Note, "web01");
  EXPECT_GE(t.StartedAt, before);
  EXPECT_LE(t.StartedAt, after);
  // Zero marks a task that has not finished; the receipt says only that the work was accepted.
  EXPECT_EQ(t.FinishedAt, 0);
  EXPECT_TRUE(t.Name.empty() && t.Actor.empty() && t.ErrorCode.empty() && t.ErrorMessage.empty());
  EXPECT_NE(AcceptedTask("x", "").ID, t.ID);
}

}  // namespace
}  // namespace quillfen::agentsvc
