// The shim over the OpenZFS user-space libraries: plain C functions with
// standard types only, so that no other code ever includes the ZFS headers
// (they put their own directories before the system's and break other
// libraries in the same translation unit).
//
// Two implementations exist: shim_libzfs.cc over the real libraries (linked
// into the agent), and shim_fake.cc over an in-memory model (linked into the
// tests). The listing code implements the three callbacks below.
//
// Result codes: 0 success; -1 the libraries could not be initialised; -2/-3
// the snapshot request list could not be built (qvd_snap); 1..4 the outcome
// of one pool's detail walk (qvd_walk_pool); any other value is the library
// call's own result, passed through unchanged.
//
// Threading: every function may be called from any thread; initialisation
// happens once, under the shim's own mutex, and is retried after a failure.
// The listing functions and qvd_error_description share one library handle
// and one static property record, so callers must never run two of them at
// the same time (the listing code serialises them under its listing lock).
// The change functions need no lock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of each text buffer of the property record.
#define QVD_PROP_BUFSIZE 8192

// One dataset's properties during qvd_walk_pool. A single static instance is
// rewritten for every dataset and handed to qvdAddDatasetProps; it is valid
// only during that callback, so the receiver copies what it keeps.
typedef struct qvd_props {
  const char* name;    // full dataset name
  const char* kind;    // "filesystem", "volume" or "unknown"
  const char* failed;  // label of the first unreadable property, or NULL
  uint64_t used;
  uint64_t available;
  uint64_t referenced;
  uint64_t quota;  // 0 for non-file systems and when there is no quota
  char mountpoint[QVD_PROP_BUFSIZE];  // file systems only; "" otherwise
  char compression[QVD_PROP_BUFSIZE];
  char encryption[QVD_PROP_BUFSIZE];
  char origin[QVD_PROP_BUFSIZE];  // "" when not a clone or unreadable
} qvd_props;

// Walk outcomes of qvd_walk_pool.
enum {
  QVD_WALK_ROOT_NOT_FOUND = 1,  // root file system: no such dataset
  QVD_WALK_ROOT_UNREADABLE = 2, // root file system: any other open failure
  QVD_WALK_PARTWAY = 3,         // a child iteration failed; see *err
  QVD_WALK_SUSPENDED = 4,       // the pool is suspended; nothing was opened
};

// Changes (libzfs_core and libnvpair only).
int32_t qvd_create_fs(const char* name);
int32_t qvd_destroy(const char* name);
int32_t qvd_snap(const char* snapshot);
int32_t qvd_clone(const char* target, const char* origin);
int32_t qvd_promote(const char* name);
int32_t qvd_rollback_to(const char* dataset, const char* snapshot);
// base NULL or "" asks for a full stream. The descriptor stays the caller's.
int32_t qvd_send(const char* snapshot, const char* base, int fd);
int32_t qvd_receive(const char* snapshot, int fd);
// 0 when the dataset or snapshot exists, ENOENT when it does not (the
// library gives no reason beyond that).
int32_t qvd_exists(const char* name);

// Listings (libzfs; serialised by the caller).
int32_t qvd_list_pools(void);
int32_t qvd_list_datasets(void);
int32_t qvd_walk_pool(const char* pool, int32_t* err);
// The library's text for the last error of the handle; "" before the
// libraries were initialised. Never initialises them.
const char* qvd_error_description(void);

// Callbacks the listing code implements. Texts are valid only during the call.
void qvdAddPool(const char* name, const char* state, uint64_t size,
                uint64_t allocated, uint64_t free);
void qvdAddDataset(const char* name, const char* mountpoint, uint64_t used,
                   uint64_t available, const char* kind);
void qvdAddDatasetProps(const qvd_props* props);

#ifdef __cplusplus
}  // extern "C"
#endif
