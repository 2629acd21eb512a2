// quillfen-audit: offline checks of an audit trail.
//
//   quillfen-audit verify PATH
//
// re-computes every line's hash and every link between lines. Exit status 0
// when the whole chain holds, 1 when it is broken or the trail cannot be
// read, 2 on a usage error.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "audit/verify.h"
#include "base/text.h"

namespace {

std::string entries(int64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

constexpr const char* usage = "usage: quillfen-audit verify PATH\n";

int verify(const std::string& path) {
  auto v = quillfen::audit::VerifyTrail(path);
  if (!v) {
    std::fprintf(stderr, "quillfen-audit: %s\n", v.error().Message().c_str());
    return 1;
  }
  if (v->Whole()) {
    std::printf("ok: %s\n", entries(v->Entries).c_str());
    return 0;
  }
  std::string where = "line " + std::to_string(v->BrokenLine);
  if (!v->BrokenID.empty()) where += " (id " + quillfen::Quote(v->BrokenID) + ")";
  std::printf("broken: %s %s; %s before it verified\n", where.c_str(), v->Problem.c_str(),
              entries(v->Entries).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc != 3 || std::string_view(argv[1]) != "verify") {
    std::fputs(usage, stderr);
    return 2;
  }
  return verify(argv[2]);
}
