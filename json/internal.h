// Pieces the writer, the reader and the record decoder share: the layout of
// an object's members, the UTF-8 rules (which bytes make a valid sequence and
// how a code point is written) and the number forms. For json/ only; callers
// use json/json.h.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/json.h"

namespace json::internal {

using ObjectT = Value::object_t;
using ArrayT = Value::array_t;

inline constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence of two to four bytes at p, or 0 when the
// byte at p does not start one (a stray continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF or a truncated sequence). Invalid
// input is replaced one byte at a time: each byte that is not part of a valid
// sequence becomes one U+FFFD.
inline size_t Utf8Len(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) ? 4
                                                                                           : 0;
  }
  return 0;
}

inline void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (r >> 12)),
                       static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (r >> 18)),
                       static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <typename I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  const char* last = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(last - buf));
}

// Removes the leading zeros of the exponent of a text made by to_chars in
// scientific form ("1e-07" -> "1e-7", "1e+21" stays), keeping one digit.
char* TrimExponent(char* first, char* last);

// Appends a finite double: the shortest digits that read back to the same
// value, in plain decimal form (padded with zeros, never more digits than
// needed), or in exponent form below 1e-6 and from 1e21.
void AppendFloat(std::string& out, double v);

}  // namespace json::internal
