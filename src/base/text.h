// Text helpers shared by every package: the quoted and list forms used in
// messages, and small string utilities. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

// Quote writes s in double quotes with backslash escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// ListText prints a list as its elements separated by single blanks inside
// square brackets: "[a b]", "[]" when empty.
std::string ListText(const std::vector<std::string>& items);

std::string_view TrimSpace(std::string_view s);  // ASCII white space, both ends
std::string ToLowerASCII(std::string_view s);
// EqualFoldASCII compares ignoring the case of ASCII letters only.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace quillfen
