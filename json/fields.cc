// Decoding into records: member lookup by name (exact or ignoring ASCII
// letter case, the last match winning) and the typed reads of one field, with
// the decoder's type errors.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "json/internal.h"
#include "json/json.h"

namespace json {

using internal::AppendFloat;
using internal::AppendInt;
using internal::ArrayT;
using internal::ObjectT;
using internal::TrimExponent;

namespace {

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

const Value* Field(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_ref<const ObjectT&>();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (base::EqualFoldASCII(it->first, name)) return &it->second;
  }
  return nullptr;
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

}  // namespace json
