#include "cmd/quarvel-zfs/tools.h"

#include <optional>
#include <utility>

#include "agentsvc/schema.h"
#include "base/format.h"
#include "domain/domain.h"
#include "hostsys/zfs/changes.h"
#include "hostsys/zfs/listing.h"
#include "preflight/preflight.h"

namespace zfsagent {

const base::ErrorKind kNotFound{"not found"};

base::Error errNotFound(std::string_view name) {
  return base::Error("not found: " + std::string(name), &kNotFound);
}

namespace {

// What MCP clients (and the AI agents behind them) read in tools/list.
constexpr const char* kPoolListDescription =
    "List zpools via libzfs (not zpool CLI).\n\nSTART HERE for pool names. Read-only. Use "
    "pool names as roots when listing datasets.\nNo arguments. Each item: name, sizeBytes, "
    "allocBytes, freeBytes, health (healthy|degraded|faulted|watch) and state, libzfs's own "
    "name for the pool's condition (ONLINE, DEGRADED, FAULTED, SUSPENDED, ...).";
constexpr const char* kDatasetListDescription =
    "List every ZFS file system and volume with the properties a storage view reads, via "
    "libzfs (not zfs CLI).\n\nRead-only. No arguments. Snapshots are not included "
    "(snapshot.list).\nReturns an inventory envelope, kind \"dataset\": items[] with name, "
    "kind (filesystem|volume), usedBytes, availableBytes, referencedBytes, quotaBytes (null "
    "when no quota; always null for a volume), mountpoint (a path, \"none\" or \"legacy\"; "
    "absent for a volume), compression, encryption (\"off\" or the cipher) and origin (the "
    "snapshot a clone was made from; absent otherwise).\nAlso unread[] -- each pool NOT read "
    "(suspended, or its root could not be opened or seen) with pool, state and detail -- and "
    "complete, true only when every pool was walked. Treat a dataset missing from an "
    "incomplete answer as unknown, not as gone. An error means nothing is returned.";
constexpr const char* kVolumeListDescription =
    "List datasets / zvols via libzfs iterators.\n\nOptional root = pool or parent dataset "
    "to scope the walk (from pool.list or a previous volume.list).\nOmit root to list from "
    "the default walk. Use returned names as id for volume.get / delete / "
    "snapshots.\nRead-only.";
constexpr const char* kVolumeGetDescription =
    "Get one dataset by full name.\n\nid = exact dataset name from volume.list (e.g. "
    "\"zroot/data\").";
constexpr const char* kSnapshotListDescription =
    "List ZFS snapshots.\n\nOptional dataset = full dataset name to filter (from "
    "volume.list). Omit for broader listing.\nRead-only. Use dataset + snapshot name for "
    "create/delete.";
constexpr const char* kVolumePreflightDescription =
    "Preflight before a storage action.\n\nPick action from the enum. Optional id = dataset "
    "name for volume ops.\nUse before mutations.";
constexpr const char* kVolumeCreateDescription =
    "Create a filesystem dataset (lzc_create).\n\nMUTATION -- requires "
    "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\nname = full "
    "dataset path including pool, e.g. \"tank/test/foo\".\nAfter create: volume.get / "
    "volume.list to verify; volume.delete to destroy.";
constexpr const char* kVolumeCloneDescription =
    "Clone a dataset from a snapshot (lzc_clone) -- copy-on-write.\n\nMUTATION -- requires "
    "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\norigin = an "
    "existing snapshot (dataset@snap), e.g. a base template; target = the new dataset "
    "name.\nThis is how a thin jail's root is provisioned from a base template snapshot.";
constexpr const char* kVolumePromoteDescription =
    "Promote a clone so it no longer depends on its origin (lzc_promote).\n\nMUTATION -- "
    "requires QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\nid "
    "= the clone's dataset name (not a snapshot). After promotion the\nformer origin's "
    "snapshots move onto this dataset, making it independent\n-- this is how a thin jail (a "
    "clone of a base template) becomes thick.";
constexpr const char* kVolumeRollbackDescription =
    "Roll a dataset back to one of its snapshots (lzc_rollback_to).\n\nMUTATION -- requires "
    "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared "
    "hosts.\nDESTRUCTIVE: everything written to the dataset since the snapshot is "
    "discarded.\ndataset = the dataset name; snap = the snapshot's short name. Resets a "
    "jail's\ndataset to a known template state between destructive test runs. Snapshots "
    "newer\nthan the target must be destroyed first (ZFS refuses otherwise).";
constexpr const char* kVolumeSendDescription =
    "Write a ZFS send stream for a snapshot to a file (lzc_send).\n\nRead-only -- exports a "
    "snapshot; does not change the pool, so no mutation flag.\nsnapshot = dataset@snap to "
    "send; from = optional earlier snapshot for an\nincremental stream; dest = host file "
    "path to write. The propagate step of the\ntemplate pipeline: send a captured template "
    "here, transfer the file to another\nhost, and volume.receive it there.";
constexpr const char* kVolumeReceiveDescription =
    "Create a snapshot from a ZFS send stream file (lzc_receive).\n\nMUTATION -- requires "
    "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\nsnapshot = "
    "the dataset@snap the stream creates; src = the stream file path\n(from volume.send on "
    "another host). The receiving end of template propagation.";
constexpr const char* kVolumeDeleteDescription =
    "Destroy a dataset (lzc_destroy).\n\nMUTATION -- requires QUARVEL_ZFS_ALLOW_MUTATIONS=1. "
    "Only on disposable VMs, never shared hosts.\nid = full dataset name from volume.list. "
    "Destructive and irreversible.";
constexpr const char* kSnapshotCreateDescription =
    "Create a snapshot (lzc_snapshot).\n\nMUTATION -- requires "
    "QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on disposable VMs, never shared hosts.\ndataset = "
    "full dataset name; name = snapshot leaf (not including @).\nResulting snapshot is "
    "dataset@name.";
constexpr const char* kSnapshotDeleteDescription =
    "Destroy a snapshot.\n\nMUTATION -- requires QUARVEL_ZFS_ALLOW_MUTATIONS=1. Only on "
    "disposable VMs, never shared hosts.\ndataset + name same as create (dataset@name).";


// ------------------------------------------------------------ argument records

struct rootArgs {
  static constexpr std::string_view kRecordName = "main.volumeListArgs";
  std::string Root;
  base::Status ReadJSON(const json::Value& v) { return json::ReadField(v, "root", Root); }
};

struct datasetArgs {
  static constexpr std::string_view kRecordName = "main.snapshotListArgs";
  std::string Dataset;
  base::Status ReadJSON(const json::Value& v) { return json::ReadField(v, "dataset", Dataset); }
};

struct createArgs {
  static constexpr std::string_view kRecordName = "main.volumeCreateArgs";
  std::string Name;
  base::Status ReadJSON(const json::Value& v) { return json::ReadField(v, "name", Name); }
};

struct cloneArgs {
  static constexpr std::string_view kRecordName = "main.volumeCloneArgs";
  std::string Origin;
  std::string Target;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "origin", Origin); !st.ok()) return st;
    return json::ReadField(v, "target", Target);
  }
};

