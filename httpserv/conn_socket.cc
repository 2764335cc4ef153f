/*
 * Shares one connection's socket between a peer watch and a worker, and adapts it to Beast-style
 * plain and TLS streams. The watch calls ReadAhead to pull up to kMaxAhead bytes into ahead_ under
 * mu_. The worker's reads drain those bytes first, and only then read the descriptor themselves.
 * While the worker reads, reading_ makes the watch pause, and DoneReading calls the resume
 * callback if it did. PlainStream maps the socket's results onto error codes. TlsStream routes
 * OpenSSL's I/O through TlsBio, which calls the same ConnSocket Read and Write, so TLS records can
 * come from the read-ahead too.
 */
#include "httpserv/conn_socket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <cerrno>
#include <limits>

#include "httpserv/platform.h"

namespace httpserv::internal {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Bytes the peer watch keeps for the worker at most; beyond, it waits for
// the worker to take them.
constexpr size_t kMaxAhead = 64 << 10;

// Wraps an errno value as a system-category error code.
beast::error_code SystemError(int err) {
  return beast::error_code(err, net::error::get_system_category());
}

}  // namespace

// ---- ConnSocket --------------------------------------------------------------

ConnSocket::~ConnSocket() { ::close(fd_); }

// Kept bytes are returned before anything else, up to n, without touching the descriptor; for
// example, with 100 kept and n=40 it returns 40 and ahead_off_ becomes 40. A default deadline
// means no limit, because Wait then polls with -1.
ssize_t ConnSocket::Read(void* buf, size_t n, bool wait, Clock::time_point deadline, int* err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ahead_off_ < ahead_.size()) {
      const size_t take = std::min(n, ahead_.size() - ahead_off_);
      std::memcpy(buf, ahead_.data() + ahead_off_, take);
      ahead_off_ += take;
      // Once every kept byte is taken, the buffer is released and the offset restarts at zero, so
      // ahead_off_ never outgrows the buffer.
      if (ahead_off_ == ahead_.size()) {
        ahead_.clear();
        ahead_.shrink_to_fit();
        ahead_off_ = 0;
      }
      return static_cast<ssize_t>(take);
    }
    if (eof_) return 0;
    if (error_ != 0) {
      *err = error_;
      return -1;
    }
    if (!wait) return Receive(buf, n, MSG_DONTWAIT, err);  // under the lock: the watch cannot take bytes between
    // The lock is dropped before blocking so the watch can still run, see reading_ and note a
    // pause.
    reading_ = true;  // the watch keeps its hands off until we are back
  }
  ssize_t r;
  while (true) {
    r = Receive(buf, n, MSG_DONTWAIT, err);
    // The loop ends on data, on end of stream (0), on any error but EAGAIN, or when Wait fails by
    // deadline or poll error.
    if (r >= 0 || *err != EAGAIN || !Wait(POLLIN, deadline, err)) break;
  }
  // A passed deadline comes back as EAGAIN; PlainStream::Read turns that into a timeout.
  if (r < 0 && *err == ETIMEDOUT) *err = EAGAIN;
  // This must follow every path that set reading_, since only DoneReading resumes a paused watch.
  DoneReading();
  return r;
}

// When bytes are kept or the socket is gone, a non-blocking Read returns them or the recorded
// outcome. Otherwise it blocks in recv for at most timeout; an expiry comes back from Receive as
// EAGAIN.
ssize_t ConnSocket::ReadWithin(void* buf, size_t n, std::chrono::microseconds timeout, int* err) {
  if (!BeginWait()) return Read(buf, n, false, {}, err);
  const ssize_t r = BlockFor(timeout, err) ? Receive(buf, n, 0, err) : -1;
  DoneReading();
  return r;
}

// Returns true at once when a read would already be answered; the peek leaves the byte for the
// next read.
bool ConnSocket::WaitWithin(std::chrono::microseconds timeout, int* err) {
  if (!BeginWait()) return true;
  char c;
  // The peer's end (0) is something to read too.
  const bool ready = BlockFor(timeout, err) && Receive(&c, 1, MSG_PEEK, err) >= 0;
  DoneReading();
  return ready;
}

// Fails without setting reading_ when the read-ahead or a recorded end or error already answers a
// read.
bool ConnSocket::BeginWait() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ahead_off_ < ahead_.size() || eof_ || error_ != 0) return false;
  reading_ = true;
  return true;
}

