// One HTTP/2 connection and its streams, as the session's side and the
// handlers share them (h2.cc is the session's side, h2_handler.cc the
// handlers').
//
// One thread at a time holds the nghttp2 session and the TLS stream: the
// reactor's when the socket is ready, or a handler's that has just handed
// over an answer and finds the session free, which then sends it itself
// instead of waking the reactor. Whoever holds it reads without blocking,
// feeds nghttp2_session_mem_recv, and writes what nghttp2_session_mem_send
// produces for as long as the socket takes it, then waits on the reactor
// again; what others hand over meanwhile is queued for the holder. Every
// request runs its handler on a worker of its own. A worker whose handler
// has ended looks for the connection's next request before it goes idle,
// and takes one that has arrived or comes within a moment; while one such
// worker waits in recv(2), the reactor does not watch the socket. A handler
// that is not done waits on the stream's condition variable (with the write
// deadline) until its bytes are taken. Request bodies flow back the same
// way; their flow-control window is only reopened when the handler reads, so
// a handler that does not read holds back its client instead of filling
// memory. Likewise a request's parsed headers go once its handler has ended
// (an answer that waits for its window keeps only its own bytes), and those
// of a connection's open streams together stay within a budget, past which
// its new streams are refused. A connection without a running request costs
// no thread beyond that moment.
//
// The two sides hand each stream's state to each other under the
// connection's mutex.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpserv/conn_socket.h"
#include "httpserv/connection.h"
#include "httpserv/internal.h"

namespace httpserv::internal {

namespace beast = boost::beast;  // net is connection.h's

class H2Conn;

struct H2Stream;

class H2Request final : public Request {
 public:
  H2Request(H2Conn& conn, H2Stream& s) : conn_(conn), s_(s) {}
  base::Result<std::string> ReadBody(size_t max) override;

 private:
  H2Conn& conn_;
  H2Stream& s_;
};

struct H2Stream {
  H2Stream(H2Conn& conn, int32_t id) : id(id), req(conn, *this) {}

  const int32_t id;
  H2Request req;
  std::string authority;
  size_t header_bytes = 0;  // the header list by the wire rule
  // What the parsed request holds in memory, counted in the connection's
  // budget until it is released: by the handler's thread when the handler
  // has ended, else by the session's holder when the stream closes.
  size_t held = 0;
  bool started = false;  // the session's
  bool running = false;  // the session's: a handler thread owns the request

  // Guarded by the connection's mutex.
  std::condition_variable cv;
  std::string in;           // request body received, not yet read
  size_t unconsumed = 0;    // received bytes whose window is not reopened yet
  bool in_eof = false;
  bool closed = false;      // the stream (or the connection) has ended
  bool handler_done = false;
  bool failed = false;      // a write missed its deadline
  bool resp_ready = false;  // the handler has handed over status and headers
  int status = 0;
  Headers resp_headers;
  bool has_body = false;
  std::string content_length;
  std::string out;          // answer bytes not yet taken by nghttp2
  size_t out_off = 0;
  bool out_eof = false;

  bool resp_submitted = false;  // the session's
};

class H2Writer final : public BufferedWriter {
 public:
  H2Writer(H2Conn& conn, std::shared_ptr<H2Stream> s, bool head)
      : BufferedWriter(head), conn_(conn), s_(std::move(s)) {}

  void Finish() {
    if (failed_) return;
    if (status_ == 0) WriteHeader(200);
    Send(true);
  }

 private:
  bool Send(bool final) override;