struct rollbackArgs {
  static constexpr std::string_view kRecordName = "main.volumeRollbackArgs";
  std::string Dataset;
  std::string Snap;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "dataset", Dataset); !st.ok()) return st;
    return json::ReadField(v, "snap", Snap);
  }
};

struct sendArgs {
  static constexpr std::string_view kRecordName = "main.volumeSendArgs";
  std::string Snapshot;
  std::string From;
  std::string Dest;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "snapshot", Snapshot); !st.ok()) return st;
    if (auto st = json::ReadField(v, "from", From); !st.ok()) return st;
    return json::ReadField(v, "dest", Dest);
  }
};

struct receiveArgs {
  static constexpr std::string_view kRecordName = "main.volumeReceiveArgs";
  std::string Snapshot;
  std::string Src;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "snapshot", Snapshot); !st.ok()) return st;
    return json::ReadField(v, "src", Src);
  }
};

struct snapshotArgs {
  static constexpr std::string_view kRecordName = "main.snapshotArgs";
  std::string Dataset;
  std::string Name;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "dataset", Dataset); !st.ok()) return st;
    return json::ReadField(v, "name", Name);
  }
};

// ------------------------------------------------------------------ answers

// {"agent": identity, "task": a new accepted task}. Built after the ZFS
// call has returned, so the task's start time is never before the change.
json::Value taskAnswer(agentsvc::Runtime& rt, const std::string& action, const std::string& note) {
  json::Value v = json::Object();
  v["agent"] = rt.ID().ToJSON();
  v["task"] = agentsvc::AcceptedTask(action, note).ToJSON();
  return v;
}

