/*
 * Checks the ZFS service profile against the framework: the default listen address, the resource
 * kinds, the advertised capability order after the framework's own agent tools, that every
 * advertised tool is registered, and the full instruction text the framework composes from the
 * profile's paragraph.
 */
#include "cmd/quarvel-zfs/service.h"

#include <gtest/gtest.h>

#include "agentsvc/tools.h"
#include "cmd/quarvel-zfs/tools.h"
#include "config/config.h"

namespace zfsagent {
namespace {

TEST(ProfileTest, DefaultPortAndResourceKinds) {
  // The bare port from the profile becomes a loopback listen address.
  EXPECT_EQ(config::DefaultListenFor(Profile().default_port), "127.0.0.1:9744");
  EXPECT_EQ(Profile().resource_kinds, (std::vector<std::string>{"volume", "snapshot", "pool"}));
}

TEST(ProfileTest, AdvertisedCapabilitiesInTheirOrder) {
  // The framework puts its three agent.* tools ahead of the profile's twelve and keeps their
  // order.
  EXPECT_EQ(agent::DefaultCapabilities(Profile().capabilities),
            (std::vector<std::string>{
                "agent.ping", "agent.health", "agent.heartbeat", "volume.list", "volume.get",
                "volume.create", "volume.delete", "volume.clone", "volume.promote",
                "volume.rollback", "volume.send", "volume.receive", "snapshot.create",
                "snapshot.list", "snapshot.delete"}));
}

// The list is kept by hand beside the tool table: it must not advertise a
// tool the service does not serve.
TEST(ProfileTest, EveryAdvertisedToolIsServed) {
  // Registration needs only a default config and identity; the third runtime argument is null
  // here.
  agentsvc::Runtime rt(config::AgentConfig{}, agent::Identity{}, nullptr);
  auto registry = mcp::NewRegistry();
  ASSERT_TRUE(RegisterTools(rt, *registry).ok());
  for (const auto& name : Profile().capabilities) EXPECT_TRUE(registry->Has(name)) << name;
}

TEST(ProfileTest, Instructions) {
  // The framework prepends its general paragraph, and the profile's storage paragraph must close
  // the text word for word.
  EXPECT_EQ(agentsvc::ServiceInstructions(Profile().instructions),
            "Always start with agent.ping (auth + which system). This MCP is bound to one FreeBSD "
            "system: systemId/hostId identify the machine; agentId is systemId/service/instanceId "
            "for this process. Many hosts run the same service type \xe2\x80\x94 use systemId to "
            "tell them apart. Tools are grouped by prefix. Open tools/list and read each tool's "
            "description: it says what to fill, where ids come from, and enums for constrained "
            "fields. Storage: pool.list / volume.list first. Snapshots use dataset + name. "
            "MUTATIONS require QUARVEL_ZFS_ALLOW_MUTATIONS=1 and must only run in a disposable VM.");
}

}  // namespace
}  // namespace zfsagent
