// The writer: values to compact JSON text with the classic escapes and
// shortest round-trip floats, raw texts compacted the same way, and the
// value copies and builders the writer's callers use (sorted keys, valid
// UTF-8, lists and maps).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/internal.h"
#include "json/json.h"

namespace json {
namespace internal {

char* TrimExponent(char* first, char* last) {
  char* e = static_cast<char*>(std::memchr(first, 'e', static_cast<size_t>(last - first)));
  if (e == nullptr) return last;
  char* digits = e + 1;
  if (digits < last && (*digits == '+' || *digits == '-')) ++digits;
  char* nz = digits;
  while (nz + 1 < last && *nz == '0') ++nz;
  if (nz != digits) {
    std::memmove(digits, nz, static_cast<size_t>(last - nz));
    last -= nz - digits;
  }
  return last;
}

void AppendFloat(std::string& out, double v) {
  char buf[64];
  char* last = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    last = TrimExponent(buf, last);
    out.append(buf, static_cast<size_t>(last - buf));
    return;
  }
  // buf holds "[-]d[.ddd]e(+|-)XX": lay the digits out around the point.
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  size_t nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;
  const bool neg_exp = *p == '-';
  int exp = 0;
  for (++p; p < last; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;
  if (exp < 0) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(int_digits - nd, '0');
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, nd - int_digits);
  }
}

}  // namespace internal

using internal::AppendFloat;
using internal::AppendInt;
using internal::AppendUtf8;
using internal::ArrayT;
using internal::IsSpace;
using internal::kHex;
using internal::ObjectT;
using internal::Utf8Len;

namespace {

// The i-th member of an object, in order.
inline const ObjectT::value_type& MemberAt(const ObjectT& o, size_t i) {
  return static_cast<const ObjectT::Container&>(o)[i];
}

// Bytes the writer copies unchanged inside a string: printable ASCII other
// than the quote, the backslash and the three HTML-sensitive characters.
struct WriterTable {
  bool plain[256] = {};
  constexpr WriterTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
    plain[static_cast<unsigned char>('<')] = false;
    plain[static_cast<unsigned char>('>')] = false;
    plain[static_cast<unsigned char>('&')] = false;
  }
};
constexpr WriterTable kWriter;

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  out.push_back('"');
  while (p < end) {
    const unsigned char c = *p;
    if (kWriter.plain[c]) {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        default: {
          const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(e, 6);
        }
      }
      ++p;
    } else {
      const size_t n = Utf8Len(p, end);
      if (n == 0) {
        out.append("\\ufffd", 6);
        ++p;
      } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
}

// Writes v into out without recursion. Returns the name of the first number
// that cannot be represented ("NaN", "+Inf", "-Inf"), written as null, or
// nullptr.
const char* WriteTo(std::string& out, const Value& root) {
  struct Frame {
    const Value* container;
    size_t next;
  };
  std::vector<Frame> stack;
  const char* unsupported = nullptr;
  const Value* cur = &root;
  for (;;) {
    switch (cur->type()) {
      case Value::value_t::object: {
        const auto& o = cur->get_ref<const ObjectT&>();
        if (o.empty()) {
          out.append("{}", 2);
          break;
        }
        out.push_back('{');
        AppendString(out, MemberAt(o, 0).first);
        out.push_back(':');
        stack.push_back({cur, 1});
        cur = &MemberAt(o, 0).second;
        continue;
      }
      case Value::value_t::array: {
        const auto& a = cur->get_ref<const ArrayT&>();
        if (a.empty()) {
          out.append("[]", 2);
          break;
        }
        out.push_back('[');
        stack.push_back({cur, 1});
        cur = &a[0];
        continue;
      }
      case Value::value_t::string:
        AppendString(out, cur->get_ref<const std::string&>());
        break;
      case Value::value_t::boolean:
        if (cur->get<bool>()) {
          out.append("true", 4);
        } else {
          out.append("false", 5);
        }
        break;
      case Value::value_t::number_integer:
        AppendInt(out, cur->get<int64_t>());
        break;
      case Value::value_t::number_unsigned:
        AppendInt(out, cur->get<uint64_t>());
        break;
      case Value::value_t::number_float: {
        const double d = cur->get<double>();
        if (std::isfinite(d)) {
          AppendFloat(out, d);
        } else {
          if (unsupported == nullptr) unsupported = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
          out.append("null", 4);
        }
        break;
      }
      default:  // null, and kinds this program never builds
        out.append("null", 4);
        break;
    }
    // A value is complete: move on to the next member or element, closing
    // containers that have none left.
    for (;;) {
      if (stack.empty()) return unsupported;
      Frame& f = stack.back();
      if (f.container->is_object()) {
        const auto& o = f.container->get_ref<const ObjectT&>();
        if (f.next < o.size()) {
          out.push_back(',');
          AppendString(out, MemberAt(o, f.next).first);
          out.push_back(':');
          cur = &MemberAt(o, f.next).second;
          ++f.next;
          break;
        }
        out.push_back('}');
      } else {
        const auto& a = f.container->get_ref<const ArrayT&>();
        if (f.next < a.size()) {
          out.push_back(',');
          cur = &a[f.next];
          ++f.next;
          break;
        }
        out.push_back(']');
      }
      stack.pop_back();
    }
  }
}

}  // namespace

