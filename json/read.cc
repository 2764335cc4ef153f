// The reader: its own parser, without recursion, for exactly one value.
// Invalid UTF-8 and lone surrogate escapes become U+FFFD, the last of a
// duplicated key wins, numbers keep integer or float form, and the raw texts
// of an object's members can be taken as they stood in the input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/internal.h"
#include "json/json.h"

namespace json {

using internal::AppendUtf8;
using internal::ArrayT;
using internal::IsSpace;
using internal::kHex;
using internal::ObjectT;
using internal::Utf8Len;

namespace {

// Objects and arrays nested deeper than this are refused; the reader and the
// writer both work without recursion, so the limit is about memory, not stack.
constexpr size_t kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.Run<true>(&v)) return base::Error(r.error());
  if (!r.range_error().empty()) return base::Error(r.range_error());
  return v;
}

base::Result<std::vector<RawMember>> ParseRawMembers(std::string_view text) {
  Reader r(text);
  if (!r.Run<false>(nullptr)) return base::Error(r.error());
  return r.RawMembers();
}

}  // namespace json
