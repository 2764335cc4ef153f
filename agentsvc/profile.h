// What a service tells the agent framework about itself besides its name,
// version and tools: the defaults and texts that differ from one service to
// the next. The framework holds no table of services; the entry point hands
// its profile in through Options.
#pragma once

#include <string>
#include <vector>

namespace agentsvc {

struct ServiceProfile {
  // The port of the default listen address 127.0.0.1:<port>; empty leaves
  // the framework's own 127.0.0.1:9740.
  std::string default_port;
  // The tool names the identity advertises after agent.ping, agent.health
  // and agent.heartbeat, in this order. A fixed list: it need not match what
  // is registered.
  std::vector<std::string> capabilities;
  // The resource kinds the identity names; empty leaves "resourceKinds" out.
  std::vector<std::string> resource_kinds;
  // The service's paragraph of the server's "instructions", appended to the
  // common one as it is.
  std::string instructions;
};

}  // namespace agentsvc
