// JSON with the classic rules, for the whole program.
//
// The value type is nlohmann's ordered_json: objects keep the order in which
// members were inserted, so a record's JSON form is built field by field in
// declaration order, and a map is built by inserting its keys in ascending
// byte order (std::map already iterates that way; SortedKeys sorts a whole
// tree, for values that are maps all the way down such as input schemas).
//
// Writer: compact; "<", ">", "&", U+2028 and U+2029 written as \u003c,
// \u003e, \u0026, \u2028, \u2029; control characters escaped; invalid UTF-8
// written as \ufffd; floats in shortest round-trip form with an exponent only
// below 1e-6 or from 1e21 ("1e-7", "1e+21", "100", "-0"); NaN and infinities
// cannot be encoded.
//
// Reader: exactly one value with optional white space around it; invalid
// UTF-8 and lone surrogate escapes become U+FFFD; when a key appears twice the
// last one wins (and takes the later position). Integers that fit 64 bits are
// read as integers, other numbers as floats; "-0", "-0.0" and a negative
// number too small for a float are the float -0, so that every value read
// writes back to a text that reads as the same value. Member lookup by name is
// case-insensitive, with the last matching member winning, which is how
// records are decoded. Raw member texts are kept for values the program
// passes on unread (JSON-RPC ids, parameters, tool arguments).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace json {

using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------- writer

// The value as compact JSON text, without a trailing newline. Fails only for
// NaN or an infinity: "json: unsupported value: NaN" (or +Inf, -Inf).
base::Result<std::string> Encode(const Value& v);

// Encode for values known to hold no NaN or infinity (such a number is
// written as null).
std::string Write(const Value& v);

// A raw JSON text (valid JSON, as received) the way the writer embeds it:
// insignificant white space removed, "<", ">", "&", U+2028 and U+2029
// escaped, everything else byte for byte as given.
std::string CompactRaw(std::string_view raw);

// A copy with the members of every object, at every depth, in ascending byte
// order of their keys.
Value SortedKeys(const Value& v);

// A copy in which every string and key is valid UTF-8: each byte that is not
// part of a valid sequence becomes U+FFFD, as the reader would give it back.
// Used where a value must encode to the same text before and after a round
// trip through a file (hashed records).
Value WithValidUTF8(const Value& v);
std::string ValidUTF8(std::string_view s);

// Helpers for building records.
inline Value Object() { return Value::object(); }
inline Value Array() { return Value::array(); }
Value FromStrings(const std::vector<std::string>& items);  // always a list
// A list that may be absent: absent is null, present (even empty) is a list.
Value FromStrings(const std::optional<std::vector<std::string>>& items);
Value FromMap(const std::map<std::string, std::string>& m);  // keys sorted
Value FromMap(const std::optional<std::map<std::string, std::string>>& m);  // absent: null

// ---------------------------------------------------------------- reader

// Parses exactly one JSON value. Errors carry the reader's own messages, e.g.
// "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value".
base::Result<Value> Parse(std::string_view text);

// The last member of an object whose key equals name, compared exactly or
// else ignoring ASCII letter case; nullptr when there is none or obj is not
// an object.
const Value* Field(const Value& obj, std::string_view name);

// One member of an object with its value as raw text, exactly as it stood in
// the input (white space inside the value kept, invalid UTF-8 kept).
struct RawMember {
  std::string key;  // decoded key
  std::string raw;  // raw value text
};

// The members of a JSON object text, in input order, duplicates kept. A text
// that is "null" gives no members (as decoding null into a record changes
// nothing). Any other kind of value fails with
// "json: cannot unmarshal <kind> into object" (kind: string, number, bool,
// array); malformed text fails as Parse does.
base::Result<std::vector<RawMember>> ParseRawMembers(std::string_view text);

// The raw text of the last member whose key matches name as Field does;
// nullopt when absent.
std::optional<std::string_view> RawField(const std::vector<RawMember>& members,
                                         std::string_view name);

// --------------------------------------------------- decoding into records
//
// Each ReadField reads the member `name` of `obj` (matched as Field does)
// into `out`. An absent member, or a null one for texts, numbers and
// booleans, leaves `out` unchanged; a null list or map makes it absent.
// A member of the wrong JSON type fails with
//   "json: cannot unmarshal <what> into field <name> of type <type>"
// where <what> is "string", "number", "number 1.5", "bool", "array" or
// "object" and <type> is "string", "int64", "int", "bool", "float64",
// "[]string" or "map[string]string". A number with a fraction or exponent, or
// out of range, does not fit an integer; a negative zero, however written,
// reads as the integer 0. Elements of lists and maps are
// checked the same way.
base::Status ReadField(const Value& obj, std::string_view name, std::string& out);
base::Status ReadField(const Value& obj, std::string_view name, int64_t& out);
base::Status ReadField(const Value& obj, std::string_view name, int& out);
base::Status ReadField(const Value& obj, std::string_view name, bool& out);
base::Status ReadField(const Value& obj, std::string_view name, double& out);
base::Status ReadField(const Value& obj, std::string_view name,
                       std::optional<std::vector<std::string>>& out);
base::Status ReadField(const Value& obj, std::string_view name,
                       std::optional<std::map<std::string, std::string>>& out);

// Checks that a value to be decoded into a record is an object or null;
// otherwise "json: cannot unmarshal <kind> into <record>" (record: the
// caller's name for the target, e.g. "config.AgentConfig").
base::Status ExpectObject(const Value& v, std::string_view record);

}  // namespace json
