#include "httpserv/reclaim.h"

#include <algorithm>

#include "httpserv/platform.h"

namespace httpserv::internal {

PeerProgress::PeerProgress(int fd) : fd_(fd) { Moved(); }

Clock::time_point PeerProgress::Look(Clock::time_point now, size_t* queued) {
  // What was written before the queue is read: a write in between makes the
  // peer seem to have taken less, never more.
  const uint64_t written = written_.load(std::memory_order_relaxed);
  const long q = SendQueueBytes(fd_);
  *queued = q > 0 ? static_cast<size_t>(q) : 0;
  if (q < 0 || static_cast<uint64_t>(q) > written) return moved();
  const uint64_t taken = written - static_cast<uint64_t>(q);
  if (looked_ && taken > taken_ && taken_ < answers_end_.load(std::memory_order_relaxed)) {
    Stamp(now);
  }
  if (!looked_ || taken > taken_) taken_ = taken;
  looked_ = true;
  return moved();
}

std::vector<size_t> ReclaimOrder(const std::vector<Weighed>& conns, Clock::time_point now,
                                 Clock::duration quiet, size_t n) {
  std::vector<size_t> idle, stalled;
  for (size_t i = 0; i < conns.size(); ++i) {
    const Weighed& c = conns[i];
    if (c.HoldsNothing()) {
      idle.push_back(i);
    } else if (!c.running && now - c.moved >= quiet) {
      stalled.push_back(i);
    }
  }
  std::vector<size_t> order;
  // The first of v by less, as many as there is room for.
  auto take = [&](std::vector<size_t>& v, auto less) {
    const auto k = static_cast<std::ptrdiff_t>(std::min(v.size(), n - order.size()));
    std::partial_sort(v.begin(), v.begin() + k, v.end(), less);
    order.insert(order.end(), v.begin(), v.begin() + k);
  };
  take(idle, [&](size_t a, size_t b) { return conns[a].period < conns[b].period; });
  take(stalled, [&](size_t a, size_t b) {
    return conns[a].moved != conns[b].moved ? conns[a].moved < conns[b].moved : a < b;
  });
  return order;
}

}  // namespace httpserv::internal
