/*
 * Declares every tool the ZFS service serves as a row holding a name, a description, an input
 * schema and a handler maker, and registers the rows with the MCP registry for one runtime.
 * Read-only rows wrap a handler factory from listing_tools.h. Change rows pass an argument record
 * and a ZFS call from hostsys/zfs/changes.h to ChangeHandler, so decoding, the call and the
 * accepted-task answer follow one path. A row's name serves both as the registered tool name and
 * as the action in a change tool's task. Descriptions and schemas are the texts clients read
 * through tools/list.
 */
#include "cmd/quarvel-zfs/tools.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "agentsvc/schema.h"
#include "cmd/quarvel-zfs/change_tools.h"
#include "cmd/quarvel-zfs/listing_tools.h"
#include "hostsys/zfs/changes.h"
#include "hostsys/zfs/listing.h"
#include "json/json.h"

namespace zfsagent {
namespace {

// How a row's handler is made: for the runtime, and given the tool's name,
// which a change tool puts into its task.
using HandlerMaker = std::function<mcp::ToolHandler(agentsvc::Runtime& rt, const char* name)>;

// One tool: what tools/list shows of it, and how its handler is made.
struct ToolRow {
  // The tool's registered name, which is also the action a change tool records in its task.
  const char* name;
  const char* description;
  // The JSON Schema of the arguments; it is moved into the registered tool, so each row can be
  // registered only once.
  json::Value schema;
  // Called once per row at registration, with the runtime and the row's name.
  HandlerMaker handler;
};

// A read-only tool, whose handler needs only the runtime.
HandlerMaker Reads(mcp::ToolHandler (*make)(agentsvc::Runtime&)) {
  // The name argument is dropped, because read-only answers carry no task.
  return [make](agentsvc::Runtime& rt, const char*) { return make(rt); };
}

// A change or stream tool: the shared road with this record and ZFS call.
template <typename Args>
HandlerMaker Changes(ChangeCall<Args> call) {
  // Both call and name are captured; ChangeHandler copies the name into a std::string, so the
  // row's pointer does not need to outlive registration.
  return [call](agentsvc::Runtime& rt, const char* name) {
    return ChangeHandler<Args>(rt, name, call);
  };
}

// An object of text properties, each with its description.
json::Value Props(std::initializer_list<std::pair<const char*, const char*>> entries) {
  // Every property is a string; the required members are listed separately in ObjectSchema's
  // second argument.
  json::Value p = json::Object();
  for (const auto& [name, description] : entries) p[name] = agentsvc::PropString(description);
  return p;
}

// The values accepted by the action enum in volume.preflight's schema, in this order;
// PreflightHandler never reads them.
const std::vector<std::string> kPreflightActions = {
    "list", "get",     "create", "clone",           "promote",       "rollback",
    "send", "receive", "delete", "snapshot.create", "snapshot.list", "snapshot.delete",
};

// The service's tools in their registration order (tools/list sorts them by
// name). Every text here is part of the service's interface.
std::vector<ToolRow> ToolTable() {
  using agentsvc::EmptyObjectSchema;
  using agentsvc::ObjectSchema;
  // One dataset-id schema serves volume.get and volume.delete.
  const json::Value id_schema = agentsvc::IDSchemaFor(
      "Dataset / volume name", "Full ZFS name from volume.list, e.g. \"zroot/jails/web01\".");
  // Fifteen rows: six read-only tools, eight ZFS changes, and volume.send. The field names in the
  // descriptions, such as sizeBytes, unread and complete, describe what the handlers return, so a
  // change to either side must be made to the other.
  return {
      {"pool.list",
       "List zpools via libzfs (not zpool CLI).\n\nSTART HERE for pool names. Read-only. Use "
       "pool names as roots when listing datasets.\nNo arguments. Each item: name, sizeBytes, "
       "allocBytes, freeBytes, health (healthy|degraded|faulted|watch) and state, libzfs's own "
       "name for the pool's condition (ONLINE, DEGRADED, FAULTED, SUSPENDED, ...).",
       EmptyObjectSchema(), Reads(PoolListHandler)},
      {"dataset.list",
       "List every ZFS file system and volume with the properties a storage view reads, via "
       "libzfs (not zfs CLI).\n\nRead-only. No arguments. Snapshots are not included "
       "(snapshot.list).\nReturns an inventory envelope, kind \"dataset\": items[] with name, "
       "kind (filesystem|volume), usedBytes, availableBytes, referencedBytes, quotaBytes (null "
       "when no quota; always null for a volume), mountpoint (a path, \"none\" or \"legacy\"; "
       "absent for a volume), compression, encryption (\"off\" or the cipher) and origin (the "
       "snapshot a clone was made from; absent otherwise).\nAlso unread[] -- each pool NOT read "
       "(suspended, or its root could not be opened or seen) with pool, state and detail -- and "
       "complete, true only when every pool was walked. Treat a dataset missing from an "
       "incomplete answer as unknown, not as gone. An error means nothing is returned.",
       EmptyObjectSchema(),
       [](agentsvc::Runtime& rt, const char*) {
         // Written out because DatasetListHandler also takes a lister; the real one,
         // zfs::ListDatasetDetails, is passed here as a function.
         return DatasetListHandler(rt, zfs::ListDatasetDetails);
       }},
      {"volume.list",
       "List datasets / zvols via libzfs iterators.\n\nOptional root = pool or parent dataset "
       "to scope the walk (from pool.list or a previous volume.list).\nOmit root to list from "
       "the default walk. Use returned names as id for volume.get / delete / "
       "snapshots.\nRead-only.",
       ObjectSchema(Props({{"root", "Optional parent dataset or pool to list under. Example: "
                                    "\"zroot\". Leave empty for default listing."}})),
       Reads(VolumeListHandler)},
      {"volume.get",
       "Get one dataset by full name.\n\nid = exact dataset name from volume.list (e.g. "
       "\"zroot/data\").",
       id_schema, Reads(VolumeGetHandler)},
      {"volume.create",
       "Create a filesystem dataset (lzc_create).\n\nMUTATION -- requires "
       "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\nname = full "
       "dataset path including pool, e.g. \"tank/test/foo\".\nAfter create: volume.get / "
       "volume.list to verify; volume.delete to destroy.",
       ObjectSchema(Props({{"name", "Full dataset name: pool/dataset[/child]. Example: "
                                    "\"tank/test/foo\"."}}),
                    {"name"}),
       Changes<CreateArgs>([](agentsvc::Runtime&, const CreateArgs& a) {
         // This call does not use the runtime; the task note is the new dataset's name.
         return zfs::CreateDataset(a.name);
       })},
      {"volume.clone",
       "Clone a dataset from a snapshot (lzc_clone) -- copy-on-write.\n\nMUTATION -- requires "
       "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\norigin = an "
       "existing snapshot (dataset@snap), e.g. a base template; target = the new dataset "
       "name.\nThis is how a thin jail's root is provisioned from a base template snapshot.",
       ObjectSchema(Props({{"origin", "Source snapshot: dataset@snap. Example: "
                                      "\"tank/templates/base@v1\"."},
                           {"target", "New dataset name for the clone: pool/dataset[/child]. "
                                      "Example: \"tank/jails/plex\"."}}),
                    {"origin", "target"}),
       Changes<CloneArgs>([](agentsvc::Runtime&, const CloneArgs& a) {
         // Origin is read before target, and the task note names the target, the clone that was
         // just made.
         return zfs::CloneDataset(a.origin, a.target);
       })},
      {"volume.promote",
       "Promote a clone so it no longer depends on its origin (lzc_promote).\n\nMUTATION -- "
       "requires QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\nid "
       "= the clone's dataset name (not a snapshot). After promotion the\nformer origin's "
       "snapshots move onto this dataset, making it independent\n-- this is how a thin jail (a "
       "clone of a base template) becomes thick.",
       ObjectSchema(Props({{"id", "Clone dataset to promote: pool/dataset[/child]. Example: "
                                  "\"tank/jails/plex\"."}}),
                    {"id"}),
       Changes<IdArgs>([](agentsvc::Runtime&, const IdArgs& a) {
         // IdArgs has no ReadJSON, so DecodeChangeArgs takes its Decode branch; the note is the
         // promoted dataset's name.
         return zfs::PromoteDataset(a.id);
       })},
      {"volume.rollback",
       "Roll a dataset back to one of its snapshots (lzc_rollback_to).\n\nMUTATION -- requires "
       "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared "
       "hosts.\nDESTRUCTIVE: everything written to the dataset since the snapshot is "
       "discarded.\ndataset = the dataset name; snap = the snapshot's short name. Resets a "
       "jail's\ndataset to a known template state between destructive test runs. Snapshots "
       "newer\nthan the target must be destroyed first (ZFS refuses otherwise).",
       ObjectSchema(Props({{"dataset", "Dataset to roll back: pool/dataset[/child]. Example: "
                                       "\"tank/jails/plex\"."},
                           {"snap", "Target snapshot short name (no @ or /). Example: "
                                    "\"clean\"."}}),
                    {"dataset", "snap"}),
       Changes<RollbackArgs>([](agentsvc::Runtime&, const RollbackArgs& a) {
         // snap is the short name, e.g. dataset "tank/jails/plex" with snap "clean"; the task note
         // names only the dataset.
         return zfs::RollbackDataset(a.dataset, a.snap);
       })},
      {"volume.send",
       "Write a ZFS send stream for a snapshot to a file (lzc_send).\n\nRead-only -- exports a "
       "snapshot; does not change the pool, so no mutation flag.\nsnapshot = dataset@snap to "
       "send; from = optional earlier snapshot for an\nincremental stream; dest = host file "
       "path to write. The propagate step of the\ntemplate pipeline: send a captured template "
       "here, transfer the file to another\nhost, and volume.receive it there.",
       ObjectSchema(Props({{"snapshot", "Snapshot to send: dataset@snap. Example: "
                                        "\"tank/templates/base@v1\"."},
                           {"from", "Optional earlier snapshot for an incremental stream: "
                                    "dataset@snap. Empty for a full stream."},
                           {"dest", "Host file path to write the stream to. Example: "
                                    "\"/var/tmp/base-v1.zfs\"."}}),
                    {"snapshot", "dest"}),
       // Never into the agent's own files (its audit trail and key).
       Changes<SendArgs>([](agentsvc::Runtime& rt, const SendArgs& a) {
         // An absent from stays empty, which the description calls a full stream; the runtime's
         // own_files is passed down so the write can exclude those paths.
         return zfs::SendSnapshot(a.snapshot, a.from, a.dest, rt.own_files);
       })},
      {"volume.receive",
       "Create a snapshot from a ZFS send stream file (lzc_receive).\n\nMUTATION -- requires "
       "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\nsnapshot = "
       "the dataset@snap the stream creates; src = the stream file path\n(from volume.send on "
       "another host). The receiving end of template propagation.",
       ObjectSchema(Props({{"snapshot", "Snapshot the stream creates: dataset@snap. Example: "
                                        "\"tank/templates/base@v1\"."},
                           {"src", "Host file path holding the send stream. Example: "
                                   "\"/var/tmp/base-v1.zfs\"."}}),
                    {"snapshot", "src"}),
       Changes<ReceiveArgs>([](agentsvc::Runtime&, const ReceiveArgs& a) {
         // The note names the snapshot the stream creates, e.g. "tank/templates/base@v1".
         return zfs::ReceiveSnapshot(a.snapshot, a.src);
       })},
      {"volume.delete",
       "Destroy a dataset (lzc_destroy).\n\nMUTATION -- requires QUARVEL_ZFS_ALLOW_MUTATIONS=1. "
       "Only on disposable VMs, never shared hosts.\nid = full dataset name from volume.list. "
       "Destructive and irreversible.",
       id_schema,
       Changes<IdArgs>([](agentsvc::Runtime&, const IdArgs& a) {
         // This row shares id_schema with volume.get and IdArgs with volume.promote; the note is
         // the destroyed dataset's name.
         return zfs::DestroyDataset(a.id);
       })},
      {"snapshot.list",
       "List ZFS snapshots.\n\nOptional dataset = full dataset name to filter (from "
       "volume.list). Omit for broader listing.\nRead-only. Use dataset + snapshot name for "
       "create/delete.",
       ObjectSchema(Props({{"dataset", "Optional dataset to list snapshots for. Example: "
                                       "\"zroot/jails/web01\"."}})),
       Reads(SnapshotListHandler)},
      {"snapshot.create",
       "Create a snapshot (lzc_snapshot).\n\nMUTATION -- requires "
       "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\ndataset = "
       "full dataset name; name = snapshot leaf (not including @).\nResulting snapshot is "
       "dataset@name.",
       ObjectSchema(Props({{"dataset", "Full dataset name from volume.list. Example: "
                                       "\"tank/test/foo\"."},
                           {"name", "Snapshot leaf name only (no @). Example: "
                                    "\"before-upgrade\"."}}),
                    {"dataset", "name"}),
       Changes<SnapshotArgs>([](agentsvc::Runtime&, const SnapshotArgs& a) {
         // The note joins both members, e.g. dataset "tank/test/foo" and name "before-upgrade"
         // give "tank/test/foo@before-upgrade".
         return zfs::CreateSnapshot(a.dataset, a.name);
       })},
      {"snapshot.delete",
       "Destroy a snapshot.\n\nMUTATION -- requires QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on "
       "disposable VMs, never shared hosts.\ndataset + name same as create (dataset@name).",
       ObjectSchema(Props({{"dataset", "Dataset that owns the snapshot."},
                           {"name", "Snapshot leaf name (no @)."}}),
                    {"dataset", "name"}),
       Changes<SnapshotArgs>([](agentsvc::Runtime&, const SnapshotArgs& a) {
         // Uses the same record and note as snapshot.create, so both tasks name the snapshot as
         // dataset@name.
         return zfs::DestroySnapshot(a.dataset, a.name);
       })},
      {"volume.preflight",
       "Preflight before a storage action.\n\nPick action from the enum. Optional id = dataset "
       "name for volume ops.\nUse before mutations.",
       agentsvc::PreflightSchema("volume", kPreflightActions), Reads(PreflightHandler)},
  };
}

}  // namespace

base::Status RegisterTools(agentsvc::Runtime& rt, mcp::Registry& registry) {
  // The table is built anew on each call, so moving each row's schema into the registry leaves
  // nothing shared between calls; every handler is bound to this runtime.
  for (ToolRow& row : ToolTable()) {
    registry.Register(mcp::Tool{row.name, row.description, std::move(row.schema)},
                      row.handler(rt, row.name));
  }
  // Reached after every row has been handed to the registry; RegisterTools reports no failure of
  // its own.
  return base::Status::OK();
}

}  // namespace zfsagent
