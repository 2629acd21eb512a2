// The JSON-RPC 2.0 records both transports share, the protocol revisions this
// server speaks, and the writing of a response. Plain values and pure
// functions, safe from any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillfen::mcp {

// SupportedProtocolVersions are the revisions a session speaks, newest first.
inline constexpr std::array<std::string_view, 4> SupportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// fallbackRevision is what initialize grants a client asking for a revision
// outside that list (or none): the newest, as the lifecycle asks of a server
// that cannot give the one requested.
inline constexpr std::string_view fallbackRevision = SupportedProtocolVersions.front();
// ModernProtocolVersions are the stateless revisions: no initialize, no
// session, the revision and client capabilities on every request.
inline constexpr std::array<std::string_view, 1> ModernProtocolVersions = {"2026-07-28"};

// The "_meta" members by which a modern request names its revision and its
// client's capabilities.
inline constexpr std::string_view metaRevisionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view metaCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";

// textParam is one text member of params. A record decode takes the last
// string sent (a null keeps an earlier one) and fails when any occurrence is
// of another kind: Value() is what it gives, empty when it fails. Last is
// the kind of the last occurrence as sent (nullopt when absent), for the
// checks that compare what was sent; when it is a string, Text is that
// string.
struct textParam {
  std::string Text;
  bool Refused = false;  // some occurrence was neither a string nor null
  std::optional<json::kind> Last;
  std::string_view Value() const { return Refused ? std::string_view() : std::string_view(Text); }
  bool LastIsText() const { return Last == json::kind::string; }
};

// requestMeta is the params' "_meta" (its last occurrence) as the server
// reads it; all empty unless that is an object.
struct requestMeta {
  bool Object = false;
  // ProgressToken is the "progressToken" as compact JSON when it is a
  // string or a number; empty when the request asked for no progress.
  std::string ProgressToken;
  // The modern era's per-request fields: the revision it speaks, and the
  // kind of its client capabilities (nullopt when absent).
  textParam Revision;
  std::optional<json::kind> Capabilities;
};

// requestParams is what any method of this server reads from params, read
// once with the request. Member names match ignoring ASCII case; params
// that are not an object leave every member empty.
struct requestParams {
  textParam Name;             // tools/call, prompts/get
  textParam URI;              // resources/read
  textParam ProtocolVersion;  // initialize
  RawJSON Arguments;          // the last "arguments", bytes as received
  // A prompt's arguments, merged over every "arguments" sent; read for
  // prompts/get alone. PromptArgumentsRefused: one was not an object of
  // text.
  std::map<std::string, std::string> PromptArguments;
  bool PromptArgumentsRefused = false;
  RawJSON RequestID;  // notifications/cancelled: the call it names
  requestMeta Meta;
};

// request is one decoded client message. ID and Params keep the bytes the
// client sent: the id goes back as the same JSON value. Fields are the
// members of params the method reads.
struct request {
  std::string JSONRPC;  // not checked; transports fill in "2.0" when empty
  RawJSON ID;           // empty when absent; "null" when sent as null
  std::string Method;
  RawJSON Params;
  requestParams Fields;
};
// decodeRequest reads one message body and its params. Anything but a JSON
// object fails, a batch (an array) included.
Result<request> decodeRequest(std::string_view body);
// readParams reads the members of `params` that `method` may need.
requestParams readParams(std::string_view params, std::string_view method);

struct rpcError {
  int64_t Code = 0;
  std::string Message;
  std::optional<json::value> Data;  // this server never sets it
};

// response is written as "jsonrpc", "id", "result", "error" in that order.
// Exactly one of a result and Error is set, except in the bare answer to an
// "initialized" notification, which has neither (and no id). A result is
// Result, or WrittenResult: a result object already written as JSON (a
// tool's answer, which would otherwise be built as a tree only to be written
// out again).
struct response {
  std::string JSONRPC = "2.0";
  RawJSON ID;  // the request's id, bytes as received; written compactly
  std::optional<json::value> Result;
  std::string WrittenResult;
  std::optional<rpcError> Error;
};
// errorResponse answers `id` with a JSON-RPC error.
response errorResponse(RawJSON id, int64_t code, std::string message);

// encodeResponse writes the response as compact JSON. The id is copied from
// the client's bytes with only insignificant white space removed (and the
// usual escapes inside strings), so 1.50 or an integer beyond 2^53 comes back
// exactly as sent. It fails only when the result holds a NaN or an infinity.
// `moreResult`, members already written as JSON ("a":1,"b":2), goes at the
// end of a result that is an object, as if inserted there last; it is
// ignored for any other answer.
Result<std::string> encodeResponse(const response& r, std::string_view moreResult = {});

// rpcBody is the HTTP body for `r`: its JSON and one line feed. A response
// that cannot be encoded becomes error -32603 "response encoding failed"
// for the same id, so the client is never answered with an empty 200.
std::string rpcBody(const response& r, std::string_view moreResult = {});
// The same, taking a written result over rather than copying it.
std::string rpcBody(response&& r, std::string_view moreResult = {});

// writeRPC fills an HTTP response (a Beast message with a string body) with
// status 200, "Content-Type: application/json" and rpcBody(r).
template <class HTTPResponse, class Response>
void writeRPC(HTTPResponse& res, Response&& r) {
  res.result(200);
  res.set("Content-Type", "application/json");
  res.body() = rpcBody(std::forward<Response>(r));
  res.prepare_payload();
}

// toolResult writes the result of "tools/call": one text content item (its
// text left out when empty), and "isError" when set. A `structured` answer,
// whose text is a JSON object, also carries that same text as its
// "structuredContent".
std::string toolResult(std::string_view text, bool isError, bool structured = false);

// protocolSupported compares exactly: "2025-06-18" yes, "2025-06-18 " no.
bool protocolSupported(std::string_view revision);
// negotiate keeps a supported revision and answers fallbackRevision for
// anything else, the empty text included. The result always views a static
// string.
std::string_view negotiate(std::string_view requested);
// modernRevision: a stateless revision by its name, 2026-07-28 or any later
// date of the same form, whether this server speaks it or not.
bool modernRevision(std::string_view revision);
// streamableRevision: a revision of the Streamable HTTP transport by its
// name, 2025-03-26 or any later date of the same form, served or not.
bool streamableRevision(std::string_view revision);
// structuredRevision: a revision whose tools may publish an output schema
// and answer with structured content, 2025-06-18 or any later date.
bool structuredRevision(std::string_view revision);
// isNotification: a method and no id (absent, empty or the literal null).
bool isNotification(const request& r);

// compactJSON copies one valid JSON text without insignificant white space,
// keeping every number and string byte as it was except that "<", ">", "&",
// U+2028 and U+2029 are escaped and invalid UTF-8 becomes U+FFFD, as the
// writer does everywhere else.
std::string compactJSON(std::string_view raw);

}  // namespace quillfen::mcp