json::Value volumesJSON(const std::vector<domain::Volume>& volumes) {
  json::Value items = json::Array();
  for (const auto& v : volumes) items.push_back(v.ToJSON());
  return items;
}

template <typename T>
json::Value listJSON(const std::vector<T>& records) {
  json::Value items = json::Array();
  for (const auto& r : records) items.push_back(r.ToJSON());
  return items;
}

// ------------------------------------------------------------------ schemas

json::Value props(std::initializer_list<std::pair<const char*, const char*>> entries) {
  json::Value p = json::Object();
  for (const auto& [name, description] : entries) p[name] = agentsvc::PropString(description);
  return p;
}

const std::vector<std::string> kPreflightActions = {
    "list", "get",     "create", "clone",           "promote",       "rollback",
    "send", "receive", "delete", "snapshot.create", "snapshot.list", "snapshot.delete",
};

}  // namespace

json::Value datasetListAnswer::ToJSON() const {
  json::Value v = Envelope.ToJSON();
  v["unread"] = listJSON(Unread);
  v["complete"] = Complete;
  return v;
}

// ------------------------------------------------------------ listing tools

mcp::ToolHandler poolListHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view) -> base::Result<json::Value> {
    auto pools = zfs::ListPools();
    if (!pools.ok()) return pools.error();
    const auto count = static_cast<int64_t>(pools->size());
    return rt->Envelope("pool", listJSON(*pools), count).ToJSON();
  };
}

mcp::ToolHandler datasetListHandler(agentsvc::Runtime& rt, DatasetLister lister) {
  return [rt = &rt, lister = std::move(lister)](std::string_view) -> base::Result<json::Value> {
    auto listing = lister();
    if (!listing.ok()) return listing.error();
    // A client treats a missing dataset as gone only when the answer says it
    // is complete, so a listing that contradicts itself is refused outright.
    if (listing->Complete != listing->Unread.empty()) {
      return base::Errorf("dataset.list: the listing contradicts itself (complete=%t with %d unread pools)",
                          listing->Complete, static_cast<int64_t>(listing->Unread.size()));
    }
    datasetListAnswer answer;
    answer.Envelope = rt->Envelope("dataset", listJSON(listing->Datasets),
                                   static_cast<int64_t>(listing->Datasets.size()));
    answer.Unread = std::move(listing->Unread);
    answer.Complete = listing->Complete;
    return answer.ToJSON();
  };
}

mcp::ToolHandler volumeListHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    // Lenient: arguments that do not decode simply leave the root empty,
    // which lists the whole host.
    rootArgs args;
    (void)agentsvc::DecodeArgs(raw, args);
    auto volumes = zfs::ListDatasets(args.Root);
    if (!volumes.ok()) return volumes.error();
    domain::StampVolumes(&*volumes, rt->Stamp());
    const auto count = static_cast<int64_t>(volumes->size());
    return rt->Envelope("volume", volumesJSON(*volumes), count).ToJSON();
  };
}

mcp::ToolHandler volumeGetHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    auto id = agentsvc::RequireID(raw);
    if (!id.ok()) return id.error();
    auto volumes = zfs::ListDatasets(*id);
    if (!volumes.ok()) return volumes.error();
    for (auto& v : *volumes) {
      if (v.Name == *id || v.ID == *id) {
        domain::Meta::Stamp(&v, rt->Stamp());
        return rt->Envelope("volume", v.ToJSON(), 1).ToJSON();
      }
    }
    return errNotFound(*id);
  };
}

mcp::ToolHandler snapshotListHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    datasetArgs args;
    (void)agentsvc::DecodeArgs(raw, args);
    auto snaps = zfs::ListSnapshots(args.Dataset);
    if (!snaps.ok()) return snaps.error();
    // No snapshot at all is answered as null items, not as an empty list.
    if (!snaps->has_value()) return rt->Envelope("snapshot", json::Value(nullptr), 0).ToJSON();
    const auto count = static_cast<int64_t>((*snaps)->size());
    return rt->Envelope("snapshot", listJSON(**snaps), count).ToJSON();
  };
}

