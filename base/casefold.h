// Comparison of texts in any letter case, by Unicode simple case folding.
#pragma once

#include <string_view>

namespace base {

// Whether a and b, read as UTF-8, are equal once every code point is replaced
// by its simple case folding (one code point for one, so "K", "k" and the
// Kelvin sign U+212A are one letter, while "ß" never equals "ss"). A byte
// that is not part of well-formed UTF-8 equals only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
