// A connection's socket as the reactor and a request's worker share it, and
// TLS over it.
//
// A connection costs one descriptor and nothing else of the system's. Reads
// and writes do not block: the reactor waits for the socket, and a worker
// that must wait (for a request body, for room to write an answer while its
// handler runs) waits in poll(2) with the time left; only a worker's moment
// of waiting for the next head is a recv(2) with a receive time-out
// (ReadWithin, WaitWithin). TLS runs OpenSSL directly over the same
// descriptor. While an answer streams, the reactor may read ahead to tell a
// peer that has gone from one that sent more; what it read is kept here and
// read first.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "httpserv/reclaim.h"

namespace httpserv::internal {

class ConnSocket {
 public:
  // Takes the descriptor over; it is closed with this object, never before,
  // so that a shutdown(2) from another thread never reaches a reused number.
  explicit ConnSocket(int fd) : fd_(fd) {}
  ~ConnSocket();
  ConnSocket(const ConnSocket&) = delete;
  ConnSocket& operator=(const ConnSocket&) = delete;

  int fd() const { return fd_; }
  // When the peer last made progress (reclaim.h): its protocol reports the
  // work it takes on, and says whether what the socket writes from now on
  // holds admitted requests' answers (set_writes_answers; off at first, so
  // that nothing written for a peer without a token is progress). Set by the
  // connection's owner of the moment.
  PeerProgress& progress() { return progress_; }
  void set_writes_answers(bool on) { writes_answers_ = on; }

  // Reads what the peer sent, the bytes read ahead first. With wait, waits
  // until something arrives, the peer ends or the deadline (none: a default
  // time_point) passes; without, returns at once. Bytes read, 0 at the
  // peer's end, or -1 with *err set (EAGAIN: nothing by the deadline, or
  // nothing now).
  ssize_t Read(void* buf, size_t n, bool wait, Clock::time_point deadline, int* err);
  // As a waiting Read for at most timeout, waiting in recv(2) itself (with a
  // receive time-out, set once): one call where a wait and a read take two,
  // and the kernel's coarse timer instead of poll's precise one, which costs
  // more to set and cancel. The kernel rounds the time-out up to its tick.
  // The descriptor is made blocking first where it may not be (Unblocked).
  ssize_t ReadWithin(void* buf, size_t n, std::chrono::microseconds timeout, int* err);
  // As ReadWithin, but only waits: true once something is there to read
  // (bytes read ahead count), false with *err set (EAGAIN: nothing in time).
  bool WaitWithin(std::chrono::microseconds timeout, int* err);
  // The reactor has waited for the socket, which leaves the descriptor
  // non-blocking (on the reactor's thread; a ReadWithin running meanwhile
  // may return at once).
  void Unblocked() { blocking_.store(false, std::memory_order_relaxed); }
  // Writes what the socket takes now; -1 with *err set (EAGAIN: nothing now).
  ssize_t Write(const iovec* iov, int n, int* err);
  // Waits until one of events (POLLIN, POLLOUT) or an error is there; false
  // with *err set when the deadline passes first (ETIMEDOUT) or poll fails.
  bool Wait(short events, Clock::time_point deadline, int* err);

  // The peer watch's side, on the reactor. kWatch: watch on; kGone: the
  // peer has closed or reset; kPause: the connection's own thread is reading
  // (or enough is kept): stop watching until resume (SetResume) is called.
  enum class Ahead { kWatch, kGone, kPause };
  Ahead ReadAhead();
  // The read-ahead has met the peer's end or an error.
  bool gone();
  // What to call when a paused watch may go on; nullptr when the watch ends.
  void SetResume(std::function<void()> resume);

