// One accepted connection on the server's reactor: its socket, its strand, its
// one timer, the TLS handshake, and the choice between HTTP/1.1 and HTTP/2.
//
// Waiting costs no thread: the handshake, a request's head, the quiet time
// between requests and the rest of a finished answer that the peer is slow
// to take are waits on the reactor, and only a request whose head is
// complete takes a worker (h1.cc, h2.cc). A connection costs one descriptor.
//
// Threads: everything here runs on the connection's strand, on one of the
// reactor's threads; what a protocol hands from a worker comes through the
// strand too (an HTTP/2 handler's thread may drive the session itself, but
// leaves what it asks of the connection to the strand). Ownership: shared;
// the reactor's pending waits and the workers of running requests each hold
// the connection, which closes its descriptor when the last of them lets go.
// Shut-down cuts the socket with shutdown(2), which ends every wait; the
// descriptor itself stays open until then, so that a cut never reaches a
// reused number.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "httpserv/conn_socket.h"
#include "httpserv/core.h"

namespace httpserv::internal {

namespace net = boost::asio;

struct Accepted {
  int fd;              // handed over (then -1): closed when the connection ends
  std::string remote;  // the peer's address, as requests carry it
  Clock::time_point at;  // the first header's time-out counts from here
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Strand = net::strand<net::io_context::executor_type>;
  using WaitDone = std::function<void(const boost::system::error_code&)>;

  // tls is null for plain HTTP. Takes a.fd over (and sets it to -1).
  Conn(ServerCore& core, net::io_context& ioc, SSL_CTX* tls, Accepted& a);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Begins serving, on the strand.
  void Start();

  // The rest is for the protocols, on the strand.

  // Calls done once the socket has one of events (POLLIN, POLLOUT), has
  // failed, or the wait was cancelled (an error then).
  void AsyncWait(short events, WaitDone done);
  // At the deadline the connection's waits are cancelled and deadline_passed
  // turns true; a default time_point removes the deadline. Each call (and
  // After, and Close) replaces what the timer was armed for before, passed
  // or not. Nothing once the connection has closed.
  void SetDeadline(Clock::time_point deadline);
  bool deadline_passed() const { return deadline_passed_; }
  // Calls fn on the strand after delay, on the timer (which then keeps no
  // deadline); not once the connection has closed.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  bool closed() const { return closed_; }
  // Sends what the socket takes now of answer (on the plain socket when raw,
  // else through the connection's stream), stops sending, reads for a moment
  // what the peer still sends, then closes: so that the close does not reset
  // the connection before the answer arrives.
  void EndWith(std::string_view answer, bool raw = false);
  // Sends out through the connection's stream, waiting on the reactor while
  // the socket is full, then calls done: true once all of it has gone, false
  // when the peer has gone, the deadline (if any) has passed or the
  // connection closes. A TLS write that would block must be tried again
  // with the same bytes: the first write offers the first retry bytes of
  // out (0: any).
  void Send(std::string out, size_t retry, Clock::time_point deadline,
            std::function<void(bool)> done);
  // Cancels every wait; the connection goes once nobody holds it.
  void Close();
  // Takes the socket off the reactor until the next wait (none may be
  // pending): while a worker serves the connection, what arrives is for it.
  void Detach();

  ServerCore& core;
  ConnSocket sock;
  ConnState state;
  ConnInfo info;
  Strand strand;
  const Clock::time_point first_deadline;  // the first request's head, and the handshake

 private:
  void Handshake();
  void HandshakeFailed(const boost::beast::error_code& ec);
  void Linger(Clock::time_point until, size_t taken);
  struct Outgoing;
  void SendSome(std::shared_ptr<Outgoing> out);
  // Writes what the socket takes now of data, through the connection's
  // stream or, when raw, on the plain socket: net::error::would_block, with
  // *want the event to wait for, when it takes nothing.
  size_t Put(const char* data, size_t n, bool raw, boost::beast::error_code& ec, short* want);
  // Cancels what the timer was armed for and returns the number of the new
  // arming.
  uint64_t Rearm();

  net::posix::stream_descriptor desc_;  // the same descriptor, for the reactor's waits
  net::steady_timer timer_;
  uint64_t arming_ = 0;  // the timer's newest arming; older completions do nothing
  Clock::time_point deadline_{};
  bool deadline_passed_ = false;  // the newest arming's deadline has passed
  bool registered_ = false;
  bool closed_ = false;
  bool attached_ = true;  // desc_ is on the reactor
  PlainStream plain_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace httpserv::internal
