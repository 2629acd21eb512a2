// The audit line reader and the chain verifier, fed arbitrary bytes as a trail file. Beyond
// not crashing:
//   - the verifier reports any content as a result, never as an error, and its counts agree
//     with the lines in the file; a whole trail's newest entry also passes the opening check;
//   - every entry the reader accepts writes as a line that reads back and writes again byte
//     for byte;
//   - those entries, chained and written as the trail writes them, verify whole.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "audit/internal.h"
#include "audit/verify.h"
#include "fuzz/fuzz_check.h"

namespace quillfen::fuzz {
namespace {

// One folder per process for the two trail files each input becomes.
const std::string& scratchDir() {
  static std::string dir;
  if (dir.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "quillfen-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("cannot make a scratch folder", templ);
    dir = templ;
    std::atexit([] { std::filesystem::remove_all(dir); });
  }
  return dir;
}

std::string writeFile(std::string_view name, std::string_view content) {
  const std::string path = scratchDir() + "/" + std::string(name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "cannot write a scratch file", path);
  require(std::fwrite(content.data(), 1, content.size(), f) == content.size() &&
              std::fclose(f) == 0,
          "cannot write a scratch file", path);
  return path;
}

// The trail's lines as the reader sees them: split at line feeds, one carriage return before
// a line feed dropped, empty lines skipped.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void checkVerify(const std::string& path, size_t lines, std::string_view newestHash) {
  auto v = audit::VerifyTrail(path);
  require(v.has_value(), "verification of a readable file failed", v ? "" : v.error().Message());
  const auto entries = static_cast<size_t>(v->Entries);
  if (v->Whole()) {
    require(entries == lines, "a whole trail counts another number of entries");
    auto newest = audit::lastHash(path);
    require(newest.has_value(), "a whole trail fails the opening check",
            newest ? "" : newest.error().Message());
    if (!newestHash.empty()) require(newest->hash == newestHash, "the opening check found another hash");
  } else {
    require(entries < lines && v->BrokenLine >= 1 && !v->Problem.empty(),
            "a broken trail is reported without its place or problem");
  }
}

// An entry written, read back and written again must give the same line: the verifier
// recomputes every hash that way.
Result<std::string> checkRewrite(const audit::Entry& e) {
  auto once = audit::EncodeEntry(e);
  if (!once) {
    require(once.error().Message().find("unsupported value") != std::string::npos,
            "an entry the reader accepted cannot be written", once.error().Message());
    return once;
  }
  auto back = audit::ParseEntry(*once);
  require(back.has_value(), "a written entry does not read back", *once);
  auto twice = audit::EncodeEntry(*back);
  require(twice.has_value() && *twice == *once, "a written entry reads back as another", *once);
  return once;
}

}  // namespace
}  // namespace quillfen::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillfen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = fuzz::nonEmptyLines(text);
  fuzz::checkVerify(fuzz::writeFile("given.jsonl", text), lines.size(), {});

  std::string chained;
  std::string prev;
  size_t written = 0;
  for (std::string_view line : lines) {
    auto e = audit::ParseEntry(line);
    if (!e || !fuzz::checkRewrite(*e)) continue;
    fuzz::require(e->ComputeHash(prev).has_value(), "a writable entry cannot be chained");
    auto out = audit::EncodeEntry(*e);
    fuzz::require(out.has_value(), "a chained entry cannot be written");
    chained += *out + "\n";
    prev = e->EntryHash;
    ++written;
  }
  fuzz::checkVerify(fuzz::writeFile("chained.jsonl", chained), written, prev);
  return 0;
}
