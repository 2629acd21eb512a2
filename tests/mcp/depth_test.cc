// JSON nested as deep as the reader allows goes through every walker of a
// tool call (dispatch, the encoder, the argument summary with redaction, the
// audit line and its verification) on a thread with the stack the server's
// threads get, and one level more is refused by the reader before any
// walker sees it.
#include <gtest/gtest.h>

#include "audit/entry.h"
#include "audit/trail.h"
#include "audit/verify.h"
#include "httpd/pool.h"
#include "mcp/auditwire.h"
#include "mcp/internal.h"
#include "mcp/registry.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "testing/tempdir.h"
#include "testing/await.h"

using quillfen::testenv::Await;

namespace quillfen::mcp {
namespace {

constexpr int readerDepthLimit = 10000;

// nested is `depth` levels of objects and arrays around a secret-named
// member, so redaction walks to the very bottom.
std::string nested(int depth) {
  std::string out;
  for (int i = 0; i < depth - 1; ++i) out += (i % 2 == 0) ? "{\"a\":" : "[";
  out += R"({"password":"hunter2"})";
  for (int i = depth - 2; i >= 0; --i) out += (i % 2 == 0) ? "}" : "]";
  return out;
}

// onServerThread runs f on a thread started as the server starts its own.
void onServerThread(httpd::Job f) {
  auto t = httpd::Thread::Start(std::move(f));
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  t->Join();
}

TEST(Depth, AtTheReadersLimitEveryWalkerCopes) {
  const std::string deepest = nested(readerDepthLimit);
  onServerThread([&] {
    auto v = ParseJSON(deepest);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    auto text = EncodeJSON(*v);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, deepest);

    const json::value redacted = redact(*v);
    auto redactedText = EncodeJSON(redacted);
    ASSERT_TRUE(redactedText.has_value());
    EXPECT_EQ(redactedText->find("hunter2"), std::string::npos);
    EXPECT_NE(redactedText->find("[redacted]"), std::string::npos);
  });
  EXPECT_FALSE(ParseJSON(nested(readerDepthLimit + 1)).has_value());
}

// A tool call whose arguments are as deep as a request can carry them: the
// tool answers them back, the audit keeps them redacted, and the trail
// verifies. Arguments one level deeper than the reader takes are kept as
// their digest alone.
TEST(Depth, ToolCallAndAuditLineAtTheLimit) {
  testenv::TempDir dir("depth");
  const std::string trail = dir.File("audit.jsonl");
  auto sink = audit::Open(trail);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  auto tools = NewRegistry();
  tools->Register("echo", "", nullptr, AtOnce([](std::string_view args) { return ParseJSON(args); }));
  const serverCore srv(Options{.Audit = *sink, .AuditArgumentsFor = {"echo"}, .Tools = tools});

  // The request wraps the arguments in two objects of its own.
  const std::string args = nested(readerDepthLimit - 2);
  onServerThread([&] {
    auto req = decodeRequest(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                             R"({"name":"echo","arguments":)" +
                             args + "}}");
    ASSERT_TRUE(req.has_value());
    auto out = encodeResponse(Await(srv.dispatch({}, "2025-06-18", *req)));
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->find(R"(\"password\":\"hunter2\")"), std::string::npos);

    const audit::JSONMap atLimit =
        argSummary(**sink, "echo", nested(readerDepthLimit), srv.opts.AuditArgumentsFor);
    EXPECT_TRUE(atLimit.contains("arguments"));
    const audit::JSONMap past =
        argSummary(**sink, "echo", nested(readerDepthLimit + 1), srv.opts.AuditArgumentsFor);
    EXPECT_FALSE(past.contains("arguments"));
    EXPECT_TRUE(past.contains("argsDigest"));
  });
  ASSERT_TRUE((*sink)->Close().has_value());
  auto v = audit::VerifyTrail(trail);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(v->Whole()) << v->Problem;
  EXPECT_EQ(dir.Read("audit.jsonl").find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace quillfen::mcp
