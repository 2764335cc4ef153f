#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/strings.h"

namespace json {
namespace {

using ObjectT = Value::object_t;
using ArrayT = Value::array_t;

// The i-th member of an object, in order.
inline const ObjectT::value_type& MemberAt(const ObjectT& o, size_t i) {
  return static_cast<const ObjectT::Container&>(o)[i];
}

constexpr char kHex[] = "0123456789abcdef";

// Objects and arrays nested deeper than this are refused; the reader and the
// writer both work without recursion, so the limit is about memory, not stack.
constexpr size_t kMaxDepth = 10000;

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---------------------------------------------------------------- writer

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

// Removes the leading zeros of the exponent of a text made by to_chars in
// scientific form ("1e-07" -> "1e-7", "1e+21" stays), keeping one digit.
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

// Appends a finite double: the shortest digits that read back to the same
// value, in plain decimal form (padded with zeros, never more digits than
// needed), or in exponent form below 1e-6 and from 1e21.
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

template <typename I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  const char* last = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(last - buf));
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

// ---------------------------------------------------------------- reader

// A byte as the reader's messages show it: like a character literal, with
// the byte taken as the code point of the same number.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        AppendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// Bytes the reader takes unchanged inside a string.
struct ReaderTable {
  bool plain[256] = {};
  constexpr ReaderTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
  }
};
constexpr ReaderTable kReader;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller checked there are four bytes), or -1.
inline int32_t Hex4(const unsigned char* p) {
  int32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    r = (r << 4) | h;
  }
  return r;
}

// When a literal with a fraction or an exponent is out of the range of a
// double, tells overflow (true) from underflow (false) by the position of its
// first significant digit.
bool Overflows(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  int64_t mag = 0;
  bool seen = false;
  for (; i < lit.size() && IsDigit(lit[i]); ++i) {
    if (lit[i] != '0') seen = true;
    if (seen && mag < 100000) ++mag;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && IsDigit(lit[i]); ++i) {
      if (seen) continue;
      if (lit[i] != '0') {
        seen = true;
      } else if (mag > -100000) {
        --mag;
      }
    }
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return mag + exp > 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {
    frames_.reserve(8);
  }

  // Reads exactly one value with optional white space around it. With kBuild
  // false the text is only checked.
  template <bool kBuild>
  bool Run(Value* result);

  // The raw members of an object text checked by Run<false>, which notes
  // where the keys and values of the outermost object lie.
  base::Result<std::vector<RawMember>> RawMembers();

  const std::string& error() const { return error_; }
  const std::string& range_error() const { return range_error_; }

 private:
  struct Frame {
    bool object;
    size_t values;  // index of its first element in values_
    size_t keys;    // index of its first key in keys_
  };

  bool Fail(unsigned char c, const char* context) {
    error_ = "invalid character ";
    error_ += QuoteChar(c);
    error_ += ' ';
    error_ += context;
    return false;
  }
  bool Eof() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  template <bool kBuild>
  bool String(std::string* out);
  template <bool kBuild>
  bool Key();
  template <bool kBuild>
  bool Number();
  template <bool kBuild>
  bool Literal(std::string_view word, const char* context);
  void CloseArray();
  void CloseObject();
  // True when the value being read is a member of the outermost object.
  bool AtTopMember() const { return frames_.size() == 1 && frames_[0].object; }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string error_;
  std::string range_error_;  // a number out of range: reported when the text is otherwise valid
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string_view, size_t> last_;  // scratch for CloseObject
  struct Span {
    const unsigned char* key;    // opening quote of the key
    const unsigned char* value;  // first byte of the value
    const unsigned char* end;    // just past the value
  };
  std::vector<Span> spans_;  // members of the outermost object (Run<false>)
};