bool ConnSocket::BlockFor(std::chrono::microseconds timeout, int* err) {
  // The descriptor is switched to blocking once; the flag is set first and cleared on failure, so
  // a later call tries again. Read, Write and ReadAhead pass MSG_DONTWAIT, so they stay
  // non-blocking afterwards.
  if (!blocking_.exchange(true, std::memory_order_relaxed)) {
    // Without this, a recv(2) on a descriptor the reactor left non-blocking
    // would return at once instead of waiting.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) != 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0)) {
      *err = errno;
      blocking_.store(false, std::memory_order_relaxed);
      return false;
    }
  }
  // rcvtimeo_ skips setsockopt when the timeout is unchanged; 2500000 µs gives tv_sec 2 and
  // tv_usec 500000, and zero sets a zero timeval, which SO_RCVTIMEO treats as no limit.
  if (rcvtimeo_ == timeout) return true;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    *err = errno;
    return false;
  }
  rcvtimeo_ = timeout;
  return true;
}

// The callback is copied under the lock and called after releasing it, so a callback that enters
// ReadAhead or gone, which take mu_, does not deadlock.
void ConnSocket::DoneReading() {
  std::function<void()> resume;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reading_ = false;
    if (paused_) {
      paused_ = false;
      resume = resume_;
    }
  }
  if (resume) resume();
}

ssize_t ConnSocket::Receive(void* buf, size_t n, int flags, int* err) {
  while (true) {
    const ssize_t r = ::recv(fd_, buf, n, flags);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    *err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return -1;
  }
}

ssize_t ConnSocket::Write(const iovec* iov, int n, int* err) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = n;
  while (true) {
    const ssize_t r = ::sendmsg(fd_, &m, MSG_DONTWAIT | SendFlags());
    // Only a positive count is reported to progress_.
    if (r > 0) progress_.Wrote(static_cast<size_t>(r), writes_answers_);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    *err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return -1;
  }
}

// Returns true when poll reports any event, error conditions included, and false with ETIMEDOUT
// once the deadline has passed; with 1.2 ms left it polls for 2 ms.
bool ConnSocket::Wait(short events, Clock::time_point deadline, int* err) {
  while (true) {
    int timeout = -1;
    if (deadline != Clock::time_point{}) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        *err = ETIMEDOUT;
        return false;
      }
      // Round up so that a wait never ends just before its deadline.
      timeout = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), std::numeric_limits<int>::max()));
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    // A poll timeout or EINTR loops back and recomputes what is left.
    if (r < 0 && errno != EINTR) {
      *err = errno;
      return false;
    }
  }
}

// Pauses, setting paused_ for DoneReading, while the worker reads or 64 KiB are kept, and reads at
// most the room left: with 60 KiB kept, at most 4 KiB. A recorded end or error stays final.
ConnSocket::Ahead ConnSocket::ReadAhead() {
  std::lock_guard<std::mutex> lock(mu_);
  if (eof_ || error_ != 0) return Ahead::kGone;
  const size_t kept = ahead_.size() - ahead_off_;
  if (reading_ || kept >= kMaxAhead) {
    paused_ = true;
    return Ahead::kPause;
  }
  char tmp[16 << 10];
  ssize_t r;
  do {
    r = ::recv(fd_, tmp, std::min(sizeof tmp, kMaxAhead - kept), MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    ahead_.append(tmp, static_cast<size_t>(r));
    return Ahead::kWatch;
  }
  if (r == 0) {
    eof_ = true;
    return Ahead::kGone;
  }
  // No data yet is not an error; the watch keeps watching.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Ahead::kWatch;
  error_ = errno;
  return Ahead::kGone;
}

bool ConnSocket::gone() {
  std::lock_guard<std::mutex> lock(mu_);
  return eof_ || error_ != 0;
}

void ConnSocket::SetResume(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mu_);
  resume_ = std::move(resume);
  // Clearing the callback also drops a noted pause, so a callback set later is not called for it.
  if (!resume_) paused_ = false;
}

// ---- PlainStream ---------------------------------------------------------------