  H2Conn& conn_;
  std::shared_ptr<H2Stream> s_;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<Conn> conn, TlsStream& stream)
      : conn_(std::move(conn)), core_(conn_->core), state_(conn_->state), stream_(stream),
        info_(conn_->info) {}
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Runs fn with the session held, or leaves it to the holder (the strand's
  // work comes in here; Begin first).
  void Enter(std::function<void()> fn);
  void Begin();

  // Handler threads.
  base::Result<std::string> ReadBody(H2Stream& s, size_t max);
  // Hands over the answer so far; for a final part it does not wait.
  bool Deliver(const std::shared_ptr<H2Stream>& s, int status, const Headers& headers,
               std::string* body, bool sends_body, const std::string& content_length, bool final,
               Clock::time_point deadline);

 private:
  static H2Conn* Self(void* p) { return static_cast<H2Conn*>(p); }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* u);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* u);
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* src, void* u);

  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void StartHandler(const std::shared_ptr<H2Stream>& s);
  void StartPending();
  // Undoes StartHandler's part for a handler that will not run.
  void Unstart(H2Stream& s);
  void Hold(H2Stream& s, size_t n) {
    s.held += n;
    held_ += n;
  }
  // Drops the parsed request and its count; an answer still on its way
  // needs none of it.
  void ReleaseRequest(H2Stream& s);
  // Runs s's handler, then those of the requests this thread takes on.
  void RunHandlers(std::shared_ptr<H2Stream> s);
  // Runs s's handler; returns the next request this thread takes, if any.
  std::shared_ptr<H2Stream> RunHandler(const std::shared_ptr<H2Stream>& s);
  void AfterHandler(const std::shared_ptr<H2Stream>& s);
  void OnOutput(const std::shared_ptr<H2Stream>& s);
  void Reset(int32_t id, uint32_t code);
  void Consume(int32_t id, size_t n);
  // Leaves a task for the session's holder (from any thread; the caller
  // may hold mu_), who runs it at the latest in the next Drive.
  void Queue(std::function<void()> task);
  // Runs the queued tasks if the session is free (from any thread, without
  // mu_); else its holder runs them. A handler's thread that has answered
  // passes adopt: it reads too, and a request found is left there for it.
  // True when this thread held the session.
  bool Drive(std::shared_ptr<H2Stream>* adopt = nullptr);
  // For a handler's thread whose handler has ended: the connection's next
  // request if it is there or comes within a moment (one thread at a time
  // waits for it, and the reactor does not meanwhile).
  std::shared_ptr<H2Stream> NextRequest();
  // With the session held: fn, then the queued tasks, for a few rounds.
  void Round(const std::function<void()>& fn, std::shared_ptr<H2Stream>* adopt);
  // The session's round: read what is there, write what is due, then wait.
  void Step();
  void ReadAvailable();
  void Pump();
  void Arm();
  void OnReady(short event, const boost::system::error_code& ec);
  void Stop();

  const std::shared_ptr<Conn> conn_;
  ServerCore& core_;
  ConnState& state_;
  TlsStream& stream_;
  const ConnInfo& info_;

  // The session's holder's.
  nghttp2_session* session_ = nullptr;
  std::string wbuf_;
  size_t wbuf_off_ = 0;
  short read_want_ = 0;   // what the last read waits for; 0: it may go on
  short write_want_ = 0;  // what the unwritten part of wbuf_ waits for
  short waiting_ = 0;     // the events a wait of the reactor's is pending for
  bool dead_ = false;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> pending_starts_;
  std::shared_ptr<H2Stream>* adopt_ = nullptr;  // in a handler's round: where the next request goes
  // Until the first request: a connection that sends none is said goodbye
  // to at the header time-out. Later ones may idle for as long as they like.
  bool awaiting_first_ = true;

  // Shared with the handler threads.
  std::atomic<size_t> held_{0};  // the sum of the open streams' held
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_: the connection has ended
  std::mutex tasks_mu_;  // taken with or without mu_, never the other way round
  std::vector<std::function<void()>> tasks_;  // guarded by tasks_mu_
  bool session_held_ = false;  // guarded by tasks_mu_
  bool peeking_ = false;       // guarded by tasks_mu_: a thread waits in NextRequest
};

}  // namespace httpserv::internal