// p_ is at the opening quote. Appends the decoded text to out when building.
template <bool kBuild>
bool Reader::String(std::string* out) {
  ++p_;
  const unsigned char* run = p_;
  auto flush = [&] {
    if constexpr (kBuild) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
  };
  for (;;) {
    while (p_ < end_ && kReader.plain[*p_]) ++p_;
    if (p_ >= end_) return Eof();
    const unsigned char c = *p_;
    if (c == '"') {
      flush();
      ++p_;
      return true;
    }
    if (c < 0x20) return Fail(c, "in string literal");
    if (c >= 0x80) {
      const size_t n = Utf8Len(p_, end_);
      if (n != 0) {
        p_ += n;
        continue;
      }
      flush();
      if constexpr (kBuild) out->append(kReplacement);
      ++p_;
      run = p_;
      continue;
    }
    // A backslash.
    flush();
    ++p_;
    if (p_ >= end_) return Eof();
    char simple = 0;
    switch (*p_) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return Fail(*p_, "in string escape code");
    }
    if (simple != 0) {
      if constexpr (kBuild) out->push_back(simple);
      ++p_;
      run = p_;
      continue;
    }
    ++p_;  // past 'u'
    int32_t r = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ >= end_) return Eof();
      const int h = HexValue(*p_);
      if (h < 0) return Fail(*p_, "in \\u hexadecimal character escape");
      r = (r << 4) | h;
    }
    if (r >= 0xD800 && r < 0xE000) {
      // Only a high surrogate followed by an escaped low one makes a
      // character; anything else is replaced and what follows read as usual.
      int32_t lo = -1;
      if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') lo = Hex4(p_ + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        p_ += 6;
      } else {
        r = 0xFFFD;
      }
    }
    if constexpr (kBuild) AppendUtf8(*out, static_cast<uint32_t>(r));
    run = p_;
  }
}

// p_ is at the first byte of an object key (after "{" or ","), white space
// skipped. Reads the key and the colon.
template <bool kBuild>
bool Reader::Key() {
  if (*p_ != '"') return Fail(*p_, "looking for beginning of object key string");
  if constexpr (!kBuild) {
    if (AtTopMember()) spans_.push_back({p_, nullptr, nullptr});
  }
  if constexpr (kBuild) {
    keys_.emplace_back();
    if (!String<true>(&keys_.back())) return false;
  } else {
    if (!String<false>(nullptr)) return false;
  }
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != ':') return Fail(*p_, "after object key");
  ++p_;
  return true;
}

template <bool kBuild>
bool Reader::Literal(std::string_view word, const char* context) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (p_ + i >= end_) return Eof();
    if (p_[i] != static_cast<unsigned char>(word[i])) {
      std::string ctx = context;
      ctx += " (expecting ";
      ctx += QuoteChar(static_cast<unsigned char>(word[i]));
      ctx += ')';
      return Fail(p_[i], ctx.c_str());
    }
  }
  p_ += word.size();
  return true;
}

template <bool kBuild>
bool Reader::Number() {
  const unsigned char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
    if (p_ >= end_) return Eof();
    if (!IsDigit(*p_)) return Fail(*p_, "in numeric literal");
  }
  uint64_t mag = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
  } else {
    for (; p_ < end_ && IsDigit(*p_); ++p_) {
      const unsigned d = *p_ - '0';
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        mag = mag * 10 + d;
      }
    }
  }
  bool integer = true;
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ >= end_) return Eof();
    if (!IsDigit(*p_)) return Fail(*p_, "after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return Eof();
    if (!IsDigit(*p_)) return Fail(*p_, "in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if constexpr (kBuild) {
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (integer && !overflow) {
      if (!neg) {
        if (mag <= kInt64Max) {
          values_.emplace_back(static_cast<int64_t>(mag));
        } else {
          values_.emplace_back(mag);
        }
        return true;
      }
      if (mag == 0) {
        // "-0" is read as the float it stands for: an integer has no
        // negative zero, and the writer gives a float -0 back as "-0", which
        // must read as the same value (a stored record is verified by
        // encoding again what was read from it).
        values_.emplace_back(-0.0);
        return true;
      }
      if (mag <= kInt64Max + 1) {
        values_.emplace_back(mag == kInt64Max + 1 ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(mag));
        return true;
      }
    }
    const auto* first = reinterpret_cast<const char*>(start);
    const auto* last = reinterpret_cast<const char*>(p_);
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      const std::string_view lit(first, static_cast<size_t>(last - first));
      if (Overflows(lit)) {
        if (range_error_.empty()) {
          range_error_ = "json: cannot unmarshal number ";
          range_error_.append(lit);
          range_error_ += " into value of type float64";
        }
        d = 0;
      } else {
        d = neg ? -0.0 : 0.0;
      }
    }
    values_.emplace_back(d);
  } else {
    (void)neg;
    (void)start;
  }
  return true;
}

