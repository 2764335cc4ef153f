/*
 * Serves one accepted connection on its strand. Start registers it with the core, then either
 * hands the plain stream to HTTP/1.1 or runs the TLS handshake, where each step that would block
 * becomes an AsyncWait on the reactor, and chooses HTTP/1.1 or HTTP/2 from what was negotiated.
 * One timer serves both deadlines and delayed calls, and Rearm numbers each arming so that a
 * completion queued for an older one does nothing. Send and EndWith write without blocking and
 * wait on the reactor while the socket is full. EndWith then shuts down the write side, and Linger
 * drains the peer for up to kLinger before Close, which only cancels waits.
 */
#include "httpserv/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <string_view>
#include <utility>

#include "base/log.h"
#include "httpserv/h1.h"
#include "httpserv/h2.h"
#include "httpserv/internal.h"
#include "httpserv/tls.h"

namespace httpserv::internal {

namespace beast = boost::beast;

namespace {
// How long a closing connection reads what its peer still sends.
constexpr auto kLinger = std::chrono::milliseconds(500);
}  // namespace

// Member order matters here: sock is declared before state, and desc_ and timer_ after strand, so
// each is built from members already constructed.
Conn::Conn(ServerCore& core, net::io_context& ioc, SSL_CTX* tls, Accepted& a)
    : core(core),
      sock(std::exchange(a.fd, -1)),
      state(sock.fd(), &sock.progress()),
      strand(net::make_strand(ioc)),
      first_deadline(a.at + core.header_timeout),
      desc_(strand),
      timer_(strand),
      plain_(sock) {
  info.remote_addr = a.remote;
  if (tls != nullptr) tls_ = std::make_unique<TlsStream>(tls, sock);
  boost::system::error_code ec;
  desc_.assign(sock.fd(), ec);
  if (ec) throw boost::system::system_error(ec);
}

Conn::~Conn() {
  // The descriptor is sock's to close, after the reactor has let go of it.
  desc_.release();
  if (registered_) core.Unregister(&state);
}

void Conn::Start() {
  net::dispatch(strand, [self = shared_from_this()] {
    if (!self->core.Register(&self->state)) return;  // closed meanwhile
    self->registered_ = true;
    // The first deadline counts from the accept time, so time spent queued before Start counts
    // against the header time-out too.
    self->SetDeadline(self->first_deadline);
    try {
      if (self->tls_ == nullptr) {
        StartH1(self, self->plain_);
      } else {
        self->Handshake();
      }
    } catch (const std::exception& e) {
      base::Logf("http: closing connection from %s: %s", self->info.remote_addr, e.what());
      self->Close();
    }
  });
}

void Conn::AsyncWait(short events, WaitDone done) {
  // The wait is posted rather than called inline, so done never runs inside AsyncWait's caller.
  if (closed_) {
    net::post(strand, [done = std::move(done)] { done(net::error::operation_aborted); });
    return;
  }
  // Detach released desc_; the next wait puts the same descriptor back on the reactor.
  if (!attached_) {
    boost::system::error_code ec;
    desc_.assign(sock.fd(), ec);
    if (ec) {
      net::post(strand, [done = std::move(done), ec] { done(ec); });
      return;
    }
    attached_ = true;
  }
  // If POLLOUT is among events, the wait is for writing only. The handler holds self, so the
  // connection outlives a pending wait.
  desc_.async_wait((events & POLLOUT) != 0 ? net::posix::stream_descriptor::wait_write
                                           : net::posix::stream_descriptor::wait_read,
                   [self = shared_from_this(), done = std::move(done)](
                       const boost::system::error_code& ec) { done(ec); });
  // Asio switches the descriptor to non-blocking for its waits, and keeps it
  // so after letting go of it.
  sock.Unblocked();
}

// Cancelling only queues the old completion with an error. The arming number also drops one that
// was already queued: for example, after arming 3 is replaced, the new arming is 4, and the
// completion of 3 sees arming_ 4 and returns.
uint64_t Conn::Rearm() {
  deadline_ = {};
  deadline_passed_ = false;
  timer_.cancel();
  return ++arming_;
}

void Conn::SetDeadline(Clock::time_point deadline) {
  // A closed connection keeps no timer: it goes once nobody holds it.
  if (closed_) return;
  const uint64_t arming = Rearm();
  if (deadline == Clock::time_point{}) return;
  deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), arming](const boost::system::error_code& ec) {
    // A completion already queued when the timer was armed anew (or the
    // connection closed) is stale: only the newest arming may act.
    if (ec || arming != self->arming_ || self->closed_) return;
    self->deadline_passed_ = true;
    boost::system::error_code ignored;
    // Pending waits end with operation_aborted. Callers tell this apart from a Close through
    // deadline_passed, as Handshake does.
    self->desc_.cancel(ignored);
  });
}

void Conn::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (closed_) return;
  const uint64_t arming = Rearm();
  timer_.expires_after(delay);
  timer_.async_wait(
      [self = shared_from_this(), arming, fn = std::move(fn)](const boost::system::error_code& ec) {
        // After shares the timer with SetDeadline, so scheduling fn drops any deadline, and a
        // later SetDeadline or Close drops fn.
        if (!ec && arming == self->arming_ && !self->closed_) fn();
      });
}

void Conn::Detach() {
  if (!attached_) return;
  desc_.release();
  attached_ = false;
}

void Conn::Close() {
  if (closed_) return;
  // Rearm comes first, so a timer completion already queued finds a stale arming as well as
  // closed_.
  Rearm();
  closed_ = true;
  boost::system::error_code ignored;  // a detached socket has no waits to cancel
  desc_.cancel(ignored);
}