mcp::ToolHandler preflightHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view) -> base::Result<json::Value> {
    json::Value v = json::Object();
    v["agent"] = rt->ID().ToJSON();
    v["preflight"] = preflight::OK().ToJSON();
    return v;
  };
}

// ------------------------------------------------------ change and stream tools

mcp::ToolHandler volumeCreateHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    createArgs a;
    if (auto st = agentsvc::DecodeArgs(raw, a); !st.ok()) return st.error();
    if (auto st = zfs::CreateDataset(a.Name); !st.ok()) return st.error();
    return taskAnswer(*rt, "volume.create", a.Name);
  };
}

mcp::ToolHandler volumeCloneHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    cloneArgs a;
    if (auto st = agentsvc::DecodeArgs(raw, a); !st.ok()) return st.error();
    if (auto st = zfs::CloneDataset(a.Origin, a.Target); !st.ok()) return st.error();
    return taskAnswer(*rt, "volume.clone", a.Target);
  };
}

mcp::ToolHandler volumePromoteHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    auto id = agentsvc::RequireID(raw);
    if (!id.ok()) return id.error();
    if (auto st = zfs::PromoteDataset(*id); !st.ok()) return st.error();
    return taskAnswer(*rt, "volume.promote", *id);
  };
}

mcp::ToolHandler volumeRollbackHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    rollbackArgs a;
    if (auto st = agentsvc::DecodeArgs(raw, a); !st.ok()) return st.error();
    if (auto st = zfs::RollbackDataset(a.Dataset, a.Snap); !st.ok()) return st.error();
    return taskAnswer(*rt, "volume.rollback", a.Dataset);
  };
}

mcp::ToolHandler volumeSendHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    sendArgs a;
    if (auto st = agentsvc::DecodeArgs(raw, a); !st.ok()) return st.error();
    if (auto st = zfs::SendSnapshot(a.Snapshot, a.From, a.Dest, rt->OwnFiles); !st.ok()) {
      return st.error();
    }
    return taskAnswer(*rt, "volume.send", a.Snapshot);
  };
}

mcp::ToolHandler volumeReceiveHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    receiveArgs a;
    if (auto st = agentsvc::DecodeArgs(raw, a); !st.ok()) return st.error();
    if (auto st = zfs::ReceiveSnapshot(a.Snapshot, a.Src); !st.ok()) return st.error();
    return taskAnswer(*rt, "volume.receive", a.Snapshot);
  };
}

mcp::ToolHandler volumeDeleteHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    auto id = agentsvc::RequireID(raw);
    if (!id.ok()) return id.error();
    if (auto st = zfs::DestroyDataset(*id); !st.ok()) return st.error();
    return taskAnswer(*rt, "volume.delete", *id);
  };
}

mcp::ToolHandler snapshotCreateHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    snapshotArgs a;
    if (auto st = agentsvc::DecodeArgs(raw, a); !st.ok()) return st.error();
    if (auto st = zfs::CreateSnapshot(a.Dataset, a.Name); !st.ok()) return st.error();
    return taskAnswer(*rt, "snapshot.create", a.Dataset + "@" + a.Name);
  };
}

mcp::ToolHandler snapshotDeleteHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    snapshotArgs a;
    if (auto st = agentsvc::DecodeArgs(raw, a); !st.ok()) return st.error();
    if (auto st = zfs::DestroySnapshot(a.Dataset, a.Name); !st.ok()) return st.error();
    return taskAnswer(*rt, "snapshot.delete", a.Dataset + "@" + a.Name);
  };
}

// ------------------------------------------------------------- registration

