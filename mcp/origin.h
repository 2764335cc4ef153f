// Which browser origins may call the server: the configured ones (or "*"),
// and any origin whose host is a loopback name or address. A request without
// an Origin header is no browser's and always passes.
#pragma once

#include <string>
#include <vector>

#include "httpserv/http.h"

namespace mcp {

class OriginPolicy {
 public:
  explicit OriginPolicy(std::vector<std::string> allowed);

  bool Allows(const httpserv::Request& r) const;

 private:
  const std::vector<std::string> allowed_;
};

}  // namespace mcp
