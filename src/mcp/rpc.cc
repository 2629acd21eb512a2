#include "mcp/rpc.h"

#include <algorithm>

#include "base/utf8.h"

namespace quillfen::mcp {

Result<request> decodeRequest(std::string_view body) {
  request r;
  auto decoded = DecodeObject(body, {{"jsonrpc", &r.JSONRPC},
                                     {"id", &r.ID},
                                     {"method", &r.Method},
                                     {"params", &r.Params}});
  if (!decoded) return Fail(decoded.error());
  return r;
}

response errorResponse(RawJSON id, int64_t code, std::string message) {
  response r;
  r.ID = std::move(id);
  r.Error = rpcError{code, std::move(message), std::nullopt};
  return r;
}

std::string compactJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c != '"') continue;
    while (i < raw.size()) {  // inside a string: every byte counts
      const auto b = static_cast<unsigned char>(raw[i]);
      if (b == '"') {
        out += '"';
        ++i;
        break;
      }
      if (b == '\\') {  // an escape stays as the client wrote it
        out.append(raw.substr(i, 2));
        i += 2;
        continue;
      }
      if (b < 0x80) {
        switch (b) {
          case '<': out += "\\u003c"; break;
          case '>': out += "\\u003e"; break;
          case '&': out += "\\u0026"; break;
          default: out += static_cast<char>(b);
        }
        ++i;
        continue;
      }
      const auto [rune, width] = DecodeUTF8(raw.substr(i));
      if (rune == RuneError && width == 1)
        out += "\\ufffd";
      else if (rune == 0x2028 || rune == 0x2029)
        out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      else
        out.append(raw.substr(i, width));
      i += width;
    }
  }
  return out;
}

Result<std::string> encodeResponse(const response& r, std::string_view moreResult) {
  std::string out = "{\"jsonrpc\":";
  AppendJSONString(out, r.JSONRPC);
  if (r.ID.Present()) {
    out += ",\"id\":";
    out += compactJSON(r.ID.text);
  }
  if (r.Result || !r.WrittenResult.empty()) {
    // Straight into the answer: a large result is not held twice.
    out += ",\"result\":";
    bool object = true, empty = r.WrittenResult == "{}";
    if (!r.WrittenResult.empty()) {
      out += r.WrittenResult;
    } else {
      if (auto written = AppendJSON(out, *r.Result); !written) return Fail(written.error());
      object = r.Result->is_object();
      empty = object && r.Result->get_object().empty();
    }
    if (!moreResult.empty() && object) {
      out.pop_back();  // the object's "}"
      if (!empty) out += ',';
      out += moreResult;
      out += '}';
    }
  }
  if (r.Error) {
    json::object e;
    Put(e, "code", r.Error->Code);
    Put(e, "message", r.Error->Message);
    if (r.Error->Data) e["data"] = *r.Error->Data;
    auto encoded = EncodeJSON(e);
    if (!encoded) return Fail(encoded.error());
    out += ",\"error\":";
    out += *encoded;
  }
  out += '}';
  return out;
}

std::string rpcBody(const response& r, std::string_view moreResult) {
  auto body = encodeResponse(r, moreResult);
  if (!body) body = encodeResponse(errorResponse(r.ID, -32603, "response encoding failed"));
  *body += '\n';
  return std::move(*body);
}

std::string toolResult(std::string_view text, bool isError, bool structured) {
  std::string out;
  out.reserve((structured ? 2 : 1) * text.size() + text.size() / 4 + 64);
  out += "{\"content\":[{\"type\":\"text\"";
  if (!text.empty()) {
    out += ",\"text\":";
    AppendJSONString(out, text);
  }
  out += "}]";
  if (structured) {
    out += ",\"structuredContent\":";
    out += text;
  }
  if (isError) out += ",\"isError\":true";
  out += '}';
  return out;
}

Result<callParams> decodeCallParams(std::string_view params) {
  callParams p;
  auto decoded = DecodeObject(params, {{"name", &p.Name}, {"arguments", &p.Arguments}});
  if (!decoded) return Fail(decoded.error());
  return p;
}

Result<promptParams> decodePromptParams(std::string_view params) {
  promptParams p;
  auto decoded = DecodeObject(params, {{"name", &p.Name}, {"arguments", &p.Arguments}});
  if (!decoded) return Fail(decoded.error());
  return p;
}

Result<resourceParams> decodeResourceParams(std::string_view params) {
  resourceParams p;
  auto decoded = DecodeObject(params, {{"uri", &p.URI}});
  if (!decoded) return Fail(decoded.error());
  return p;
}

bool protocolSupported(std::string_view revision) {
  return std::ranges::find(SupportedProtocolVersions, revision) !=
         SupportedProtocolVersions.end();
}

std::string_view negotiate(std::string_view requested) {
  auto it = std::ranges::find(SupportedProtocolVersions, requested);
  return it != SupportedProtocolVersions.end() ? *it : fallbackRevision;
}

namespace {

// revisionFrom: a revision named by a date of the form yyyy-mm-dd, on or
// after `first`.
bool revisionFrom(std::string_view revision, std::string_view first) {
  constexpr std::string_view form = "dddd-dd-dd";
  if (revision.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const bool digit = revision[i] >= '0' && revision[i] <= '9';
    if (form[i] == 'd' ? !digit : revision[i] != '-') return false;
  }
  return revision >= first;
}

}  // namespace

bool modernRevision(std::string_view revision) {
  return revisionFrom(revision, ModernProtocolVersions.front());
}

bool streamableRevision(std::string_view revision) { return revisionFrom(revision, "2025-03-26"); }

bool structuredRevision(std::string_view revision) { return revisionFrom(revision, "2025-06-18"); }

bool isNotification(const request& r) {
  return !r.Method.empty() && (r.ID.text.empty() || r.ID.text == "null");
}

}  // namespace quillfen::mcp
