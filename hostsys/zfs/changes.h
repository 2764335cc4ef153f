// ZFS changes, send streams and the mutation gate.
//
// Each operation runs synchronously and returns once the library call has
// finished. Every operation but SendSnapshot is gated: it runs only while the
// environment variable QUARVEL_ZFS_ALLOW_MUTATIONS is exactly "1", read
// afresh at every call, and the gate is checked before anything else.
// Then each operation checks its argument rule, and the library refuses
// whatever else it does not accept.
//
// A name holding a NUL character is refused (the library would see a
// shorter name than the one checked): with the operation's argument message
// where it has one, else with "zfs: name %q holds a NUL character". A path
// holding one fails as the system's open would, with "invalid argument".
//
// The operations take no lock and may run during a listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zfs {

// Kind of the one error every refused call returns, with the text
// "hostsys/zfs: mutations disabled (set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)".
extern const base::ErrorKind kMutationsDisabled;

// True exactly when QUARVEL_ZFS_ALLOW_MUTATIONS is present with the value "1".
bool MutationsAllowed();

base::Status CreateDataset(std::string_view name);
base::Status DestroyDataset(std::string_view name);
base::Status DestroySnapshot(std::string_view dataset, std::string_view snap);
base::Status CreateSnapshot(std::string_view dataset, std::string_view snap);
base::Status CloneDataset(std::string_view origin, std::string_view target);
base::Status PromoteDataset(std::string_view name);
base::Status RollbackDataset(std::string_view dataset, std::string_view snap);

// Writes the snapshot's send stream (incremental from base unless base is
// empty) to dest, a path used as given (relative to the working directory
// when not absolute). Not gated: it changes no pool, so it may write only a
// regular file: a symbolic link as the last component, anything that is not
// a regular file (refused without blocking) and any of own_files (the agent's
// own files, matched by device and inode) are refused untouched. A new file
// is created with mode 0600; an existing one is overwritten in place and
// keeps its mode, but only once the snapshot and the base are known to
// exist, so an earlier failure leaves it as it was. A send that fails
// partway leaves what was written. Succeeds only once the stream is synced
// and the file closed without error.
base::Status SendSnapshot(std::string_view snapshot, std::string_view from, std::string_view dest,
                          const std::vector<std::string>& own_files = {});

// Receives the stream in the file src as the snapshot. src must be a
// regular file (symbolic links are followed); anything else, a FIFO
// included, is refused at once.
base::Status ReceiveSnapshot(std::string_view snapshot, std::string_view src);

}  // namespace zfs
