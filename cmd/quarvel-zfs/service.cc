#include "cmd/quarvel-zfs/service.h"

namespace zfsagent {

agentsvc::ServiceProfile Profile() {
  agentsvc::ServiceProfile p;
  p.DefaultPort = "9744";
  // Advertised in this order; pool.list, dataset.list and volume.preflight
  // are served but not advertised.
  p.Capabilities = {"volume.list",     "volume.get",      "volume.create", "volume.delete",
                    "volume.clone",    "volume.promote",  "volume.rollback", "volume.send",
                    "volume.receive",  "snapshot.create", "snapshot.list", "snapshot.delete"};
  p.ResourceKinds = {"volume", "snapshot", "pool"};
  p.Instructions =
      "Storage: pool.list / volume.list first. Snapshots use dataset + name. "
      "MUTATIONS require QUARVEL_ZFS_ALLOW_MUTATIONS=1 and must only run in a disposable VM.";
  return p;
}

}  // namespace zfsagent
