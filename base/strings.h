// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Trims white space as Unicode defines it (ASCII blanks, tab, line feed,
// carriage return, vertical tab, form feed, and the Unicode space characters
// such as U+0085, U+00A0, U+2000..U+200A, U+2028, U+2029, U+3000) from both ends.
std::string_view TrimSpace(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// ASCII-only lower-casing and case-insensitive comparison.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A system's description as the error texts carry it: the first letter in
// lower case ("No such file" becomes "no such file") unless it opens an
// abbreviation ("I/O error" keeps its capitals).
std::string LowerInitial(std::string_view s);

}  // namespace base