size_t PlainStream::Read(void* data, size_t n, beast::error_code& ec) {
  // The read waits only while the deadline is unset or still ahead; after it, one non-blocking try
  // is made, whose EAGAIN becomes a timeout.
  const bool wait = deadline_ == Clock::time_point{} || deadline_ > Clock::now();
  short want = 0;
  const size_t got = Take(data, n, wait, ec, &want);
  if (ec == net::error::would_block) ec = beast::error::timeout;
  return got;
}

size_t PlainStream::ReadNow(void* data, size_t n, beast::error_code& ec, short* want) {
  return Take(data, n, false, ec, want);
}

size_t PlainStream::ReadWithin(void* data, size_t n, std::chrono::microseconds timeout,
                               beast::error_code& ec, short* want) {
  int err = 0;
  const ssize_t r = sock_.ReadWithin(data, n, timeout, &err);
  return Result(r, err, ec, want);
}

size_t PlainStream::Take(void* data, size_t n, bool wait, beast::error_code& ec, short* want) {
  int err = 0;
  const ssize_t r = sock_.Read(data, n, wait, deadline_, &err);
  return Result(r, err, ec, want);
}

// A positive count passes through, 0 becomes end of stream, EAGAIN becomes would_block with POLLIN
// wanted, and any other errno becomes a system error.
size_t PlainStream::Result(ssize_t r, int err, beast::error_code& ec, short* want) {
  if (r > 0) {
    ec = {};
    return static_cast<size_t>(r);
  }
  if (r == 0) {
    ec = net::error::eof;
  } else if (err == EAGAIN) {
    *want = POLLIN;
    ec = net::error::would_block;
  } else {
    ec = SystemError(err);
  }
  return 0;
}

size_t PlainStream::Write(const iovec* iov, int n, bool wait, beast::error_code& ec) {
  while (true) {
    int err = 0;
    // An empty iovec list succeeds with 0 without a system call.
    const ssize_t r = n == 0 ? 0 : sock_.Write(iov, n, &err);
    if (r >= 0) {
      ec = {};
      return static_cast<size_t>(r);
    }
    if (err == EAGAIN && !wait) {
      ec = net::error::would_block;
      return 0;
    }
    // When waiting, EAGAIN polls for writability until the deadline, whose expiry becomes a
    // timeout.
    if (err == EAGAIN && sock_.Wait(POLLOUT, deadline_, &err)) continue;
    ec = err == ETIMEDOUT ? beast::error_code(beast::error::timeout) : SystemError(err);
    return 0;
  }
}

// ---- TlsStream -----------------------------------------------------------------

// OpenSSL's I/O through the connection's socket: reads take the read-ahead
// first and wait as the stream says; writes never block.
struct TlsBio {
  static TlsStream* Of(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* data, size_t n, size_t* written) {
    TlsStream* t = Of(b);
    BIO_clear_retry_flags(b);
    iovec iov{const_cast<char*>(data), n};
    int err = 0;
    const ssize_t r = t->sock_.Write(&iov, 1, &err);
    if (r >= 0) {
      *written = static_cast<size_t>(r);
      return 1;
    }
    if (err == EAGAIN) {
      BIO_set_retry_write(b);
    } else {
      t->sys_error_ = err;
    }
    return 0;
  }

  static int Read(BIO* b, char* data, size_t n, size_t* got) {
    TlsStream* t = Of(b);
    BIO_clear_retry_flags(b);
    int err = 0;
    // wait_ and deadline_ are set by TlsStream before each SSL call and decide whether this read
    // blocks.
    const ssize_t r = t->sock_.Read(data, n, t->wait_, t->deadline_, &err);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      t->record_bytes_ += *got;
      return 1;
    }
    if (r < 0 && err == EAGAIN) {
      BIO_set_retry_read(b);
      // The socket reports a passed deadline as EAGAIN, so timed_out_ lets Failure tell a timeout
      // from would_block. An end of stream sets neither a retry nor an error.
      if (t->wait_) t->timed_out_ = true;
    } else if (r < 0) {
      t->sys_error_ = err;
    }
    return 0;
  }

  // Flush reports success; every other control answers 0.
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* Method() {
    // The method table is built once, on first use, and kept for the process.
    static const BIO_METHOD* const kMethod = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection socket");
      BIO_meth_set_write_ex(m, Write);
      BIO_meth_set_read_ex(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return kMethod;
  }
};