void Conn::EndWith(std::string_view answer, bool raw) {
  if (closed_) return;
  SetDeadline({});
  beast::error_code ec;
  short want = 0;
  // A short answer that does not fit the socket now goes unsaid: the peer
  // is not reading, and nothing here waits for it.
  const size_t put = Put(answer.data(), answer.size(), raw, ec, &want);
  // A connection already aborted is closed without the shutdown and linger.
  if (put < answer.size() || state.aborted()) {
    Close();
    return;
  }
  ::shutdown(sock.fd(), SHUT_WR);
  Linger(Clock::now() + kLinger, 0);
}

size_t Conn::Put(const char* data, size_t n, bool raw, beast::error_code& ec, short* want) {
  if (raw || tls_ == nullptr) {
    *want = POLLOUT;
    size_t retry = 0;
    return plain_.WriteSomeNow(net::buffer(data, n), ec, &retry);
  }
  return tls_->WriteNow(data, n, ec, want);
}

struct Conn::Outgoing {
  std::string data;
  size_t off = 0;
  size_t retry = 0;
  std::function<void(bool)> done;
};

void Conn::Send(std::string out, size_t retry, Clock::time_point deadline,
                std::function<void(bool)> done) {
  if (deadline != Clock::time_point{}) SetDeadline(deadline);
  SendSome(std::make_shared<Outgoing>(Outgoing{std::move(out), 0, retry, std::move(done)}));
}

void Conn::SendSome(std::shared_ptr<Outgoing> out) {
  beast::error_code ec;
  while (!ec && out->off < out->data.size()) {
    if (closed_ || state.aborted()) {
      ec = net::error::operation_aborted;
      break;
    }
    short want = 0;
    // For example, Send with 1000 bytes and retry 300 offers those 300 first; once they are taken,
    // retry is 0 and the rest go whole.
    const size_t n = out->retry != 0 ? out->retry : out->data.size() - out->off;
    const size_t put = Put(out->data.data() + out->off, n, false, ec, &want);
    // Nothing was taken and off is unchanged, so the same bytes are offered again after the wait,
    // as TLS requires.
    if (ec == net::error::would_block) {
      AsyncWait(want, [self = shared_from_this(), out](const boost::system::error_code& wec) {
        if (wec) {
          self->SetDeadline({});
          out->done(false);
        } else {
          self->SendSome(out);
        }
      });
      return;
    }
    out->off += put;
    out->retry = 0;
  }
  // What was sent leaves no deadline behind.
  if (deadline_ != Clock::time_point{}) SetDeadline({});
  out->done(!ec);
}

void Conn::Linger(Clock::time_point until, size_t taken) {
  char scratch[4096];
  // kMaxDrainBytes bounds how much a peer that keeps sending can make this read before the close.
  while (taken < kMaxDrainBytes) {
    int err = 0;
    const ssize_t n = sock.Read(scratch, sizeof scratch, false, {}, &err);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    // Bytes read are thrown away. The peer's end (0), any other error, or a passed deadline ends
    // the loop in Close.
    if (n < 0 && err == EAGAIN && Clock::now() < until) {
      // The deadline is armed only once per linger, so that each further wait does not rearm the
      // timer.
      if (deadline_ != until) SetDeadline(until);
      AsyncWait(POLLIN, [self = shared_from_this(), until, taken](const boost::system::error_code& ec) {
        if (ec) {
          self->Close();
          return;
        }
        self->Linger(until, taken);
      });
      return;
    }
    break;
  }
  Close();
}

void Conn::Handshake() {
  short want = 0;
  const beast::error_code ec = tls_->HandshakeNow(&want);
  if (!ec) {
    // This drops the handshake's deadline. HTTP/2 starts with none from here; HTTP/1.1 gets
    // first_deadline back.
    SetDeadline({});
    info.tls = true;
    info.verified_chain = VerifiedChain(tls_->native_handle());
    if (NegotiatedH2(tls_->native_handle())) {
      StartH2(shared_from_this(), *tls_);
    } else {
      // The first request's head keeps the connection's first deadline.
      SetDeadline(first_deadline);
      StartH1(shared_from_this(), *tls_);
    }
    return;
  }
  if (ec != net::error::would_block) {
    HandshakeFailed(ec);
    return;
  }
  AsyncWait(want, [self = shared_from_this()](const boost::system::error_code& wec) {
    if (wec) {
      // A wait cancelled by the deadline is reported as a timeout rather than as the cancellation.
      self->HandshakeFailed(self->deadline_passed() ? beast::error_code(beast::error::timeout)
                                                    : beast::error_code(wec));
      return;
    }
    self->Handshake();
  });
}

void Conn::HandshakeFailed(const beast::error_code& ec) {
  if (IsPlainHttpRequest(ec)) {
    // A client speaking plain HTTP to the TLS port gets a readable answer.
    static constexpr std::string_view kMsg =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    // OpenSSL's error queue is per thread, so it is emptied to keep this failure from showing in
    // the thread's next connection.
    ERR_clear_error();
    EndWith(kMsg, true);
    return;
  }
  // Nothing is logged when the connection was aborted or its wait cancelled.
  if (!state.aborted() && ec != net::error::operation_aborted) {
    base::Logf("http: TLS handshake error from %s: %s", info.remote_addr, HandshakeErrorText(ec));
  }
  ERR_clear_error();
  Close();
}

}  // namespace httpserv::internal
