/*
 * Lowers the soft descriptor limit and fills all but room free slots with duplicates of descriptor
 * 0. ok_ is set only on success, and the destructor closes the fillers and restores the old limit.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "httpserv/testutil.h"

namespace httpserv::testing {

DescriptorRoom::DescriptorRoom(int room) {
  if (getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
  int highest = 0;
  for (int fd = 0; fd < 65536 && static_cast<rlim_t>(fd) < old_.rlim_cur; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  rlimit low = old_;
  // The new limit is room plus 64 above the highest open descriptor.
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + room + 64);
  if (low.rlim_cur > old_.rlim_cur || setrlimit(RLIMIT_NOFILE, &low) != 0) return;
  for (int fd; (fd = dup(0)) >= 0;) fillers_.push_back(fd);
  if (fillers_.size() < static_cast<size_t>(room)) return;
  for (int i = 0; i < room; ++i) {
    close(fillers_.back());
    fillers_.pop_back();
  }
  ok_ = true;
}

DescriptorRoom::~DescriptorRoom() {
  for (int fd : fillers_) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_);
}

}  // namespace httpserv::testing
