/*
 * Checks how mcp::Registry files tools and prompts by name and resources by URI, lists them and
 * runs their handlers. A tool call takes one path: a handler wrapped by AtOnce is registered, Call
 * finds it by name and passes it the JSON argument text, and Await blocks until the Result is
 * there. Resource reads and prompts return their Result directly, with no Await. Listings are
 * compared as encoded JSON text, so key order, entry order and omitted fields are all part of what
 * is checked. No registry is shared between tests, so nothing registered in one shows up in
 * another.
 */
#include "mcp/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <atomic>
#include <thread>
#include "testing/await.h"

using quillfen::testenv::Await;

namespace quillfen::mcp {
namespace {

// An encoding failure comes back as its message in angle brackets, so a comparison fails and shows
// the reason instead of dereferencing an empty result.
std::string encode(const json::value& v) {
  auto s = EncodeJSON(v);
  return s ? *s : "<" + s.error().Message() + ">";
}

// The handler ignores its arguments and answers a fixed text, so the answer tells which
// registration ran. The text is captured by value because the handler outlives this call.
ToolHandler answer(std::string text) {
  return AtOnce([text](std::string_view) -> Result<json::value> { return json::string(text); });
}

// The text must be a valid JSON object: the parse result is dereferenced unchecked, and as_object
// throws on any other kind of value.
Schema schemaOf(std::string_view text) {
  auto v = ParseJSON(text);
  return std::make_shared<const json::object>(v->as_object());
}

TEST(Registry, ListsToolsSortedByBytesWithLastRegistrationWinning) {
  Registry r;
  r.Register("b", "", nullptr, answer("b"));
  r.Register("A", "", nullptr, answer("A"));
  r.Register("a", "first", schemaOf(R"({"type":"object"})"), answer("a1"));
  r.Register("a", "second", schemaOf(R"({"z":1,"type":"object"})"), answer("a2"));

  // "A" sorts before "a" because the order is by byte, 0x41 before 0x61. An empty description is
  // left out, and a null schema is written as an object schema with empty properties.
  EXPECT_EQ(encode(json::value_from(r.List())),
            R"([{"name":"A","inputSchema":{"properties":{},"type":"object"}},)"
            R"({"name":"a","description":"second","inputSchema":{"type":"object","z":1}},)"
            R"({"name":"b","inputSchema":{"properties":{},"type":"object"}}])");
  // The second registration of "a" must replace the handler too, not just the description and
  // schema seen in the listing.
  auto got = Await(r.Call({}, "a", "{}"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(encode(*got), R"("a2")");
  EXPECT_TRUE(r.Has("A"));
  // Names are case-sensitive: "b" is registered, "B" is not.
  EXPECT_FALSE(r.Has("B"));
}

TEST(Registry, SchemaIsSharedNotCopiedAndWrittenSortedAtEveryDepth) {
  Registry r;
  Schema schema = schemaOf(
      R"({"type":"object","properties":{"b":{"type":"string","enum":["z","a"]},"a":{}},"examples":[{"y":1,"x":2}]})");
  r.Register("t", "", schema, answer(""));
  ASSERT_EQ(r.List().size(), 1u);
  // Two separate List calls must hand out the very same schema object, so pointers are compared
  // here, not contents.
  EXPECT_EQ(r.List()[0].InputSchema.get(), schema.get());
  // Sorting applies to object keys at each depth, even inside the array of examples, where y,x
  // becomes x,y. Array elements keep their order, so the enum stays "z","a".
  EXPECT_EQ(encode(json::value_from(r.List()[0])),
            R"({"name":"t","inputSchema":{"examples":[{"x":2,"y":1}],)"
            R"("properties":{"a":{},"b":{"enum":["z","a"],"type":"string"}},"type":"object"}})");
}

TEST(Registry, AnnotationsListAfterTheSchemaWithEveryHintWritten) {
  Registry r;
  r.Register("look", "", nullptr, answer(""), ReadOnlyTool("Look around"));
  r.Register("guess", "", nullptr, answer(""), ToolAnnotations{.Title = "Unknown effects"});
  r.Register("plain", "", nullptr, answer(""));
  // "guess" sets only a title, so the other four hints appear with their defaults: not read-only,
  // destructive, not idempotent, open world. "plain" has no annotations and gets no such key at
  // all, rather than one filled with defaults.
  EXPECT_EQ(encode(json::value_from(r.List())),
            R"([{"name":"guess","inputSchema":{"properties":{},"type":"object"},)"
            R"("annotations":{"title":"Unknown effects","readOnlyHint":false,)"
            R"("destructiveHint":true,"idempotentHint":false,"openWorldHint":true}},)"
            R"({"name":"look","inputSchema":{"properties":{},"type":"object"},)"
            R"("annotations":{"title":"Look around","readOnlyHint":true,)"
            R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},)"
            R"({"name":"plain","inputSchema":{"properties":{},"type":"object"}}])");
}

TEST(Registry, RetainReadOnlyKeepsOnlyToolsAnnotatedReadOnly) {
  Registry r;
  r.Register("look", "", nullptr, answer("seen"), ReadOnlyTool("Look"));
  // This handler also takes the request context, so both handler forms are shown to survive the
  // filtering.
  r.Register(
      "peek", "", nullptr,
      AtOnce([](const RequestContext&, std::string_view) -> Result<json::value> {
        return json::string("peeked");
      }),
      ReadOnlyTool("Peek"));
  // Being marked non-destructive is not enough to stay: readOnlyHint keeps its default of false,
  // so this tool is removed like the unannotated one.
  r.Register("change", "", nullptr, answer(""),
             ToolAnnotations{.Title = "Change", .DestructiveHint = false});
  r.Register("unannotated", "", nullptr, answer(""));

  // The result is the number of tools removed, not kept: four registered, two read-only, two gone.
  // The repeated call at the end finds nothing more to remove and answers 0.
  EXPECT_EQ(r.RetainReadOnly(), 2u);
  std::vector<std::string> names;
  for (const Tool& t : r.List()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"look", "peek"}));
  // A removed tool must be gone for calls as well as for listings, failing just as a name never
  // registered does.
  auto removed = Await(r.Call({}, "change", "{}"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().Is(ErrUnknownTool));
  auto kept = Await(r.Call({}, "peek", "{}"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->as_string(), "peeked");
  EXPECT_EQ(r.RetainReadOnly(), 0u);
}

TEST(Registry, CallSubstitutesEmptyObjectOnlyForAbsentOrNullArguments) {
  Registry r;
  r.Register("echo", "", nullptr, AtOnce([](std::string_view args) -> Result<json::value> {
    return json::string(args);
  }));
  struct Case {
    std::string_view args, want;
  };
  // The substitution goes by the exact text. Empty text and "null" become "{}", while " null" with
  // its leading space reaches the handler untouched, and so does "[]", although it is no object.
  const Case cases[] = {
      {"", "{}"}, {"null", "{}"}, {" null", " null"}, {"[]", "[]"}, {R"({"a":1})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = Await(r.Call({}, "echo", c.args));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->as_string(), c.want);
  }
}

TEST(Registry, UnknownToolWrapsSentinelAndHandlerErrorsPassUnchanged) {
  Registry r;
  const Error boom = Error::New("boom");
  // The handler holds a copy of the error, so the later Is(boom) check shows that identity
  // survives copying and the trip through Call.
  r.Register("fails", "", nullptr, AtOnce([boom](std::string_view) -> Result<json::value> {
    return Fail(boom);
  }));
  // A null handler is accepted at registration, and the failure comes only when the tool is
  // called.
  r.Register("empty", "", nullptr, nullptr);

  auto unknown = Await(r.Call({}, "nope", "{}"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown tool: nope");
  EXPECT_TRUE(unknown.error().Is(ErrUnknownTool));

  auto failed = Await(r.Call({}, "fails", "{}"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(boom));
  // A handler's own failure must stay distinguishable from a missing tool, since callers tell them
  // apart by the sentinel.
  EXPECT_FALSE(failed.error().Is(ErrUnknownTool));

  auto noHandler = Await(r.Call({}, "empty", "{}"));
  ASSERT_FALSE(noHandler.has_value());
  EXPECT_EQ(noHandler.error().Message(), R"(mcp: tool "empty" has no handler)");
}

// A handler that throws fails its own call; nothing escapes to the pool
// thread, where it would end the process.
TEST(Registry, ExceptionsEscapingHandlersBecomeFailures) {
  Registry r;
  r.Register("throws", "", nullptr,
             AtOnce([](std::string_view) -> Result<json::value> { throw std::runtime_error("kaput"); }));
  // Throwing an int covers the case with no what() text to report, where the message falls back to
  // "unknown exception".
  r.Register("throwsInt", "", nullptr, AtOnce([](std::string_view) -> Result<json::value> { throw 7; }));
  r.RegisterResource({.URI = "mem://r", .Name = "r"},
                     []() -> Result<std::string> { throw std::bad_alloc(); });
  r.RegisterPrompt({.Name = "p"},
                   [](const PromptArgs&) -> Result<std::string> { throw std::logic_error("x"); });
  struct Case {
    std::string_view name;
    Result<json::value> got;
    std::string want;
  };
  // The calls run while this table is being built, so an exception that escaped Call would end the
  // test here, before the loop.
  const Case cases[] = {
      {"tool", Await(r.Call({}, "throws", "{}")), R"(mcp: tool "throws" failed: kaput)"},
      {"not a std::exception", Await(r.Call({}, "throwsInt", "{}")),
       R"(mcp: tool "throwsInt" failed: unknown exception)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  // Resource and prompt handlers get the same treatment as tools, and the message names the kind
  // and the URI or name that failed.
  auto res = r.ReadResource("mem://r");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), R"(mcp: resource "mem://r" failed: std::bad_alloc)");
  auto prompt = r.GetPrompt("p", {});
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(prompt.error().Message(), R"(mcp: prompt "p" failed: x)");
}

TEST(Registry, ToolValueConvertsOrPassesTheError) {
  // std::map iterates in key order, so the expected text has "a" first although "b" is inserted
  // first.
  Result<std::map<std::string, int>> counts = std::map<std::string, int>{{"b", 2}, {"a", 1}};
  EXPECT_EQ(encode(*ToolValue(counts)), R"({"a":1,"b":2})");
  const Error gone = Error::New("gone");
  auto failed = ToolValue(Result<std::vector<std::string>>(Fail(gone)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(gone));
}

TEST(Registry, ContextHandlerSeesTheRequestContext) {
  Registry r;
  r.Register("whoami", "", nullptr,
                AtOnce([](const RequestContext& ctx, std::string_view) -> Result<json::value> {
                  return json::string(Agent(ctx));
                }));
  // The agent name goes in with blanks around it and comes out trimmed, "  builder-7 " as
  // "builder-7".
  auto got = Await(r.Call(WithAgent({}, "  builder-7 "), "whoami", ""));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->as_string(), "builder-7");
  // A later plain registration replaces the context handler whole.
  r.Register("whoami", "", nullptr, answer("plain"));
  EXPECT_EQ(Await(r.Call(WithAgent({}, "x"), "whoami", ""))->as_string(), "plain");
}

TEST(Registry, EmptyRegistryListsEmptyArrays) {
  Registry r;
  // An empty list must encode as an array, not as null.
  EXPECT_EQ(encode(json::value_from(r.List())), "[]");
  EXPECT_EQ(encode(json::value_from(r.ListResources())), "[]");
  EXPECT_EQ(encode(json::value_from(r.ListPrompts())), "[]");
  EXPECT_FALSE(r.HasResources());
  EXPECT_FALSE(r.HasPrompts());
}

TEST(Registry, ResourcesAreFiledByURI) {
  Registry r;
  // The fields are URI, name, description and MIME type, in that order. The two resources are
  // registered in reverse to show that the listing sorts by URI.
  r.RegisterResource({"mem://b", "B", "", "text/plain"},
                     []() -> Result<std::string> { return std::string("bee"); });
  r.RegisterResource({"mem://a", "A", "first", ""},
                     []() -> Result<std::string> { return Fail("disk gone"); });
  EXPECT_TRUE(r.HasResources());
  EXPECT_EQ(encode(json::value_from(r.ListResources())),
            R"([{"uri":"mem://a","name":"A","description":"first"},)"
            R"({"uri":"mem://b","name":"B","mimeType":"text/plain"}])");

  auto b = r.ReadResource("mem://b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Text, "bee");
  EXPECT_EQ(b->MimeType, "text/plain");
  // An error returned by the handler passes unchanged, without the "failed:" wrapping that a
  // thrown exception gets. An unknown URI is quoted in the message, with the quotes inside it
  // escaped.
  EXPECT_EQ(r.ReadResource("mem://a").error().Message(), "disk gone");
  EXPECT_EQ(r.ReadResource("mem://\"c\"").error().Message(), R"(unknown resource "mem://\"c\"")");
}

TEST(Registry, PromptRequiresItsDeclaredArgumentsInOrder) {
  Registry r;
  // "who" is declared before "lang", which is the reverse of their sorted order, so the errors
  // below show which order the check follows.
  r.RegisterPrompt({"greet", "says hello",
                    {{"tone", "", false}, {"who", "whom to greet", true}, {"lang", "", true}}},
                   [](const PromptArgs& args) -> Result<std::string> {
                     std::string out;
                     // The output relies on PromptArgs iterating in key order, which gives extra,
                     // lang, who whatever order the case lists them in.
                     for (const auto& [k, v] : args) out += k + "=" + v + ";";
                     return out;
                   });
  EXPECT_TRUE(r.HasPrompts());
  EXPECT_EQ(encode(json::value_from(r.ListPrompts())),
            R"([{"name":"greet","description":"says hello","arguments":[{"name":"tone"},)"
            R"({"name":"who","description":"whom to greet","required":true},)"
            R"({"name":"lang","required":true}]}])");

  struct Case {
    PromptArgs args;
    std::string want;  // text, or the error
  };
  // The first missing argument in declared order is the one reported, and an empty value counts as
  // missing: with who="" and lang="en" the error names "who". The optional "tone" may be absent
  // without an error, and the undeclared "extra" is passed on to the handler.
  const Case cases[] = {
      {{}, R"(prompt "greet" requires argument "who")"},
      {{{"who", ""}, {"lang", "en"}}, R"(prompt "greet" requires argument "who")"},
      {{{"who", "ann"}}, R"(prompt "greet" requires argument "lang")"},
      {{{"who", "ann"}, {"lang", "en"}, {"extra", "x"}}, "extra=x;lang=en;who=ann;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = r.GetPrompt("greet", c.args);
    EXPECT_EQ(got ? got->Text : got.error().Message(), c.want);
    if (got) {
      EXPECT_EQ(got->Description, "says hello");
    }
  }
  EXPECT_EQ(r.GetPrompt("nope", {}).error().Message(), R"(unknown prompt "nope")");
}

TEST(Registry, HandlersRunWithoutTheLockAndMayReenter) {
  Registry r;
  // The handler registers and lists while it runs: with the lock held across
  // handlers this would deadlock.
  r.Register("grow", "", nullptr, AtOnce([&r](std::string_view) -> Result<json::value> {
    // This changes the table while Call is running one of its entries, so the running handler must
    // not depend on the entry staying where it is.
    r.Register("grown", "", nullptr, answer("ok"));
    return json::value(static_cast<int64_t>(r.List().size()));
  }));
  auto got = Await(r.Call({}, "grow", ""));
  ASSERT_TRUE(got.has_value());
  // "grow" itself and the newly added "grown" make two.
  EXPECT_EQ(got->as_int64(), 2);

  // Two handlers inside at once: each waits until the other has entered.
  std::atomic<int> inside{0};
  r.Register("meet", "", nullptr, AtOnce([&inside](std::string_view) -> Result<json::value> {
    inside.fetch_add(1);
    // The wait is bounded to 2000 sleeps of 1 ms, about two seconds. If calls ran one after the
    // other, the first would give up and answer false, failing the test instead of hanging it.
    for (int i = 0; i < 2000 && inside.load() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return json::value(inside.load() >= 2);
  }));
  Result<json::value> a, b;
  std::thread t([&] { a = Await(r.Call({}, "meet", "")); });
  b = Await(r.Call({}, "meet", ""));
  // The thread writes a, so it must be joined before a is read.
  t.join();
  EXPECT_TRUE(a->as_bool());
  EXPECT_TRUE(b->as_bool());
}

}  // namespace
}  // namespace quillfen::mcp
