/*
 * Builds the read-only tool handlers. Each one is a lambda that holds a pointer to the runtime and
 * calls one listing function. It wraps the result in the runtime's inventory envelope, or, for
 * preflight, places it beside the agent identity. Listing errors pass straight back. volume.get
 * adds a not-found error of its own kind, and dataset.list refuses a listing whose complete flag
 * disagrees with its unread pools.
 */
#include "cmd/quarvel-zfs/listing_tools.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "domain/domain.h"
#include "hostsys/zfs/listing.h"
#include "preflight/preflight.h"

namespace zfsagent {

// ErrNotFound attaches a pointer to this kind, so callers can tell a name that matched nothing
// apart from a listing failure.
const base::ErrorKind kNotFound{"not found"};

base::Error ErrNotFound(std::string_view name) {
  return base::Error("not found: " + std::string(name), &kNotFound);
}

namespace {

// The optional arguments of volume.list and snapshot.list.
struct RootArgs {
  static constexpr std::string_view kRecordName = "main.volumeListArgs";
  std::string root;
  base::Status ReadJSON(const json::Value& v) { return json::ReadField(v, "root", root); }
};

struct DatasetArgs {
  static constexpr std::string_view kRecordName = "main.snapshotListArgs";
  std::string dataset;
  base::Status ReadJSON(const json::Value& v) { return json::ReadField(v, "dataset", dataset); }
};

json::Value VolumesJson(const std::vector<domain::Volume>& volumes) {
  json::Value items = json::Array();
  for (const auto& v : volumes) items.push_back(v.ToJSON());
  return items;
}

template <typename T>
json::Value ListJson(const std::vector<T>& records) {
  json::Value items = json::Array();
  for (const auto& r : records) items.push_back(r.ToJSON());
  return items;
}

}  // namespace

json::Value DatasetListAnswer::ToJSON() const {
  // The envelope's members come first, and unread and complete are added beside them at the top
  // level; unread is written as an empty array when every pool was read.
  json::Value v = envelope.ToJSON();
  v["unread"] = ListJson(unread);
  v["complete"] = complete;
  return v;
}

// ------------------------------------------------------------ listing tools

mcp::ToolHandler PoolListHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view) -> base::Result<json::Value> {
    auto pools = zfs::ListPools();
    if (!pools.ok()) return pools.error();
    const auto count = static_cast<int64_t>(pools->size());
    return rt->Envelope("pool", ListJson(*pools), count).ToJSON();
  };
}

mcp::ToolHandler DatasetListHandler(agentsvc::Runtime& rt, DatasetLister lister) {
  return [rt = &rt, lister = std::move(lister)](std::string_view) -> base::Result<json::Value> {
    auto listing = lister();
    if (!listing.ok()) return listing.error();
    // A client treats a missing dataset as gone only when the answer says it
    // is complete, so a listing that contradicts itself is refused outright.
    if (listing->complete != listing->unread.empty()) {
      // For example, complete=true with 2 unread pools, or complete=false with none, both fail
      // here before any envelope is built.
      return base::Errorf("dataset.list: the listing contradicts itself (complete=%t with %d unread pools)",
                          listing->complete, static_cast<int64_t>(listing->unread.size()));
    }
    DatasetListAnswer answer;
    answer.envelope = rt->Envelope("dataset", ListJson(listing->datasets),
                                   static_cast<int64_t>(listing->datasets.size()));
    // unread is moved out of the listing, which is not read again afterwards.
    answer.unread = std::move(listing->unread);
    answer.complete = listing->complete;
    return answer.ToJSON();
  };
}

mcp::ToolHandler VolumeListHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    // Lenient: arguments that do not decode simply leave the root empty,
    // which lists the whole host.
    RootArgs args;
    (void)agentsvc::DecodeArgs(raw, args);
    auto volumes = zfs::ListDatasets(args.root);
    if (!volumes.ok()) return volumes.error();
    // Each volume receives the runtime's stamp before it is serialised.
    domain::StampVolumes(&*volumes, rt->Stamp());
    const auto count = static_cast<int64_t>(volumes->size());
    return rt->Envelope("volume", VolumesJson(*volumes), count).ToJSON();
  };
}

mcp::ToolHandler VolumeGetHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    auto id = agentsvc::RequireID(raw);
    if (!id.ok()) return id.error();
    // The id is passed as the listing root; the loop then keeps only an entry whose name or id
    // equals it exactly, and answers that entry with count 1.
    auto volumes = zfs::ListDatasets(*id);
    if (!volumes.ok()) return volumes.error();
    for (auto& v : *volumes) {
      if (v.name == *id || v.id == *id) {
        domain::Meta::Stamp(&v, rt->Stamp());
        return rt->Envelope("volume", v.ToJSON(), 1).ToJSON();
      }
    }
    // A successful listing with no exact match, an empty one included, becomes a kNotFound error.
    return ErrNotFound(*id);
  };
}

mcp::ToolHandler SnapshotListHandler(agentsvc::Runtime& rt) {
  return [rt = &rt](std::string_view raw) -> base::Result<json::Value> {
    DatasetArgs args;
    (void)agentsvc::DecodeArgs(raw, args);
    // ListSnapshots returns an optional list; the no-value case is the one handled next.
    auto snaps = zfs::ListSnapshots(args.dataset);
    if (!snaps.ok()) return snaps.error();
    // No snapshot at all is answered as null items, not as an empty list.
    if (!snaps->has_value()) return rt->Envelope("snapshot", json::Value(nullptr), 0).ToJSON();
    const auto count = static_cast<int64_t>((*snaps)->size());
    return rt->Envelope("snapshot", ListJson(**snaps), count).ToJSON();
  };
}

mcp::ToolHandler PreflightHandler(agentsvc::Runtime& rt) {
  // Arguments are ignored: whatever action or id is sent, the answer is always preflight::OK
  // beside the agent identity.
  return [rt = &rt](std::string_view) -> base::Result<json::Value> {
    json::Value v = json::Object();
    v["agent"] = rt->ID().ToJSON();
    v["preflight"] = preflight::OK().ToJSON();
    return v;
  };
}

}  // namespace zfsagent
