#include "cmd/quarvel-zfs/service.h"

#include <string>
#include <utility>
#include <vector>

#include "domain/domain.h"
#include "hostsys/zfs/listing.h"

namespace zfsagent {

agentsvc::ServiceProfile Profile() {
  agentsvc::ServiceProfile p;
  p.default_port = "9744";
  // Advertised in this order; pool.list, dataset.list and volume.preflight
  // are served but not advertised.
  p.capabilities = {"volume.list",     "volume.get",      "volume.create", "volume.delete",
                    "volume.clone",    "volume.promote",  "volume.rollback", "volume.send",
                    "volume.receive",  "snapshot.create", "snapshot.list", "snapshot.delete"};
  p.resource_kinds = {"volume", "snapshot", "pool"};
  p.instructions =
      "Storage: pool.list / volume.list first. Snapshots use dataset + name. "
      "MUTATIONS require QUARVEL_ZFS_ALLOW_MUTATIONS=1 and must only run in a disposable VM.";
  return p;
}

agent::ResourceReport ReportResources(agentsvc::Runtime& /*rt*/) {
  // Each call lists the host anew; failures count as nothing, since the
  // report is a rough summary and must never fail the refreshing tool.
  constexpr size_t kSamples = 8;
  int64_t pools = 0;
  if (auto p = zfs::ListPools(); p.ok()) pools = static_cast<int64_t>(p->size());
  std::vector<domain::Volume> datasets;
  if (auto d = zfs::ListDatasets(""); d.ok()) datasets = std::move(*d);
  std::vector<std::string> names;
  for (const auto& v : datasets) {
    if (names.size() >= kSamples) break;
    names.push_back(v.name);
  }
  agent::ResourceReport r;
  r.counts = {{"pool", pools}, {"volume", static_cast<int64_t>(datasets.size())}, {"snapshot", 0}};
  r.samples = {{"volume", std::move(names)}};
  return r;
}

}  // namespace zfsagent
