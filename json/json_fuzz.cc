// Fuzz target for the JSON reader: whatever the bytes, the reader answers
// without crashing; a text it accepts writes back to a text that reads as the
// same value (the sign of a zero included) and writes again to the very same
// text, its compacted form reads the same, and the raw member reader agrees
// with it on object texts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "json_fuzz: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// Equal values, numbers compared as the 64-bit floats they stand for and a
// negative zero told from a positive one; an integer and a float of the same
// value are the same (the writer gives 1.0 back as "1").
bool Same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    auto i = a.items().begin();
    auto j = b.items().begin();
    for (; i != a.items().end(); ++i, ++j) {
      if (i.key() != j.key() || !Same(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::Parse(text);
  auto members = json::ParseRawMembers(text);
  if (!parsed.ok()) {
    // Only a number out of range is refused by the one and not the other.
    const bool range = parsed.error().message().rfind("json: cannot unmarshal number", 0) == 0;
    Check(range || !members.ok(), "raw members accepted a text the reader refused", text);
    if (!range && !members.ok()) {
      Check(members.error().message() == parsed.error().message(),
            "raw members and reader disagree on the error", text);
    }
    return 0;
  }
  const json::Value& v = *parsed;

  auto encoded = json::Encode(v);
  Check(encoded.ok(), "a parsed value cannot be encoded", text);
  const std::string written = json::Write(v);
  Check(*encoded == written, "Encode and Write differ", text);
  auto again = json::Parse(written);
  Check(again.ok(), "written text does not parse", text);
  Check(Same(*again, v), "written text parses to a different value", text);
  Check(json::Write(*again) == written, "written text writes back differently", text);

  auto compact = json::Parse(json::CompactRaw(text));
  Check(compact.ok() && Same(*compact, v), "compacted text parses differently", text);

  if (v.is_object() || v.is_null()) {
    Check(members.ok(), "raw members refused an object text", text);
    json::Value rebuilt = json::Object();
    for (const auto& m : *members) {
      auto mv = json::Parse(m.raw);
      Check(mv.ok(), "a raw member value does not parse", text);
      rebuilt.erase(m.key);  // a repeated key: the last one wins, at the later position
      rebuilt[m.key] = std::move(*mv);
    }
    if (v.is_null()) {
      Check(members->empty(), "null text gave members", text);
    } else {
      Check(Same(rebuilt, v), "raw members disagree with the reader", text);
      for (const auto& m : *members) {
        const json::Value* f = json::Field(v, m.key);
        auto raw = json::RawField(*members, m.key);
        Check(f != nullptr && raw.has_value(), "a member cannot be found", text);
        Check(Same(*json::Parse(*raw), *f), "Field and RawField disagree", text);
      }
    }
  } else {
    Check(!members.ok(), "raw members accepted a text that is not an object", text);
  }
  return 0;
}