void Reader::CloseArray() {
  const size_t first = frames_.back().values;
  frames_.pop_back();
  Value arr = Value::array();
  auto& a = arr.get_ref<ArrayT&>();
  a.reserve(values_.size() - first);
  for (size_t i = first; i < values_.size(); ++i) a.push_back(std::move(values_[i]));
  values_.resize(first);
  values_.push_back(std::move(arr));
}

void Reader::CloseObject() {
  const size_t vfirst = frames_.back().values;
  const size_t kfirst = frames_.back().keys;
  frames_.pop_back();
  const size_t n = values_.size() - vfirst;
  // A key given twice keeps its last value, at the later position.
  std::vector<bool> keep(n, true);
  size_t kept = n;
  if (n <= 16) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (keys_[kfirst + i] == keys_[kfirst + j]) {
          keep[i] = false;
          --kept;
          break;
        }
      }
    }
  } else {
    last_.clear();
    for (size_t i = 0; i < n; ++i) last_[keys_[kfirst + i]] = i;
    for (size_t i = 0; i < n; ++i) {
      if (last_[keys_[kfirst + i]] != i) {
        keep[i] = false;
        --kept;
      }
    }
    last_.clear();
  }
  Value obj = Value::object();
  auto& o = obj.get_ref<ObjectT&>();
  o.reserve(kept);
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) o.emplace_back(std::move(keys_[kfirst + i]), std::move(values_[vfirst + i]));
  }
  keys_.resize(kfirst);
  values_.resize(vfirst);
  values_.push_back(std::move(obj));
}

template <bool kBuild>
bool Reader::Run(Value* result) {
  if constexpr (kBuild) {
    values_.reserve(16);
    keys_.reserve(16);
  }
  for (;;) {
    // The start of a value.
    SkipSpace();
    if (p_ >= end_) return Eof();
    if constexpr (!kBuild) {
      if (AtTopMember()) spans_.back().value = p_;
    }
    const unsigned char c = *p_;
    switch (c) {
      case '{':
      case '[': {
        if (frames_.size() >= kMaxDepth) return Fail(c, "exceeded max depth");
        const bool object = c == '{';
        ++p_;
        SkipSpace();
        if (p_ >= end_) return Eof();
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          if constexpr (kBuild) values_.push_back(object ? Value::object() : Value::array());
          break;
        }
        frames_.push_back({object, values_.size(), keys_.size()});
        if (object && !Key<kBuild>()) return false;
        continue;
      }
      case '"':
        if constexpr (kBuild) {
          values_.emplace_back(std::string());
          if (!String<true>(&values_.back().get_ref<std::string&>())) return false;
        } else {
          if (!String<false>(nullptr)) return false;
        }
        break;
      case 't':
        if (!Literal<kBuild>("true", "in literal true")) return false;
        if constexpr (kBuild) values_.emplace_back(true);
        break;
      case 'f':
        if (!Literal<kBuild>("false", "in literal false")) return false;
        if constexpr (kBuild) values_.emplace_back(false);
        break;
      case 'n':
        if (!Literal<kBuild>("null", "in literal null")) return false;
        if constexpr (kBuild) values_.emplace_back(nullptr);
        break;
      default:
        if (c != '-' && !IsDigit(c)) return Fail(c, "looking for beginning of value");
        if (!Number<kBuild>()) return false;
    }
    // A value is complete: close the containers it completes, up to the next
    // value to read.
    for (;;) {
      if constexpr (!kBuild) {
        if (AtTopMember()) spans_.back().end = p_;
      }
      SkipSpace();
      if (frames_.empty()) {
        if (p_ < end_) return Fail(*p_, "after top-level value");
        if constexpr (kBuild) *result = std::move(values_.back());
        return true;
      }
      if (p_ >= end_) return Eof();
      const unsigned char d = *p_;
      if (frames_.back().object) {
        if (d == ',') {
          ++p_;
          SkipSpace();
          if (p_ >= end_) return Eof();
          if (!Key<kBuild>()) return false;
          break;
        }
        if (d != '}') return Fail(d, "after object key:value pair");
        ++p_;
        if constexpr (kBuild) {
          CloseObject();
        } else {
          frames_.pop_back();
        }
      } else {
        if (d == ',') {
          ++p_;
          break;
        }
        if (d != ']') return Fail(d, "after array element");
        ++p_;
        if constexpr (kBuild) {
          CloseArray();
        } else {
          frames_.pop_back();
        }
      }
    }
  }
}

