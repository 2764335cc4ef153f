// What an HTTP/2 connection's peer may make it hold, as the session's holder
// sees it while it feeds the session what it reads: whether the peer is read
// (the output that waits for a peer that does not read), whether a new
// stream may open (the answers owed to the requests read so far, and those
// that wait for the peer's window), and the header block that has not
// ended, with its time-out (h2_conn.h).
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
// What an answer's head holds in nghttp2's copy beside what it echoes of its
// request: a status, a date, a type and a length, more or less.
constexpr size_t kAnswerHeadBase = 128;
// A peer that gives a new stream less window than this makes its answer
// wait for WINDOW_UPDATEs from the start.
constexpr uint32_t kMinAnswerWindow = 1 << 10;

}  // namespace

size_t H2Conn::SocketOutput() {
  const size_t unsent = wbuf_.size() - wbuf_off_;
  const size_t queued = nghttp2_session_get_outbound_queue_size(session_) * kQueuedFrameCost;
  return unsent + queued + queued_head_bytes_;
}

void H2Conn::DecideRead() {
  ReadState state = ReadState::kOpen;
  // Full only while the socket is waited for, which brings the next
  // decision.
  if (write_want_ != 0 && SocketOutput() > kMaxWaitingOutput) {
    state = ReadState::kOutputFull;
  } else if (read_want_ != 0) {
    state = ReadState::kWaiting;
  }
  read_state_.store(state, std::memory_order_relaxed);
}

void H2Conn::ReadReady(short event) {
  if (read_want_ != event) return;
  read_want_ = 0;
  DecideRead();
}

bool H2Conn::RoomForStream() {
  if (held_ >= kConnRequestBudget) return false;
  if (SocketOutput() + owed_ > kMaxWaitingOutput) return false;
  // Answers that wait for the peer's window each keep what they hold, and
  // perhaps a thread, until it opens: a peer that gives new streams no
  // window gets a handful of them, whatever their handlers do.
  const bool no_window =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) <
      kMinAnswerWindow;
  return (no_window ? streams_.size() : blocked_) < kMaxBlockedAnswers;
}

int64_t H2Conn::AnswerWindow(const H2Stream& s) {
  return std::min(nghttp2_session_get_stream_remote_window_size(session_, s.id),
                  nghttp2_session_get_remote_window_size(session_));
}

void H2Conn::UpdateBlocked(H2Stream& s, bool waits, size_t taken) {
  // nghttp2 counts a frame against the windows once it has gone: the
  // windows are still those before the bytes just taken.
  const bool blocked = waits && AnswerWindow(s) - static_cast<int64_t>(taken) <= 0;
  if (blocked == s.window_blocked) return;
  s.window_blocked = blocked;
  blocked ? ++blocked_ : --blocked_;
}

void H2Conn::NoteWindow(H2Stream& s) {
  // With room in its windows, whatever waits goes: no need to look.
  if (AnswerWindow(s) > 0) {
    UpdateBlocked(s, false, 0);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  UpdateBlocked(s, s.out_off < s.out.size(), 0);
}

void H2Conn::HeadGone(int32_t id) {
  const auto it = queued_heads_.find(id);
  if (it == queued_heads_.end()) return;
  queued_head_bytes_ -= it->second;
  queued_heads_.erase(it);
}

void H2Conn::Owe(H2Stream& s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!s.in_eof || s.handler == HandlerState::kNone || s.handler == HandlerState::kEnded) return;
  }
  OweHead(s);
}

void H2Conn::OweHead(H2Stream& s) {
  if (s.owed != 0 || s.resp_submitted) return;
  s.owed = kAnswerHeadBase + s.echoed;
  owed_ += s.owed;
}

void H2Conn::Repay(H2Stream& s) { owed_ -= std::exchange(s.owed, 0); }

ssize_t H2Conn::Feed(const uint8_t* data, size_t n) {
  std::string joined;
  if (!unfed_.empty()) {
    joined.swap(unfed_);
    joined.append(reinterpret_cast<const char*>(data), n);
    data = reinterpret_cast<const uint8_t*>(joined.data());
    n = joined.size();
  }
  size_t off = 0;  // where the frames have been followed to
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
  const ssize_t rv = off == 0 ? 0 : nghttp2_session_mem_recv(session_, data, off);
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
  const bool runs = awaiting_first_ || block_open_;
  // A block that begins while the clock runs for the one before restarts
  // it; the first request's runs from the connection's start.
  const bool same = runs ? clock_on_ && (awaiting_first_ || clock_block_ == blocks_begun_) : !clock_on_;
  if (same || dead_) return;
  clock_on_ = runs;
  clock_block_ = blocks_begun_;
  SetHeadDeadline(runs ? Clock::now() + core_.header_timeout : Clock::time_point{});
}

bool H2Conn::HeldBackWhileTaking(Clock::time_point now) const {
  return read_state_.load(std::memory_order_relaxed) == ReadState::kOutputFull &&
         output_taken_ != Clock::time_point{} && now - output_taken_ < core_.header_timeout;
}

void H2Conn::SetHeadDeadline(Clock::time_point deadline) {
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
