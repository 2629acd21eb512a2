// TempDir is a fresh folder for one test: made under /tmp when constructed,
// removed with everything in it when destroyed. The path is short on purpose,
// so a Unix-domain socket placed inside still fits in sun_path (104 bytes on
// FreeBSD).
//
// Hold one as a fixture member (made in the fixture's constructor, gone after
// TearDown) or as a local. A folder that cannot be made fails the test that
// asked for it; Path() is then empty. Not for sharing between threads while
// one of them writes files through it; reading Path() is always safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillfen::testenv {

class TempDir {
 public:
  // The folder is /tmp/<prefix>-XXXXXX.
  explicit TempDir(std::string_view prefix = "quillfen");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }

  // File is the path of `name` (which may hold slashes) inside the folder;
  // nothing is made.
  std::string File(std::string_view name) const;

  // Write puts `content` into `name` byte for byte, making the folders on the
  // way, and returns its path. A failure fails the test.
  std::string Write(std::string_view name, std::string_view content) const;

  // Read returns the content of `name`, or "" when it cannot be read.
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillfen::testenv