base::Result<std::vector<RawMember>> Reader::RawMembers() {
  std::vector<RawMember> members;
  p_ = begin_;
  SkipSpace();
  switch (*p_) {
    case '{': break;
    case 'n': return members;
    case '"': return base::Error("json: cannot unmarshal string into object");
    case '[': return base::Error("json: cannot unmarshal array into object");
    case 't':
    case 'f': return base::Error("json: cannot unmarshal bool into object");
    default: return base::Error("json: cannot unmarshal number into object");
  }
  members.resize(spans_.size());
  for (size_t i = 0; i < spans_.size(); ++i) {
    p_ = spans_[i].key;
    String<true>(&members[i].key);
    members[i].raw.assign(reinterpret_cast<const char*>(spans_[i].value),
                          static_cast<size_t>(spans_[i].end - spans_[i].value));
  }
  return members;
}

// ----------------------------------------------------- decoding into records

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

// "number" and the number as an integer field's error shows it. A float that
// holds an integral value is shown in exponent form ("1e3") so the message
// does not suggest a plain integer was refused.
std::string NumberWhat(const Value& v) {
  std::string s = "number ";
  switch (v.type()) {
    case Value::value_t::number_integer: AppendInt(s, v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: AppendInt(s, v.get<uint64_t>()); break;
    default: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        s += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      } else if (d == std::trunc(d)) {
        char buf[64];
        char* last = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
        last = TrimExponent(buf, last);
        // "1e+03" -> "1e3"
        std::string t(buf, static_cast<size_t>(last - buf));
        const size_t plus = t.find("e+");
        if (plus != std::string::npos) t.erase(plus + 1, 1);
        s += t;
      } else {
        AppendFloat(s, d);
      }
    }
  }
  return s;
}

base::Status TypeError(std::string_view what, std::string_view name, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m.append(what);
  m += " into field ";
  m.append(name);
  m += " of type ";
  m.append(type);
  return base::Error(std::move(m));
}

// An integral value of a JSON number that fits [lo, hi]; false for a
// fraction, an exponent form or a value out of range. A negative zero is 0:
// "-0" reads as a float, and an integer field took it before it did.
bool IntegerIn(const Value& v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>()) &&
      lo <= 0 && hi >= 0) {
    *out = 0;
    return true;
  }
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return false;
    *out = i;
    return true;
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// Reads one string element or field value; null leaves out unchanged.
base::Status ReadString(const Value& v, std::string_view name, std::string& out) {
  if (v.is_null()) return base::Status::OK();
  if (!v.is_string()) return TypeError(KindName(v), name, "string");
  out = v.get_ref<const std::string&>();
  return base::Status::OK();
}

}  // namespace

