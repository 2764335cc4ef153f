/*
 * Builds the shared token validator from text, a file or configuration, checks presented tokens
 * against it, and derives loggable identities from Authorization header values. Every builder ends
 * in NewValidatorFromString, so a built validator's expected token is trimmed and non-blank. Valid
 * trims the presented token and compares it in constant time under a shared lock. TokenID and
 * TokenFingerprint both start from BareToken.
 */
#include "auth/auth.h"

#include <mutex>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace auth {

bool Validator::Valid(const Validator* v, std::string_view token) {
  if (v == nullptr) return false;
  const std::string_view presented = base::TrimSpace(token);
  if (presented.empty()) return false;
  std::shared_lock lock(v->mu_);
  // This branch is reached only through the public constructor. An empty expected token then
  // matches nothing, not even an empty presented token, which was already refused above.
  if (v->expected_.empty()) return false;
  // The comparison time does not depend on where the first differing byte lies.
  return crypto::ConstantTimeEqual(presented, v->expected_);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token) {
  const std::string_view t = base::TrimSpace(token);
  if (t.empty()) return base::Error("auth: empty token");
  return std::make_shared<Validator>(std::string(t));
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromFile(const std::string& path) {
  auto content = base::ReadFile(path);
  // A read error is passed through unchanged, with no "auth:" prefix.
  if (!content.ok()) return content.error();
  // Trimming first drops leading blank lines; the second trim drops the
  // carriage return of a CRLF line end.
  std::string_view text = base::TrimSpace(*content);
  // find gives npos when no line feed is left, and substr(0, npos) keeps the whole rest. For
  // example, " \n tok \r\nx" becomes "tok".
  text = base::TrimSpace(text.substr(0, text.find('\n')));
  return NewValidatorFromString(text);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromConfig(std::string_view token,
                                                                const std::string& token_file) {
  // Only the check trims the path; the path is opened exactly as given.
  if (!base::TrimSpace(token_file).empty()) return NewValidatorFromFile(token_file);
  return NewValidatorFromString(token);
}

namespace {

// The header value without an exact leading "Bearer ", trimmed.
std::string_view BareToken(std::string_view header) {
  // The 7 is the length of "Bearer ". The match is case-sensitive and comes before trimming, so
  // leading blanks keep the word.
  if (base::HasPrefix(header, "Bearer ")) header.remove_prefix(7);
  return base::TrimSpace(header);
}

}  // namespace

std::string TokenID(std::string_view header) {
  const std::string_view token = BareToken(header);
  for (std::string_view prefix : {std::string_view("quarvel_"), std::string_view("zqv_")}) {
    if (!base::HasPrefix(token, prefix)) continue;
    const std::string_view rest = token.substr(prefix.size());
    const size_t dot = rest.find('.');
    // A missing dot or an empty id gives "", as in "quarvel_.x". The id ends at the first dot, so
    // "zqv_k1.s.more.dots" gives "zqv_k1".
    if (dot == std::string_view::npos || dot == 0) return "";
    return std::string(prefix) + std::string(rest.substr(0, dot));
  }
  return "";
}

std::string TokenFingerprint(std::string_view header) {
  const std::string_view token = BareToken(header);
  if (token.empty()) return "";
  // The fingerprint is the first 12 hex digits of the digest of the bare token, not of the whole
  // header.
  return crypto::Hex(crypto::Sha256(token)).substr(0, 12);
}

}  // namespace auth