TlsStream::TlsStream(SSL_CTX* ctx, ConnSocket& s) : sock_(s) {
  ssl_ = SSL_new(ctx);
  BIO* bio = BIO_new(TlsBio::Method());
  // Either allocation may have failed; both free calls accept null.
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  // One BIO serves both directions; SSL_set_bio hands it to ssl_, which the destructor frees with
  // it.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  // As Asio's TLS stream: writes may end early and be retried from another
  // address; idle connections give their record buffers back.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

beast::error_code TlsStream::Failure(int rc, short* want) {
  const int code = SSL_get_error(ssl_, rc);
  beast::error_code ec;
  switch (code) {
    case SSL_ERROR_WANT_READ:
      *want = POLLIN;
      ec = timed_out_ ? beast::error_code(beast::error::timeout)
                      : beast::error_code(net::error::would_block);
      break;
    case SSL_ERROR_WANT_WRITE:
      *want = POLLOUT;
      ec = net::error::would_block;
      break;
    case SSL_ERROR_ZERO_RETURN:
      ec = net::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // With no errno recorded by the BIO, the peer closed without close_notify, which is reported
      // as truncation.
      ec = sys_error_ != 0 ? SystemError(sys_error_) : beast::error_code(net::ssl::error::stream_truncated);
      break;
    default: {
      const unsigned long e = ERR_get_error();
      if (e == 0) {
        ec = net::ssl::error::stream_truncated;
      } else if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = net::ssl::error::stream_truncated;
      } else {
        ec = beast::error_code(static_cast<int>(e), net::error::get_ssl_category());
      }
    }
  }
  // The error queue is emptied so the next call does not see a stale entry.
  ERR_clear_error();
  return ec;
}

thread_local char TlsStream::scratch_[16 << 10];

beast::error_code TlsStream::HandshakeNow(short* want) {
  // A handshake step never waits; the caller polls on want.
  wait_ = false;
  timed_out_ = false;
  sys_error_ = 0;
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return {};
  return Failure(rc, want);
}

size_t TlsStream::Read(void* data, size_t n, beast::error_code& ec) {
  while (true) {
    // wait_ is recomputed on each pass because the deadline can pass during a Wait.
    wait_ = deadline_ == Clock::time_point{} || deadline_ > Clock::now();
    short want = 0;
    const size_t got = ReadOnce(data, n, ec, &want);
    if (ec != net::error::would_block) return got;
    if (!wait_) {
      ec = beast::error::timeout;
      return 0;
    }
    int err = 0;
    // SSL may want the socket writable even during a read, so the wait follows want.
    if (!sock_.Wait(want, deadline_, &err)) {
      ec = err == ETIMEDOUT ? beast::error_code(beast::error::timeout) : SystemError(err);
      return 0;
    }
  }
}

size_t TlsStream::Write(const void* data, size_t n, beast::error_code& ec) {
  while (true) {
    short want = 0;
    const size_t put = WriteNow(data, n, ec, &want);
    if (ec != net::error::would_block) return put;
    int err = 0;
    if (!sock_.Wait(want, deadline_, &err)) {
      ec = err == ETIMEDOUT ? beast::error_code(beast::error::timeout) : SystemError(err);
      return 0;
    }
  }
}

size_t TlsStream::ReadNow(void* data, size_t n, beast::error_code& ec, short* want) {
  wait_ = false;
  return ReadOnce(data, n, ec, want);
}

size_t TlsStream::ReadOnce(void* data, size_t n, beast::error_code& ec, short* want) {
  // The per-call flags are cleared so Failure sees only this call's outcome.
  timed_out_ = false;
  sys_error_ = 0;
  ERR_clear_error();
  size_t got = 0;
  const int rc = SSL_read_ex(ssl_, data, n, &got);
  if (rc == 1) {
    ec = {};
    return got;
  }
  ec = Failure(rc, want);
  return 0;
}

size_t TlsStream::WriteNow(const void* data, size_t n, beast::error_code& ec, short* want) {
  // wait_ is cleared so any BIO read during a write cannot block.
  wait_ = false;
  timed_out_ = false;
  sys_error_ = 0;
  ERR_clear_error();
  size_t put = 0;
  const int rc = SSL_write_ex(ssl_, data, n, &put);
  if (rc == 1) {
    ec = {};
    return put;
  }
  ec = Failure(rc, want);
  return 0;
}

}  // namespace httpserv::internal
