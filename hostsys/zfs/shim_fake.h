// Control of the in-memory shim (shim_fake.cc), for tests only.
//
// The fake implements the same qvd_* functions as the real shim over a model
// of pools and datasets, visiting them in model order the way the libraries
// would, and can be told to fail in every way the listing and change code
// must handle. Link hostsys_zfs_fake instead of hostsys_zfs_real.
//
// The model is replaced as a whole (SetModel) and the changes edit it in
// place; listings iterate over the model as it was when they started, so
// listings and changes may run concurrently. Like the real shim, the fake
// keeps one static property record and one "last error" text, which only
// serialised listings may touch.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zfs::fake {

// The libraries' "no such pool or dataset" error number.
inline constexpr int32_t kEzfsNoent = 2009;

struct Dataset {
  std::string name{};               // full name: "tank", "tank/a", "tank/a@s"
  std::string kind = "filesystem";  // "filesystem", "volume", "snapshot";
                                    // anything else is a type the shim
                                    // does not know
  uint64_t used = 0;
  uint64_t available = 0;
  uint64_t referenced = 0;
  uint64_t quota = 0;
  std::string mountpoint{};
  std::string compression = "off";
  std::string encryption = "off";
  std::string origin{};
  // Property labels whose read fails: "used", "available", "referenced",
  // "quota", "mountpoint", "compression", "encryption", "origin".
  std::set<std::string> unreadable{};
  // Nonzero: iterating this dataset's child file systems visits the first
  // child_iter_fail_after children and then fails with this value.
  int32_t child_iter_failure = 0;
  int child_iter_fail_after = 0;
};

struct Pool {
  std::string name{};
  std::optional<std::string> state = "ONLINE";  // nullopt: the library gives none
  uint64_t size = 0;
  uint64_t allocated = 0;
  uint64_t free = 0;
  // The state the detail walk sees when it looks again before opening the
  // root (a pool can be suspended after it was listed); nullopt: state.
  std::optional<std::string> state_at_walk{};
  // Nonzero: opening the root file system fails with this libzfs error
  // number, and the library's description becomes root_error_description.
  int32_t root_open_errno = 0;
  std::string root_error_description{};
  // Every dataset of the pool, its root file system (named like the pool)
  // included, in the order the library would give children and snapshots.
  std::vector<Dataset> datasets{};
};

struct Model {
  std::vector<Pool> pools{};
  int32_t pool_iter_failure = 0;     // qvd_list_pools returns this after the pools
  int32_t dataset_iter_failure = 0;  // qvd_list_datasets the same
  // Every change call takes this long before it touches the model (a slow
  // pool, for tests of what happens while a change is under way).
  int change_delay_ms = 0;
};

// One change call as it reached the library.
struct Call {
  std::string op;  // "create", "destroy", "snap", "clone", "promote",
                   // "rollback", "send", "receive"
  std::vector<std::string> args;  // names as passed; receive adds the bytes read
  // For send and receive: how the caller opened the descriptor.
  bool close_on_exec = false;
  int access_mode = -1;  // O_RDONLY, O_WRONLY or O_RDWR

};

// Back to an uninitialised library, an empty model and no failures.
void Reset();
void SetModel(Model m);
Model GetModel();

// The next `times` initialisations fail (-1: all of them).
void FailInit(int times);
int InitAttempts();
bool Initialised();

// qvd_walk_pool answers -1, as if the libraries could not be initialised.
void FailWalkInit(bool fail);

// The library call of `op` returns rc instead of doing the change.
void FailChange(const std::string& op, int32_t rc);
// qvd_snap fails while building its request list: -2 or -3.
void FailSnapRequest(int32_t code);

std::vector<Call> Calls();

}  // namespace zfs::fake
