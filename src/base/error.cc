/*
 * Builds and searches a chain of shared, constant nodes: New starts one, Wrap links a node in
 * front, and Is and Code walk from newest to oldest.
 */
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
  // OS texts read as the rest of a message: "open x: no such file or directory".
  std::string text = code.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return New(context + ": " + text, code);
}

// Compares node addresses, not text: two New calls with the same message do not match.
bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

// A node made by Wrap has no code, so the search passes on to its cause.
std::error_code Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n->code) return n->code;
  return {};
}

bool IsNotExist(const Error& e) { return e.Code() == std::errc::no_such_file_or_directory; }

}  // namespace quillfen
