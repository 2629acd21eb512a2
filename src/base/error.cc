#include "base/error.h"

#include <cstring>

namespace quillfen {

Error Error::New(std::string message, std::error_code code) {
  return Error(std::make_shared<const Node>(Node{std::move(message), code, nullptr}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, cause.node_}));
}

Error Error::FromErrno(const std::string& context, int err) {
  std::error_code code(err, std::generic_category());
  return New(context + ": " + code.message(), code);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

std::error_code Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n->code) return n->code;
  return {};
}

bool IsNotExist(const Error& e) { return e.Code() == std::errc::no_such_file_or_directory; }

}  // namespace quillfen
