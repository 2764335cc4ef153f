// What an HTTP/2 connection's peer may make it hold, as the session's holder
// sees it after each read: the output that waits for a peer that does not
// read, and the header block that has not ended, with its time-out
// (h2_conn.h).
#include <nghttp2/nghttp2.h>

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <cstring>

#include "httpserv/h2_conn.h"

namespace httpserv::internal {
namespace {

// What may wait for a connection's socket before its peer's frames are no
// longer read: about two of the session's write batches, the one handed to
// the socket and frames nghttp2 has queued (answers' headers, resets,
// acknowledgements), each counted at about what it holds in memory. A peer
// that sends without reading costs no more.
constexpr size_t kMaxWaitingOutput = 128 << 10;
constexpr size_t kQueuedFrameCost = 160;

}  // namespace

bool H2Conn::OutputWaits() {
  const size_t batch = wbuf_.size() - wbuf_off_;
  const size_t queued = nghttp2_session_get_outbound_queue_size(session_) * kQueuedFrameCost;
  return batch + queued > kMaxWaitingOutput;
}

void H2Conn::TrackFrames(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (frame_left_ > 0) {
      const size_t k = std::min(frame_left_, n);
      frame_left_ -= k;
      data += k;
      n -= k;
    } else {
      const size_t k = std::min(frame_head_.size() - frame_head_len_, n);
      std::memcpy(frame_head_.data() + frame_head_len_, data, k);
      frame_head_len_ += k;
      data += k;
      n -= k;
      if (frame_head_len_ < frame_head_.size()) return;
      frame_head_len_ = 0;
      frame_left_ = size_t{frame_head_[0]} << 16 | size_t{frame_head_[1]} << 8 | frame_head_[2];
      const uint8_t type = frame_head_[3];
      frame_ends_block_ = false;
      if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
        block_open_ = true;
        frame_ends_block_ = (frame_head_[4] & NGHTTP2_FLAG_END_HEADERS) != 0;
      }
    }
    if (frame_left_ == 0 && frame_ends_block_) {
      frame_ends_block_ = false;
      block_open_ = false;
      awaiting_first_ = false;
    }
  }
}

void H2Conn::DropHeadCharge() {
  head_charge_.Release();
  charged_id_ = 0;
}

void H2Conn::UpdateHeadClock() {
  if (!block_open_) DropHeadCharge();
  const bool run = block_open_ || awaiting_first_;
  if (run == head_clock_ || dead_) return;
  head_clock_ = run;
  const Clock::time_point deadline = run ? Clock::now() + core_.header_timeout : Clock::time_point{};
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
