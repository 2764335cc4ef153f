#include "mcp/origin.h"

#include <string>
#include <utility>

#include "base/casefold.h"
#include "base/strings.h"
#include "base/url.h"

namespace mcp {

OriginPolicy::OriginPolicy(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}

bool OriginPolicy::Allows(const httpserv::Request& r) const {
  std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  for (const auto& allowed : allowed_) {
    if (allowed == "*") return true;
    if (base::EqualFold(allowed, origin)) return true;
  }
  // Only a URI that parses names a host here; what a lenient reader would
  // take for the host of a malformed Origin does not count.
  auto parsed = base::URIReferenceHost(origin);
  if (!parsed) return false;
  const std::string host = base::ToLowerASCII(*parsed);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace mcp
