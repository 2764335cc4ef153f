// The handlers' side of an HTTP/2 connection: reading a request's body,
// handing over the answer, and the handler's run (h2_conn.h).
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "httpserv/h2_conn.h"

namespace httpserv::internal {

base::Result<std::string> H2Request::ReadBody(size_t max) { return conn_.ReadBody(s_, max); }

bool H2Writer::Send(bool final) {
  std::string cl;
  if (const int64_t length = ContentLength(final); length >= 0) cl = std::to_string(length);
  const bool ok =
      conn_.Deliver(s_, status_, snap_, &body_, SendsBody(), cl, final, deadline_, !on_session_);
  if (!ok) failed_ = true;
  return ok;
}

base::Result<std::string> H2Conn::ReadBody(H2Stream& s, size_t max) {
  std::string out;
  std::unique_lock<std::mutex> lock(mu_);
  while (out.size() < max) {
    s.cv.wait(lock, [&] { return !s.in.empty() || s.in_eof || s.closed || closed_; });
    if (!s.in.empty()) {
      const size_t take = std::min(max - out.size(), s.in.size());
      out.append(s.in, 0, take);
      s.in.erase(0, take);
      // Reopen the window for what the client still has to send; once the
      // body is complete, the answer's hand-over reopens it in one go.
      if (!closed_ && !s.in_eof) {
        s.unconsumed -= take;
        Queue([this, id = s.id, take] { Consume(id, take); });
        lock.unlock();
        Drive();
        lock.lock();
      }
      continue;
    }
    if (s.in_eof) break;
    return base::Error("unexpected EOF");
  }
  return out;
}

bool H2Conn::Deliver(const std::shared_ptr<H2Stream>& s, int status, const Headers& headers,
                     std::string* body, bool sends_body, const std::string& content_length,
                     bool final, Clock::time_point deadline, bool may_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || s->closed || s->failed) return false;
  if (!s->resp_ready) {
    s->resp_ready = true;
    s->status = status;
    s->resp_headers = headers;
    s->has_body = sends_body && (!final || !body->empty());
    s->content_length = content_length;
  }
  if (s->has_body) {
    s->out.append(*body);
    answers_ += body->size();
    if (final) s->out_eof = true;
  }
  body->clear();
  if (final) {
    // The handler is done with the request body: drop what it left and
    // reopen the window with the same hand-over.
    const size_t n = s->DropBody();
    Queue([this, s, n] {
      OnOutput(s);
      if (n > 0) Consume(s->id, n);
    });
    lock.unlock();
    Drive();
    return true;
  }
  Queue([this, s] { OnOutput(s); });
  lock.unlock();
  Drive();
  if (!may_wait) return true;
  lock.lock();
  // The handler goes on while its connection's budget has room, whatever
  // the peer's window; past it, it waits until there is room again or its
  // own bytes are taken (as it would with no budget at all). A handler that
  // set a write deadline (an event stream) asks that its bytes be taken by
  // then: it waits for that, and fails at the deadline.
  const bool until_taken = deadline != Clock::time_point{};
  auto room = [&] {
    return closed_ || s->closed || s->failed || s->out_off >= s->out.size() ||
           (!until_taken && answers_ <= kConnAnswerBudget);
  };
  ++room_waiters_;
  bool in_time = true;
  if (deadline == Clock::time_point{}) {
    room_.wait(lock, room);
  } else {
    in_time = room_.wait_until(lock, deadline, room);
  }
  --room_waiters_;
  if (!in_time) {
    s->failed = true;
    if (!closed_) Queue([this, id = s->id] { Reset(id, NGHTTP2_CANCEL); });
    lock.unlock();
    Drive();
    return false;
  }
  return !(closed_ || s->closed || s->failed);
}

void H2Conn::RunHandlers(std::shared_ptr<H2Stream> s) {
  while (s) s = RunHandler(s);
}

std::shared_ptr<H2Stream> H2Conn::RunHandler(const std::shared_ptr<H2Stream>& s) {
  Request& req = s->req;
  bool ok = false;
  // The last catch of a request's thread: what runs short here ends this
  // connection only.
  try {
    H2Writer w(*this, s, req.method == "HEAD");
    // Not screened where its head ended, for its body had come too.
    const bool admitted = s->admitted.load(std::memory_order_relaxed);
    const ServerCore::Screened screened =
        admitted ? ServerCore::Screened::kAdmitted : core_.CallGate(req, w);
    // Its running handler keeps the connection from being reclaimed, and
    // its answer's bytes will be progress: no stamp here, on a thread other
    // than the one that writes the connection's.
    if (!admitted && screened == ServerCore::Screened::kAdmitted) {
      s->admitted.store(true, std::memory_order_relaxed);
    }
    ok = core_.Serve(req, w, screened);
    if (ok) w.Finish();
  } catch (const std::exception& e) {
    base::Logf("http: closing connection from %s: %s", req.remote_addr, e.what());
    ::shutdown(state_.fd(), SHUT_RDWR);
  }
  EndRequest(state_, req);
  ReleaseRequest(*s);
  {
    std::lock_guard<std::mutex> lock(mu_);
    s->handler = HandlerState::kEnded;
    if (!closed_) {
      try {
        if (!ok) Queue([this, id = s->id] { Reset(id, NGHTTP2_INTERNAL_ERROR); });
        if (s->unconsumed > 0 || !s->in.empty()) Queue([this, s] { AfterHandler(s); });
      } catch (const std::exception&) {
        ::shutdown(state_.fd(), SHUT_RDWR);
      }
    }
  }
  return NextRequest();
}

std::shared_ptr<H2Stream> H2Conn::NextRequest() {
  bool peek;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    peek = !std::exchange(peeking_, true);
  }
  std::shared_ptr<H2Stream> next;
  Drive(&next);
  if (!peek) return next;
  // This thread watches the socket instead of the reactor, in recv(2), for
  // as long as requests keep coming within the moment: a busy connection's
  // requests then cost no hand-over from the reactor.
  const auto until = Clock::now() + kNextRequestGrace;
  bool leave_read = false;
  // Not while the connection's output waits for the peer: nothing is read
  // until it drains.
  while (!next && read_state_.load(std::memory_order_relaxed) != ReadState::kOutputFull &&
         Clock::now() < until) {
    int err = 0;
    if (!conn_->sock.WaitWithin(kNextRequestGrace, &err)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) break;
    }
    if (!Drive(&next)) {
      leave_read = true;  // to the session's holder
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    peeking_ = false;
  }
  // The holder's next step reads what has come, and the reactor watches again.
  try {
    Queue([this, leave_read] {
      if (leave_read) ReadReady(POLLIN);
    });
  } catch (const std::exception&) {
    ::shutdown(state_.fd(), SHUT_RDWR);
  }
  Drive();
  return next;
}

void H2Conn::ReleaseRequest(H2Stream& s) {
  s.authority = std::string();
  Request& r = s.req;
  r.method = std::string();
  r.headers = Headers();
  r.target = std::string();
  r.path = std::string();
  r.verified_chain = {};
  r.context.reset();
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= std::exchange(s.held, 0);
}

void H2Conn::AnswerTaken(size_t n) {
  answers_ -= n;
  if (room_waiters_ > 0) room_.notify_all();
}

void H2Conn::DropOutput(H2Stream& s) {
  AnswerTaken(s.out.size() - s.out_off);
  s.out = std::string();
  s.out_off = 0;
  UpdateBlocked(s, false, 0);
}

}  // namespace httpserv::internal
