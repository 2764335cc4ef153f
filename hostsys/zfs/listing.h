// Pool and dataset listings over the shim. No listing changes the host.
//
// The shim's callbacks carry no context, so every listing gathers into
// package-level collectors; one listing lock serialises ListPools,
// ListDatasets and ListDatasetDetails for their whole run. Concurrent calls
// queue on it. The changes (changes.h) never take it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "hostsys/zfs/records.h"

namespace zfs {

// Every pool in the library's order; an empty list when there is none.
base::Result<std::vector<Pool>> ListPools();

// Every file system, volume and snapshot as volume records, in walk order
// (a dataset, its children's subtrees, then its own snapshots). A non-empty
// root keeps the dataset of that name with its descendants and all their
// snapshots. An empty list when nothing matches.
base::Result<std::vector<domain::Volume>> ListDatasets(const std::string& root);

// Snapshot names of the whole listing, or with a dataset only that dataset's
// own snapshots; absent (not empty) when there is none.
base::Result<std::optional<std::vector<Snapshot>>> ListSnapshots(const std::string& dataset);

// The per-pool detail walk with every file system and volume's properties.
// Pools that cannot be read safely are reported as unread instead; any
// failure to read a dataset fails the whole listing.
base::Result<DatasetListing> ListDatasetDetails();

}  // namespace zfs
