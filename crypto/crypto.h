// Hashes, MACs, encodings and randomness over OpenSSL.
//
// RandomBytes never returns unfilled bytes: should the system's random source
// fail, the process ends, so no id or key is ever made from garbage.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string Hex(std::string_view bytes);  // lower case
inline std::string Hex(const Digest& d) {
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
std::string Base64URL(std::string_view bytes);  // RFC 4648 section 5, no padding

void RandomBytes(void* out, size_t n);
std::string RandomString(size_t n);

}  // namespace crypto