base::Result<std::string> Encode(const Value& v) {
  std::string out;
  out.reserve(128);
  if (const char* bad = WriteTo(out, v)) {
    return base::Error(std::string("json: unsupported value: ") + bad);
  }
  return out;
}

std::string Write(const Value& v) {
  std::string out;
  out.reserve(128);
  WriteTo(out, v);
  return out;
}

std::string CompactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  bool in_string = false;
  while (p < end) {
    const unsigned char c = *p;
    if (!in_string) {
      if (!IsSpace(c)) out.push_back(static_cast<char>(c));
      if (c == '"') in_string = true;
      ++p;
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out.push_back('"');
        ++p;
        break;
      case '\\':
        out.push_back('\\');
        ++p;
        if (p < end) out.push_back(static_cast<char>(*p++));
        break;
      case '<': out.append("\\u003c", 6); ++p; break;
      case '>': out.append("\\u003e", 6); ++p; break;
      case '&': out.append("\\u0026", 6); ++p; break;
      case 0xE2:
        if (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
          out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          p += 3;
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(static_cast<char>(c));
        ++p;
    }
  }
  return out;
}

Value SortedKeys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    auto& a = out.get_ref<ArrayT&>();
    a.reserve(v.size());
    for (const auto& e : v.get_ref<const ArrayT&>()) a.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& src = v.get_ref<const ObjectT&>();
  std::vector<const ObjectT::value_type*> members;
  members.reserve(src.size());
  for (const auto& m : src) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  Value out = Value::object();
  auto& o = out.get_ref<ObjectT&>();
  o.reserve(members.size());
  for (const auto* m : members) o.emplace_back(m->first, SortedKeys(m->second));
  return out;
}

Value FromStrings(const std::vector<std::string>& items) {
  Value out = Value::array();
  auto& a = out.get_ref<ArrayT&>();
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return out;
}

Value FromStrings(const std::optional<std::vector<std::string>>& items) {
  if (!items) return Value();
  return FromStrings(*items);
}

Value FromMap(const std::map<std::string, std::string>& m) {
  Value out = Value::object();
  auto& o = out.get_ref<ObjectT&>();
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace_back(k, Value(v));
  return out;
}

Value FromMap(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return Value();
  return FromMap(*m);
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    const size_t n = Utf8Len(p, end);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

Value WithValidUTF8(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return ValidUTF8(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      Value out = Value::array();
      for (const auto& e : v) out.push_back(WithValidUTF8(e));
      return out;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      for (const auto& [k, e] : v.items()) out[ValidUTF8(k)] = WithValidUTF8(e);
      return out;
    }
    default:
      return v;
  }
}

}  // namespace json
