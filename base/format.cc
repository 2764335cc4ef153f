/*
 * Renders the verbs of Format and the double-quoted form used by %q. FormatArgs walks the format
 * once, taking the already rendered FormatArg texts in order; only %q changes a text, by passing
 * it through Quote, which decodes one UTF-8 sequence at a time with DecodeRune and escapes what
 * IsPrint rejects.
 */
#include "base/format.h"

#include <cstdio>

namespace base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  // The lead byte fixes the length and the smallest code point that length may carry; e.g. C3 A9
  // gives n=2, cp=3, then (3<<6)|0x29 = 0xE9, which is not below 0x80, so it is accepted.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  size_t n;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates return 0: C1 81 builds 0x41, below the
  // minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *r = cp;
  return n;
}

// Printable as a quoting routine understands it, approximated: control
// characters, the C1 block, surrogates and the Unicode separators/format
// characters that render invisibly are not printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string* out, const char* prefix, unsigned long v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lx", digits, v);
  *out += prefix;
  *out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    // An invalid sequence consumes one byte only, so decoding resumes at the next byte and a
    // cut-short sequence becomes one \x escape per byte.
    if (n == 0) {
      AppendHex(&out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          AppendHex(&out, "\\x", r, 2);
        } else if (r < 0x10000) {
          AppendHex(&out, "\\u", r, 4);
        } else {
          AppendHex(&out, "\\U", r, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ListString(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatArgs(std::string_view fmt, const FormatArg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 32 * n);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb past the last argument prints as %! plus the verb plus (MISSING); arguments left over
    // when the format ends are ignored, and a lone % at the very end is copied as it stands.
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    // Every verb but q inserts the text fixed when the FormatArg was built, so the verb letter is
    // not checked against the argument's type.
    out += verb == 'q' ? Quote(a.text()) : a.text();
  }
  return out;
}

}  // namespace base