 private:
  // recv(2) with flags; -1 with *err set (EAGAIN for EWOULDBLOCK).
  ssize_t Receive(void* buf, size_t n, int flags, int* err);
  // Begins a wait in recv(2): false when the read-ahead already holds
  // something to read (bytes, the peer's end, an error); else the owner is
  // marked as reading until DoneReading, so that the watch keeps its hands
  // off meanwhile.
  bool BeginWait();
  // Makes recv(2) wait for at most timeout: the descriptor blocking, the
  // receive time-out set. The reader's.
  bool BlockFor(std::chrono::microseconds timeout, int* err);
  // The end of a waiting read: a watch that paused for it may go on.
  void DoneReading();

  const int fd_;
  PeerProgress progress_{fd_};
  bool writes_answers_ = false;

  std::mutex mu_;
  std::string ahead_;      // guarded by mu_: read ahead, not yet taken
  size_t ahead_off_ = 0;   // guarded by mu_
  bool eof_ = false;       // guarded by mu_: the read-ahead met the peer's end
  int error_ = 0;          // guarded by mu_: ... or an error
  bool reading_ = false;   // guarded by mu_: the owner waits in recv
  std::chrono::microseconds rcvtimeo_{0};  // the reader's: the receive time-out set
  std::atomic<bool> blocking_{false};      // the descriptor is known to block
  bool paused_ = false;    // guarded by mu_
  std::function<void()> resume_;  // guarded by mu_
};

// What Beast's synchronous stream concept asks of both streams below besides
// their own write_some: a read into the first non-empty buffer (the
// stream's Read) and the throwing forms of read_some and write_some.
template <class Stream>
class SyncStreamBase {
 public:
  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      const boost::asio::mutable_buffer b = *it;
      if (b.size() != 0) return Self().Read(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::beast::error_code ec;
    const size_t n = read_some(bufs, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::beast::error_code ec;
    const size_t n = Self().write_some(bufs, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

 private:
  Stream& Self() { return static_cast<Stream&>(*this); }
};

// Beast's synchronous stream over a plain connection. Every wait ends at the
// deadline (beast::error::timeout); a deadline that has passed already makes
// reads take only what is there.
class PlainStream : public SyncStreamBase<PlainStream> {
 public:
  using SyncStreamBase::write_some;
  explicit PlainStream(ConnSocket& s) : sock_(s) {}
  void set_deadline(Clock::time_point d) { deadline_ = d; }

  // Without waiting, as TlsStream's.
  size_t ReadNow(void* data, size_t n, boost::beast::error_code& ec, short* want);
  // As ReadNow, waiting at most timeout for bytes (ConnSocket::ReadWithin).
  size_t ReadWithin(void* data, size_t n, std::chrono::microseconds timeout,
                    boost::beast::error_code& ec, short* want);

  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::beast::error_code& ec) {
    iovec iov[kMaxPieces];
    return Write(iov, Gather(bufs, iov), true, ec);
  }
  // As write_some, without waiting: net::error::would_block when the socket
  // takes nothing now. *retry: as TlsStream's (here 0: a plain write that
  // would block may be tried again with any bytes).
  template <class Buffers>
  size_t WriteSomeNow(const Buffers& bufs, boost::beast::error_code& ec, size_t* retry) {
    iovec iov[kMaxPieces];
    *retry = 0;
    return Write(iov, Gather(bufs, iov), false, ec);
  }

 private:
  friend class SyncStreamBase<PlainStream>;
  size_t Read(void* data, size_t n, boost::beast::error_code& ec);
  // One read, waiting or not: net::error::would_block when nothing came.
  size_t Take(void* data, size_t n, bool wait, boost::beast::error_code& ec, short* want);
  // A read's outcome as Take's.
  size_t Result(ssize_t r, int err, boost::beast::error_code& ec, short* want);
  // Points iov (kMaxPieces long) at the first non-empty pieces of bufs.
  template <class Buffers>
  static int Gather(const Buffers& bufs, iovec* iov) {
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs) && n < kMaxPieces; ++it) {
      const boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }
  size_t Write(const iovec* iov, int n, bool wait, boost::beast::error_code& ec);

  static constexpr int kMaxPieces = 16;

  ConnSocket& sock_;
  Clock::time_point deadline_{};
};

// A server-side TLS session over a connection's socket, with OpenSSL reading
// and writing the descriptor itself. Errors as Asio's TLS stream reports
// them: net::error::eof after the peer's close_notify,
// ssl::error::stream_truncated for an end without one, OpenSSL's error codes
// in the SSL category, beast::error::timeout at the deadline. Used as Beast's
// synchronous stream (HTTP/1.1) or without waiting (HTTP/2's loop).
class TlsStream : public SyncStreamBase<TlsStream> {
 public:
  using SyncStreamBase::write_some;
  TlsStream(SSL_CTX* ctx, ConnSocket& s);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  // OpenSSL holds record bytes read from the socket but not yet taken.
  bool HasBuffered() const { return SSL_has_pending(ssl_) == 1; }
  // Bytes OpenSSL has taken from the socket so far, whole records or not.
  uint64_t record_bytes() const { return record_bytes_; }
  ConnSocket& socket() { return sock_; }
  // One step of the handshake without waiting: net::error::would_block
  // with *want the poll(2) event to wait for before the next step.
  boost::beast::error_code HandshakeNow(short* want);
  void set_deadline(Clock::time_point d) { deadline_ = d; }

  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::beast::error_code& ec) {
    const boost::asio::const_buffer b = Gather(bufs);
    if (b.size() == 0) {
      ec = {};
      return 0;
    }
    return Write(b.data(), b.size(), ec);
  }
  // As write_some, without waiting: net::error::would_block when the socket
  // takes nothing now. *retry is then how many of the first bytes of bufs
  // the next write must offer: OpenSSL has sealed them in a record already.
  template <class Buffers>
  size_t WriteSomeNow(const Buffers& bufs, boost::beast::error_code& ec, size_t* retry) {
    const boost::asio::const_buffer b = Gather(bufs);
    *retry = b.size();
    short want = 0;
    if (b.size() != 0) return WriteNow(b.data(), b.size(), ec, &want);
    ec = {};
    return 0;
  }

