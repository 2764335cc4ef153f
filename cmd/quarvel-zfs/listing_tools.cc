#include "cmd/quarvel-zfs/listing_tools.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "domain/domain.h"
#include "hostsys/zfs/listing.h"
#include "preflight/preflight.h"

namespace zfsagent {

const base::ErrorKind kNotFound{"not found"};

base::Error errNotFound(std::string_view name) {
  return base::Error("not found: " + std::string(name), &kNotFound);
}

namespace {

// The optional arguments of volume.list and snapshot.list.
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

}  // namespace zfsagent
