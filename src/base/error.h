// Error is an immutable chain of messages, newest context first: a cause
// wrapped with Wrap stays attached and testable (Is, Code) however far the
// error travels. Copies share the chain, so a package-level sentinel keeps
// its identity. Safe to copy and read from many threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace quillfen {

class [[nodiscard]] Error {
 public:
  // New makes a fresh error; `code` records an OS error for Code().
  static Error New(std::string message, std::error_code code = {});
  // Wrap puts the full text `message` in front of `cause`; the caller writes
  // the cause's text into `message` where it belongs.
  static Error Wrap(std::string message, const Error& cause);
  // FromErrno builds "<context>: <strerror>" (first letter lower-cased, as in
  // "open x: no such file or directory") carrying the errno value.
  static Error FromErrno(const std::string& context, int err);

  const std::string& Message() const { return node_->message; }
  bool Is(const Error& target) const;  // identity anywhere in the chain
  std::error_code Code() const;        // first OS code in the chain, if any

 private:
  struct Node {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;  // never null
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// IsNotExist reports whether the chain carries "no such file or directory".
bool IsNotExist(const Error& e);

}  // namespace quillfen