  // Without waiting: net::error::would_block with *want the poll(2) event to
  // wait for before the same call is tried again (a write then with the
  // same bytes).
  size_t ReadNow(void* data, size_t n, boost::beast::error_code& ec, short* want);
  size_t WriteNow(const void* data, size_t n, boost::beast::error_code& ec, short* want);

 private:
  friend struct TlsBio;
  friend class SyncStreamBase<TlsStream>;
  size_t Read(void* data, size_t n, boost::beast::error_code& ec);
  size_t Write(const void* data, size_t n, boost::beast::error_code& ec);
  size_t ReadOnce(void* data, size_t n, boost::beast::error_code& ec, short* want);
  // The result of an OpenSSL call that did not succeed.
  boost::beast::error_code Failure(int rc, short* want);
  // What one write offers of bufs: small pieces (a header, a chunk's
  // framing) copied together, so that they go out as one record; a large
  // first piece as it is.
  template <class Buffers>
  boost::asio::const_buffer Gather(const Buffers& bufs) {
    size_t used = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      const boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (used == 0 && b.size() >= sizeof scratch_) return b;
      const size_t take = std::min(b.size(), sizeof scratch_ - used);
      std::memcpy(scratch_ + used, b.data(), take);
      used += take;
      if (used == sizeof scratch_) break;
    }
    return {scratch_, used};
  }

  ConnSocket& sock_;
  SSL* ssl_ = nullptr;
  Clock::time_point deadline_{};
  // For the BIO, set before each OpenSSL call.
  bool wait_ = true;
  bool timed_out_ = false;
  int sys_error_ = 0;
  uint64_t record_bytes_ = 0;
  // Per thread, not per connection: an idle connection keeps no buffer.
  static thread_local char scratch_[16 << 10];
};

}  // namespace httpserv::internal
