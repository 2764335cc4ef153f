// Package-internal pieces of hostsys/zfs, declared here so that the tests
// can check them directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/domain.h"

namespace zfs {

// Pool state text to health: ACTIVE/ONLINE healthy, DEGRADED degraded,
// FAULTED/REMOVED/UNAVAIL faulted, anything else watch (any letter case).
domain::HealthStatus PoolHealth(std::string_view state);

// Reports a pool-filter variable present in the environment (even empty),
// which would make libzfs hide pools. lookup returns a variable's value or
// nullopt when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
base::Status PoolFilterSet(const EnvLookup& lookup);

// Exactly one "@" with at least one character on each side.
bool IsSnapshotName(std::string_view s);

base::Status ValidateCloneArgs(std::string_view origin, std::string_view target);
base::Status ValidatePromoteArg(std::string_view name);
base::Status ValidateRollbackArgs(std::string_view dataset, std::string_view snap);
base::Status ValidateSendArgs(std::string_view snapshot, std::string_view from);
base::Status ValidateReceiveArg(std::string_view snapshot);

}  // namespace zfs
