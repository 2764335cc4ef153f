// The bearer token: the one shared secret callers prove themselves with.
//
// A Validator holds the expected token and checks presented tokens against it
// in constant time; it is built once at start-up and shared by every request
// thread. TokenID and TokenFingerprint give a presented token an identity
// that is safe to record (never the token itself).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

class Validator {
 public:
  // Prefer the NewValidatorFrom* builders, which trim and refuse a blank token.
  explicit Validator(std::string expected) : expected_(std::move(expected)) {}

  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Whether token, trimmed of white space, equals the expected token. An
  // absent validator, a blank token and an empty expected token admit
  // nothing. Safe from any number of threads.
  static bool Valid(const Validator* v, std::string_view token);

 private:
  // Guards expected_, which is set at construction and never changed.
  mutable std::shared_mutex mu_;
  std::string expected_;
};

// A validator expecting token trimmed of white space; a blank token fails
// with "auth: empty token".
base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token);

// A validator expecting the first non-blank line of the file, trimmed. A
// file that cannot be read fails with the read error unchanged; one holding
// only white space fails with "auth: empty token".
base::Result<std::shared_ptr<Validator>> NewValidatorFromFile(const std::string& path);

// From the token file when its path is not blank (the token is then
// ignored), else from the token.
base::Result<std::shared_ptr<Validator>> NewValidatorFromConfig(std::string_view token,
                                                                const std::string& token_file);

// The id of a structured token ("quarvel_<id>.<secret>" or "zqv_<id>.<secret>")
// in an "Authorization" header value: the prefix and the id, or empty text.
// A leading "Bearer " (exactly so) is removed before trimming.
std::string TokenID(std::string_view header);

// The first 12 lower-case hex digits of the SHA-256 of the token in an
// "Authorization" header value (leading "Bearer " removed as for TokenID,
// then trimmed); empty text when nothing is left.
std::string TokenFingerprint(std::string_view header);

}  // namespace auth