base::Status registerTools(agentsvc::Runtime& rt, mcp::Registry& registry) {
  using agentsvc::EmptyObjectSchema;
  using agentsvc::ObjectSchema;
  // One dataset-id schema serves volume.get and volume.delete.
  const json::Value idSchema = agentsvc::IDSchemaFor(
      "Dataset / volume name", "Full ZFS name from volume.list, e.g. \"zroot/jails/web01\".");
  auto add = [&registry](const char* name, const char* description, json::Value schema,
                         mcp::ToolHandler handler) {
    registry.Register(mcp::Tool{name, description, std::move(schema)}, std::move(handler));
  };

  add("pool.list", kPoolListDescription, EmptyObjectSchema(), poolListHandler(rt));
  add("dataset.list", kDatasetListDescription, EmptyObjectSchema(),
      datasetListHandler(rt, zfs::ListDatasetDetails));
  add("volume.list", kVolumeListDescription,
      ObjectSchema(props({{"root", "Optional parent dataset or pool to list under. Example: "
                                   "\"zroot\". Leave empty for default listing."}})),
      volumeListHandler(rt));
  add("volume.get", kVolumeGetDescription, idSchema, volumeGetHandler(rt));
  add("volume.create", kVolumeCreateDescription,
      ObjectSchema(props({{"name", "Full dataset name: pool/dataset[/child]. Example: "
                                   "\"tank/test/foo\"."}}),
                   {"name"}),
      volumeCreateHandler(rt));
  add("volume.clone", kVolumeCloneDescription,
      ObjectSchema(props({{"origin", "Source snapshot: dataset@snap. Example: "
                                     "\"tank/templates/base@v1\"."},
                          {"target", "New dataset name for the clone: pool/dataset[/child]. "
                                     "Example: \"tank/jails/plex\"."}}),
                   {"origin", "target"}),
      volumeCloneHandler(rt));
  add("volume.promote", kVolumePromoteDescription,
      ObjectSchema(props({{"id", "Clone dataset to promote: pool/dataset[/child]. Example: "
                                 "\"tank/jails/plex\"."}}),
                   {"id"}),
      volumePromoteHandler(rt));
  add("volume.rollback", kVolumeRollbackDescription,
      ObjectSchema(props({{"dataset", "Dataset to roll back: pool/dataset[/child]. Example: "
                                      "\"tank/jails/plex\"."},
                          {"snap", "Target snapshot short name (no @ or /). Example: "
                                   "\"clean\"."}}),
                   {"dataset", "snap"}),
      volumeRollbackHandler(rt));
  add("volume.send", kVolumeSendDescription,
      ObjectSchema(props({{"snapshot", "Snapshot to send: dataset@snap. Example: "
                                       "\"tank/templates/base@v1\"."},
                          {"from", "Optional earlier snapshot for an incremental stream: "
                                   "dataset@snap. Empty for a full stream."},
                          {"dest", "Host file path to write the stream to. Example: "
                                   "\"/var/tmp/base-v1.zfs\"."}}),
                   {"snapshot", "dest"}),
      volumeSendHandler(rt));
  add("volume.receive", kVolumeReceiveDescription,
      ObjectSchema(props({{"snapshot", "Snapshot the stream creates: dataset@snap. Example: "
                                       "\"tank/templates/base@v1\"."},
                          {"src", "Host file path holding the send stream. Example: "
                                  "\"/var/tmp/base-v1.zfs\"."}}),
                   {"snapshot", "src"}),
      volumeReceiveHandler(rt));
  add("volume.delete", kVolumeDeleteDescription, idSchema, volumeDeleteHandler(rt));
  add("snapshot.list", kSnapshotListDescription,
      ObjectSchema(props({{"dataset", "Optional dataset to list snapshots for. Example: "
                                      "\"zroot/jails/web01\"."}})),
      snapshotListHandler(rt));
  add("snapshot.create", kSnapshotCreateDescription,
      ObjectSchema(props({{"dataset", "Full dataset name from volume.list. Example: "
                                      "\"tank/test/foo\"."},
                          {"name", "Snapshot leaf name only (no @). Example: "
                                   "\"before-upgrade\"."}}),
                   {"dataset", "name"}),
      snapshotCreateHandler(rt));
  add("snapshot.delete", kSnapshotDeleteDescription,
      ObjectSchema(props({{"dataset", "Dataset that owns the snapshot."},
                          {"name", "Snapshot leaf name (no @)."}}),
                   {"dataset", "name"}),
      snapshotDeleteHandler(rt));
  add("volume.preflight", kVolumePreflightDescription,
      agentsvc::PreflightSchema("volume", kPreflightActions), preflightHandler(rt));
  return base::Status::OK();
}

// ------------------------------------------------------------ resource report

agent::ResourceReport reportResources(agentsvc::Runtime& /*rt*/) {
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
    names.push_back(v.Name);
  }
  agent::ResourceReport r;
  r.Counts = {{"pool", pools}, {"volume", static_cast<int64_t>(datasets.size())}, {"snapshot", 0}};
  r.Samples = {{"volume", std::move(names)}};
  return r;
}

}  // namespace zfsagent
