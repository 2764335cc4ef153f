// What an HTTP/2 connection's peer may make it hold, as the session's holder
// sees it while it feeds the session what it reads: the output that waits
// for a peer that does not read, the answers owed to the requests read so
// far, and the header block that has not ended, with its time-out
// (h2_conn.h).
#include <nghttp2/nghttp2.h>

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <utility>

#include "httpserv/h2_conn.h"

namespace httpserv::internal {
namespace {

// What a frame in nghttp2's queue holds beside its payload (its queue item).
constexpr size_t kQueuedFrameCost = 160;
constexpr size_t kFrameHeaderBytes = 9;
// What a complete request counts for until its answer's head is handed
// over: its parsed size, up to this. An answer's head repeats at most a
// field or two of its request; a handler that holds a large request for long
// is the connection's request budget's to bound, not a reason to stop
// reading its peer.
constexpr size_t kMaxOwedPerRequest = 8 << 10;

}  // namespace

size_t H2Conn::SocketOutput() {
  const size_t batch = wbuf_.capacity();
  const size_t queued = nghttp2_session_get_outbound_queue_size(session_) * kQueuedFrameCost;
  return batch + queued + queued_head_bytes_;
}

void H2Conn::HeadGone(int32_t id) {
  const auto it = queued_heads_.find(id);
  if (it == queued_heads_.end()) return;
  queued_head_bytes_ -= it->second;
  queued_heads_.erase(it);
}

void H2Conn::Owe(H2Stream& s) {
  if (s.owed != 0 || s.resp_submitted) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!s.in_eof || s.handler == HandlerState::kNone || s.handler == HandlerState::kEnded) return;
    s.owed = std::clamp<size_t>(s.held, 1, kMaxOwedPerRequest);
  }
  owed_ += s.owed;
}

void H2Conn::Repay(H2Stream& s) { owed_ -= std::exchange(s.owed, 0); }

ssize_t H2Conn::FeedSession(const uint8_t* data, size_t n) {
  if (n == 0) return 0;
  return nghttp2_session_mem_recv(session_, data, n);
}

ssize_t H2Conn::Feed(const uint8_t* data, size_t n) {
  std::string joined;
  if (!unfed_.empty()) {
    joined.swap(unfed_);
    joined.append(reinterpret_cast<const char*>(data), n);
    data = reinterpret_cast<const uint8_t*>(joined.data());
    n = joined.size();
  }
  feed_paused_ = false;
  size_t off = 0;  // where the frames have been followed to
  size_t fed = 0;  // where the session has been fed to
  while (off < n) {
    if (frame_left_ > 0) {
      const size_t k = std::min(frame_left_, n - off);
      frame_left_ -= k;
      off += k;
    } else {
      // A frame's header: only a whole one tells what follows.
      if (n - off < kFrameHeaderBytes) break;
      const uint8_t* h = data + off;
      const uint8_t type = h[3];
      if (type == NGHTTP2_HEADERS) {
        // A new header block, perhaps a new request: the session first
        // takes what came before, then it is read only if its answer would
        // not pass what may wait for the peer.
        const ssize_t rv = FeedSession(data + fed, off - fed);
        if (rv < 0) return rv;
        fed = off;
        if (!MayReadRequest()) {
          feed_paused_ = true;
          break;
        }
        block_open_ = true;
        ++blocks_begun_;
      }
      frame_ends_block_ = (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) &&
                          (h[4] & NGHTTP2_FLAG_END_HEADERS) != 0;
      frame_left_ = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
      off += kFrameHeaderBytes;
    }
    if (frame_left_ == 0 && frame_ends_block_) {
      frame_ends_block_ = false;
      block_open_ = false;
      awaiting_first_ = false;
    }
  }
  const ssize_t rv = FeedSession(data + fed, off - fed);
  unfed_.assign(reinterpret_cast<const char*>(data) + off, n - off);
  // A connection that waits keeps no buffer beyond a frame header's bytes.
  if (unfed_.empty()) std::string().swap(unfed_);
  return rv;
}

void H2Conn::DropHeadCharge() {
  head_charge_.Release();
  charged_id_ = 0;
}

void H2Conn::UpdateHeadClock() {
  if (!block_open_) DropHeadCharge();
  const uint64_t clock_for = awaiting_first_ ? 1 : block_open_ ? 1 + blocks_begun_ : 0;
  if (clock_for == clock_for_ || dead_) return;
  clock_for_ = clock_for;
  const Clock::time_point deadline = clock_for == 0   ? Clock::time_point{}
                                     : clock_for == 1 ? conn_->first_deadline
                                                      : Clock::now() + core_.header_timeout;
  // The timer is the strand's; a handler's thread that holds the session
  // hands the change over, and may be overtaken by a later change made on
  // the strand itself: only the newest is made.
  const uint64_t change = ++clock_changes_;
  net::dispatch(conn_->strand, [self = shared_from_this(), deadline, change] {
    if (change <= self->clock_applied_) return;
    self->clock_applied_ = change;
    self->conn_->SetDeadline(deadline);
  });
}

}  // namespace httpserv::internal
