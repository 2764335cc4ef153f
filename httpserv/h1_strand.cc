// HTTP/1.1, the strand's side: reads and parses heads without waiting (the
// head budget and the header clock), hands a complete one to a worker,
// watches the peer while a worker serves, and carries on after an answer.
// The whole design: h1_session.h.
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "httpserv/h1_session.h"

namespace httpserv::internal {

std::string ErrorAnswer(int status, std::string_view text) {
  return base::Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      status, StatusText(status), text.size(), std::string(text));
}

namespace {

bool IsQuietReadError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return true;
  return ec == http::error::end_of_stream || ec == http::error::partial_message;
}

}  // namespace

// ---- The strand's side --------------------------------------------------------

template <class Stream>
void H1Session<Stream>::Begin() {
  std::weak_ptr<H1Session> weak = this->shared_from_this();
  // Asked to close for room (idle, or its peer making no progress), the
  // strand decides: a head may have begun.
  conn_->state.idle().Bind(conn_->core.idle_conns, [weak, strand = conn_->strand](uint64_t ask) {
    net::post(strand, [weak, ask] {
      auto self = weak.lock();
      if (!self || !self->conn_->state.idle().StillAsAsked(ask)) return;
      self->phase_ = Phase::kDone;
      self->conn_->Close();
    });
  });
  // A watch that paused for the worker's own read goes on once it is back.
  sock_.SetResume([weak] {
    if (auto self = weak.lock()) {
      self->Post([](H1Session& s) {
        if (s.phase_ == Phase::kHandling && s.watching_) s.WaitRead(POLLIN);
      });
    }
  });
  ReadHead();
}

template <class Stream>
void H1Session<Stream>::Post(std::function<void(H1Session&)> task) {
  net::post(conn_->strand, [self = this->shared_from_this(), task = std::move(task)] {
    if (self->phase_ != Phase::kDone) task(*self);
  });
}

template <class Stream>
typename H1Session<Stream>::Head H1Session<Stream>::ParseHead(beast::error_code* ec) {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
  }
  try {
    const size_t used = parser_->put(buf_.data(), *ec);
    buf_.consume(used);
  } catch (const std::length_error&) {
    // The parser's field store holds names and values of less than 64 KiB
    // and throws for longer ones, well inside the header limit.
    *ec = http::error::header_limit;
  }
  if (*ec == http::error::need_more) {
    *ec = {};
    return buf_.size() >= kMaxHeaderBytes ? (*ec = http::error::header_limit, Head::kFailed)
                                          : Head::kMore;
  }
  if (*ec) return Head::kFailed;
  if (!parser_->is_header_done()) return Head::kMore;
  // A complete head is the request's now, no longer a head in the making.
  charge_.Release();
  return Head::kComplete;
}

template <class Stream>
bool H1Session<Stream>::ReadNow(beast::error_code* ec, short* want) {
  // Read through a buffer of the thread's, so that a connection that waits
  // keeps none of its own.
  static thread_local char scratch[16 << 10];
  const size_t room = buf_.max_size() - buf_.size();
  if (room == 0) {
    *ec = http::error::header_limit;
    return false;
  }
  const size_t most = std::min(room, sizeof scratch);
  size_t n;
  bool arrived;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    short ignored = 0;
    n = want == nullptr ? stream_.ReadWithin(scratch, most, kNextRequestGrace, *ec, &ignored)
                        : stream_.ReadNow(scratch, most, *ec, want);
    arrived = n > 0;
  } else {
    // Bytes of a record that is not whole yet have arrived too, though
    // nothing can be decrypted of them.
    const uint64_t taken = stream_.record_bytes();
    n = stream_.ReadNow(scratch, most, *ec, want);
    arrived = stream_.record_bytes() != taken;
  }
  if (arrived && !first_ && head_started_ == Clock::time_point{}) head_started_ = Clock::now();
  if (*ec) return false;
  if (!RoomFor(n)) {
    *ec = http::error::header_limit;
    return false;
  }
  const auto dst = buf_.prepare(n);
  std::memcpy(dst.data(), scratch, n);
  buf_.commit(n);
  return true;
}

template <class Stream>
bool H1Session<Stream>::RoomFor(size_t n) {
  const size_t size = buf_.size();
  // What the buffer would grow to by itself: twice its bytes, or what is
  // needed.
  const size_t grown = std::min(buf_.max_size(), std::max(2 * size, size + n));
  // A buffer that grew while a body was read holds more than a head needs:
  // that goes back first, so that it is neither kept nor charged.
  if (buf_.capacity() > std::max(grown, HeadCharge::kFreeHeadBytes)) buf_.shrink_to_fit();
  const size_t holds = buf_.capacity() - size < n ? grown : buf_.capacity();
  if (!charge_.Hold(holds)) return false;
  buf_.reserve(holds);
  return true;
}

template <class Stream>
void H1Session<Stream>::StartHeadClock() {
  if (first_ || deadline_set_) return;
  if (head_started_ == Clock::time_point{}) {
    // Bytes of it came with the request before (pipelined).
    if (buf_.size() == 0) return;
    head_started_ = Clock::now();
  }
  deadline_set_ = true;
  conn_->SetDeadline(head_started_ + conn_->core.header_timeout);
}

