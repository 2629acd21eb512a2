// quillfen-audit: an operator's checks and repair of an audit trail.
//
//   quillfen-audit verify [--json] [--anchor HASH] PATH
//   quillfen-audit head [--json] PATH
//   quillfen-audit recover PATH
//
// verify checks every line's form and hash and every link between lines, and
// with --anchor that an entry with a head recorded earlier is still there.
// head prints the newest entry for recording off the host. recover, with the
// agent stopped, removes the torn last line a crash leaves. Exit status 0
// when all is well, 1 when the trail is broken, cannot be read or is refused,
// 2 on a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "audit/verify.h"
#include "base/json.h"
#include "base/text.h"
#include "types/types.h"

namespace {

using namespace quillfen;

constexpr const char* usage =
    "usage: quillfen-audit verify [--json] [--anchor HASH] PATH\n"
    "       quillfen-audit head [--json] PATH\n"
    "       quillfen-audit recover PATH\n";

std::string entries(int64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

void printJSON(const json::object& o) {
  auto text = EncodeJSON(o);
  std::printf("%s\n", text ? text->c_str() : "{}");
}

int failed(const Error& err, bool asJSON) {
  std::fprintf(stderr, "quillfen-audit: %s\n", err.Message().c_str());
  if (asJSON) printJSON({{"ok", false}, {"error", err.Message()}});
  return 1;
}

// isHash accepts 64 hexadecimal digits, in either case.
bool isHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// progressLine keeps one line on a terminal's standard error up to date, at
// most four times a second; it shows nothing on a check that ends sooner.
class progressLine {
 public:
  void Update(int64_t done, int64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(250);
    const int64_t mib = done >> 20;
    if (total > 0 && done <= total)
      std::fprintf(stderr, "\rverifying: %lld of %lld MiB (%lld%%)", static_cast<long long>(mib),
                   static_cast<long long>(total >> 20), static_cast<long long>(done * 100 / total));
    else
      std::fprintf(stderr, "\rverifying: %lld MiB", static_cast<long long>(mib));
    shown_ = true;
  }
  // Clear removes the line, so the verdict starts on a clean one.
  void Clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  std::chrono::steady_clock::time_point next_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  bool shown_ = false;
};

json::value idAndHash(const std::string& id, const std::string& hash) {
  if (hash.empty()) return nullptr;
  return json::object{{"id", id}, {"hash", hash}};
}

int verify(const std::string& path, const std::string& anchor, bool asJSON) {
  audit::VerifyOptions opts;
  opts.Anchor = anchor;
  progressLine progress;
  if (::isatty(STDERR_FILENO))
    opts.Progress = [&](int64_t done, int64_t total) { progress.Update(done, total); };
  auto result = audit::VerifyTrail(path, opts);
  progress.Clear();
  if (!result) return failed(result.error(), asJSON);
  const audit::Verification& v = *result;
  const bool anchored = anchor.empty() || v.AnchorFound;
  const bool ok = v.Whole() && anchored;

  if (asJSON) {
    json::object o{{"ok", ok},
                   {"lines", v.Lines},
                   {"entries", v.Entries},
                   {"first", idAndHash(v.FirstID, v.FirstHash)},
                   {"newest", idAndHash(v.NewestID, v.NewestHash)}};
    if (v.Whole()) {
      o["broken"] = nullptr;
    } else {
      o["broken"] = json::object{{"line", v.BrokenLine}, {"offset", v.BrokenOffset},
                                 {"id", v.BrokenID},     {"problem", v.Problem},
                                 {"torn", v.Torn}};
    }
    if (!anchor.empty()) o["anchor"] = json::object{{"hash", anchor}, {"found", v.AnchorFound}};
    printJSON(o);
    return ok ? 0 : 1;
  }

  if (!v.Whole()) {
    std::string where = "line " + std::to_string(v.BrokenLine);
    if (!v.BrokenID.empty()) where += " (id " + Quote(v.BrokenID) + ")";
    std::printf("broken: %s %s; %s before it verified\n", where.c_str(), v.Problem.c_str(),
                entries(v.Entries).c_str());
    if (v.Torn)
      std::printf("with the agent stopped, run: quillfen-audit recover %s\n", path.c_str());
    return 1;
  }
  if (!anchored) {
    std::printf("anchor missing: no entry of the %s has hash %s; the trail was rewritten or cut "
                "before it\n",
                entries(v.Entries).c_str(), anchor.c_str());
    return 1;
  }
  std::printf("ok: %s%s\n", entries(v.Entries).c_str(),
              anchor.empty() ? "" : ", anchor found");
  return 0;
}

int head(const std::string& path, bool asJSON) {
  auto h = audit::NewestEntry(path);
  if (!h) return failed(h.error(), asJSON);
  if (h->Hash.empty())
    return failed(Error::New("audit: " + path + " holds no entry yet"), asJSON);
  if (asJSON) {
    printJSON({{"id", h->ID}, {"time", types::RFC3339(h->TS)}, {"hash", h->Hash}});
  } else {
    std::printf("id %s\ntime %s\nhash %s\n", h->ID.c_str(), types::RFC3339(h->TS).c_str(),
                h->Hash.c_str());
  }
  return 0;
}

int recover(const std::string& path) {
  auto r = audit::Recover(path, types::NowEpochMs());
  if (!r) return failed(r.error(), false);
  if (!r->Repaired) {
    std::printf("nothing to recover: %s verify and the trail has no torn last line\n",
                entries(r->Entries).c_str());
    return 0;
  }
  std::printf("recovered: cut the torn last line (line %lld, %lld bytes without a line feed) from "
              "%s and saved it to %s; %s verify and the agent can start\n",
              static_cast<long long>(r->Line), static_cast<long long>(r->CutBytes), path.c_str(),
              r->SavedTo.c_str(), entries(r->Entries).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(usage, stdout);
    return 0;
  }
  auto usageError = [] {
    std::fputs(usage, stderr);
    return 2;
  };
  if (args.empty()) return usageError();
  const std::string_view command = args[0];
  bool asJSON = false;
  std::string anchor;
  std::vector<std::string> operands;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json" && command != "recover") {
      asJSON = true;
    } else if (args[i] == "--anchor" && command == "verify" && i + 1 < args.size()) {
      if (!isHash(args[++i])) {
        std::fprintf(stderr, "quillfen-audit: --anchor takes an entry hash, 64 hexadecimal digits\n");
        return 2;
      }
      anchor = ToLowerASCII(args[i]);
    } else if (args[i].starts_with("-") && args[i] != "-") {
      return usageError();
    } else {
      operands.emplace_back(args[i]);
    }
  }
  if (operands.size() != 1) return usageError();
  if (command == "verify") return verify(operands[0], anchor, asJSON);
  if (command == "head") return head(operands[0], asJSON);
  if (command == "recover") return recover(operands[0]);
  return usageError();
}