// ---------------------------------------------------------------- writer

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

// ---------------------------------------------------------------- reader

base::Result<Value> Parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.Run<true>(&v)) return base::Error(r.error());
  if (!r.range_error().empty()) return base::Error(r.range_error());
  return v;
}

const Value* Field(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_ref<const ObjectT&>();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (base::EqualFoldASCII(it->first, name)) return &it->second;
  }
  return nullptr;
}

base::Result<std::vector<RawMember>> ParseRawMembers(std::string_view text) {
  Reader r(text);
  if (!r.Run<false>(nullptr)) return base::Error(r.error());
  return r.RawMembers();
}

std::optional<std::string_view> RawField(const std::vector<RawMember>& members,
                                         std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (base::EqualFoldASCII(it->key, name)) return std::string_view(it->raw);
  }
  return std::nullopt;
}

base::Status ReadField(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = Field(obj, name);
  if (v == nullptr) return base::Status::OK();
  return ReadString(*v, name, out);
}

base::Status ReadField(const Value& obj, std::string_view name, int64_t& out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (!v->is_number()) return TypeError(KindName(*v), name, "int64");
  int64_t i;
  if (!IntegerIn(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                 &i)) {
    return TypeError(NumberWhat(*v), name, "int64");
  }
  out = i;
  return base::Status::OK();
}

base::Status ReadField(const Value& obj, std::string_view name, int& out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (!v->is_number()) return TypeError(KindName(*v), name, "int");
  int64_t i;
  if (!IntegerIn(*v, INT_MIN, INT_MAX, &i)) return TypeError(NumberWhat(*v), name, "int");
  out = static_cast<int>(i);
  return base::Status::OK();
}

base::Status ReadField(const Value& obj, std::string_view name, bool& out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (!v->is_boolean()) return TypeError(KindName(*v), name, "bool");
  out = v->get<bool>();
  return base::Status::OK();
}

base::Status ReadField(const Value& obj, std::string_view name, double& out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (!v->is_number()) return TypeError(KindName(*v), name, "float64");
  out = v->get<double>();
  return base::Status::OK();
}

base::Status ReadField(const Value& obj, std::string_view name,
                       std::optional<std::vector<std::string>>& out) {
  const Value* v = Field(obj, name);
  if (v == nullptr) return base::Status::OK();
  if (v->is_null()) {
    out.reset();
    return base::Status::OK();
  }
  if (!v->is_array()) return TypeError(KindName(*v), name, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : v->get_ref<const ArrayT&>()) {
    items.emplace_back();  // a null element stays empty
    if (auto st = ReadString(e, name, items.back()); !st.ok()) return st;
  }
  out = std::move(items);
  return base::Status::OK();
}

// Like a classic decoder, an existing map is added to rather than replaced.
base::Status ReadField(const Value& obj, std::string_view name,
                       std::optional<std::map<std::string, std::string>>& out) {
  const Value* v = Field(obj, name);
  if (v == nullptr) return base::Status::OK();
  if (v->is_null()) {
    out.reset();
    return base::Status::OK();
  }
  if (!v->is_object()) return TypeError(KindName(*v), name, "map[string]string");
  std::map<std::string, std::string> m = out.value_or(std::map<std::string, std::string>{});
  for (const auto& [k, e] : v->get_ref<const ObjectT&>()) {
    std::string s;  // a null element stays empty
    if (auto st = ReadString(e, name, s); !st.ok()) return st;
    m[k] = std::move(s);
  }
  out = std::move(m);
  return base::Status::OK();
}

base::Status ExpectObject(const Value& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return base::Status::OK();
  std::string m = "json: cannot unmarshal ";
  m += KindName(v);
  m += " into ";
  m.append(record);
  return base::Error(std::move(m));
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