template <class Stream>
void H1Session<Stream>::ReadHead() {
  while (true) {
    if (buf_.size() > 0) {
      StartHeadClock();
      beast::error_code ec;
      const Head h = ParseHead(&ec);
      if (h == Head::kComplete) {
        Dispatch();
        return;
      }
      if (h == Head::kFailed) {
        HeadFailed(ec);
        return;
      }
    }
    beast::error_code ec;
    short want = 0;
    if (ReadNow(&ec, &want)) continue;
    if (ec == net::error::would_block) {
      StartHeadClock();
      WaitRead(want);
      // Between requests, nothing of the next one read, nothing TLS must
      // send first: idle.
      conn_->state.idle().Set(!first_ && buf_.size() == 0 &&
                              head_started_ == Clock::time_point{} && want == POLLIN);
      return;
    }
    if (ec == http::error::header_limit) {
      HeadFailed(ec);
      return;
    }
    // The peer's end or a failed read: nothing to answer.
    phase_ = Phase::kDone;
    conn_->Close();
    return;
  }
}

template <class Stream>
void H1Session<Stream>::WaitRead(short want) {
  if (read_pending_) return;
  read_pending_ = true;
  conn_->AsyncWait(want, [self = this->shared_from_this()](const boost::system::error_code& ec) {
    self->read_pending_ = false;
    self->OnReadable(ec);
  });
}

template <class Stream>
void H1Session<Stream>::OnReadable(const boost::system::error_code& ec) {
  conn_->state.idle().Set(false);  // whatever ended the wait, it is over
  // A watch still pending while an answer's rest goes out is no longer
  // wanted: the request is over, and the next is read once the rest is out.
  if (phase_ == Phase::kDone || phase_ == Phase::kSending) return;
  if (ec) {
    // Cancelled: the head's time-out has passed, or the connection closes.
    if (phase_ == Phase::kHead) {
      phase_ = Phase::kDone;
      conn_->Close();
    }
    return;
  }
  if (phase_ == Phase::kHandling) {
    Watch();
  } else {
    ReadHead();
  }
}

template <class Stream>
void H1Session<Stream>::WatchPeer() {
  Post([](H1Session& s) {
    s.watching_ = true;
    if (s.phase_ == Phase::kHandling) s.WaitRead(POLLIN);
  });
}

template <class Stream>
void H1Session<Stream>::Watch() {
  std::shared_ptr<base::Signal> raise;
  switch (sock_.ReadAhead()) {
    case ConnSocket::Ahead::kWatch:
      WaitRead(POLLIN);
      return;
    case ConnSocket::Ahead::kPause:
      return;  // the worker reads; its resume brings the watch back
    case ConnSocket::Ahead::kGone: {
      std::lock_guard<std::mutex> lock(watch_mu_);
      raise = watch_done_;
      break;
    }
  }
  if (raise) raise->Raise();
}

template <class Stream>
void H1Session<Stream>::Dispatch() {
  conn_->SetDeadline({});
  deadline_set_ = false;
  phase_ = Phase::kHandling;
  // The worker reads the socket now: the reactor stops watching it, so that
  // the requests of a busy connection wake nobody else.
  conn_->Detach();
  try {
    conn_->core.workers.Run([self = this->shared_from_this()] { self->Serve(); });
    no_thread_ = std::chrono::milliseconds(0);
  } catch (const std::exception& e) {
    // No thread for this request (the process's cap, or memory): it waits
    // for one to come free, 5 ms doubling to 1 s between tries, and costs
    // none meanwhile.
    if (no_thread_.count() == 0) {
      base::Logf("http: no thread for a request from %s: %s; retrying with back-off up to 1s",
                 conn_->info.remote_addr, e.what());
    }
    no_thread_ = std::min<std::chrono::milliseconds>(
        std::max(no_thread_ * 2, std::chrono::milliseconds(5)), std::chrono::seconds(1));
    conn_->After(no_thread_, [self = this->shared_from_this()] {
      if (self->phase_ == Phase::kHandling) self->Dispatch();
    });
  }
}

template <class Stream>
void H1Session<Stream>::HeadFailed(const beast::error_code& ec) {
  phase_ = Phase::kDone;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    conn_->EndWith(ErrorAnswer(431, "431 Request Header Fields Too Large"));
  } else if (!IsQuietReadError(ec)) {
    conn_->EndWith(ErrorAnswer(400, "400 Bad Request"));
  } else {
    conn_->Close();
  }
}

template <class Stream>
void H1Session<Stream>::After(Then then) {
  switch (then) {
    case Then::kNext:
      phase_ = Phase::kHead;
      watching_ = false;
      ReadHead();
      return;
    case Then::kLinger:
      phase_ = Phase::kDone;
      conn_->EndWith("");
      return;
    case Then::kClose:
      phase_ = Phase::kDone;
      conn_->Close();
      return;
  }
}

// The class (with its members defined in the header) and the strand's side;
// the worker's side is instantiated member by member in h1_worker.cc.
template class H1Session<PlainStream>;
template class H1Session<TlsStream>;

}  // namespace httpserv::internal
