// One HTTP/2 connection and its streams, as the session's side and the
// handlers share them (h2.cc is the session's side, h2_handler.cc the
// handlers', h2_limits.cc what a peer may make the session hold).
//
// One thread at a time holds the nghttp2 session and the TLS stream: the
// reactor's when the socket is ready, or a handler's that has just handed over
// an answer and finds the session free, which then sends it itself instead of
// waking the reactor. Whoever holds it reads without blocking, feeds
// nghttp2_session_mem_recv, and writes what nghttp2_session_mem_send produces
// for as long as the socket takes it, then waits on the reactor again; what
// others hand over meanwhile is queued for the holder. A request whose body
// has not come with its head is screened by the server's gate on the
// holder, once the bytes read are processed: one the gate answers itself is
// answered there and then, its head dropped, and what has come or comes of
// its body is discarded.
// Every other request runs on a worker of its own, from when its body has
// ended or enough of it has come: the gate first, if it has not run, then
// the handler. A worker whose handler has ended looks for
// the connection's next request before it goes idle, and takes one that has
// arrived or comes within a moment; while one such worker waits in recv(2),
// the reactor does not watch the socket. A handler hands over its answer and
// goes on: the answer waits for the peer's window on its stream. What a
// connection's answers hold until nghttp2 takes them has a budget, past
// which a handler that is not done waits on the connection's condition
// variable until there is room again or its own bytes are taken. A handler
// that set a write deadline (an event stream) waits until its bytes are
// taken, and fails at the deadline. Request bodies flow back the other way;
// their flow-control window is only reopened when the handler reads, so a
// handler that does not read holds back its client instead of filling
// memory. A request's parsed headers go once its handler has ended (an
// answer that waits for its window keeps only its own bytes).
//
// Whether the peer is read is decided in one place (DecideRead), after each
// read and each write, as the connection's ReadState; everything else asks
// that state. The peer is read while what waits for its socket (the bytes of
// the write batch not yet sent, nghttp2's queued frames with the answers'
// header lists at their real size) is within a bound: a peer that does not
// take what it is sent fills its own socket buffers, and one that does has
// every frame read and acted on, whatever its streams do. A new stream is
// refused (REFUSED_STREAM, which clients retry) when the connection holds
// enough for its peer already: the parsed requests of its open streams;
// what waits for the socket together with the answers' heads owed to its
// complete requests, each estimated at a small fixed part and what it
// echoes (Origin); or a handful of answers that wait for the peer's window
// (every open stream's, when the peer gives new streams no window). A header
// block runs against the header time-out until it is complete (while the
// server holds the rest back behind output its peer is taking, from the
// peer's last take), and what an unfinished one holds counts against the
// server's budget for unfinished heads. A connection without a running
// request costs no thread beyond that moment.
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
#include <utility>
#include <vector>

#include "httpserv/conn_socket.h"
#include "httpserv/connection.h"
#include "httpserv/internal.h"

namespace httpserv::internal {

namespace beast = boost::beast;  // net is connection.h's

// What the parsed requests of a connection's open streams may hold in memory
// together: past it, the connection's new streams are refused until enough
// handlers have ended. One request alone is bounded by kMaxHeaderBytes.
inline constexpr size_t kConnRequestBudget = 4 << 20;
// What a connection's answers not yet taken by nghttp2 (they wait for the
// peer's window) may hold together before a handler that hands over more
// waits for room. A handler's final part never waits: it is at most a
// writer's buffer (kMaxBufferedBody).
inline constexpr size_t kConnAnswerBudget = 4 << 20;
// What may wait for a connection's socket before its peer is no longer
// read, each piece counted at what it holds in memory, an answer's header
// list included; with the heads owed to complete requests, past it new
// streams are refused. A peer that sends without reading costs no more.
inline constexpr size_t kMaxWaitingOutput = 64 << 10;
// The answers of a connection that may wait for its peer's window before
// its new streams are refused: each may hold a thread and an answer.
inline constexpr size_t kMaxBlockedAnswers = 16;

// Whether the session reads its peer (DecideRead).
enum class ReadState : uint8_t {
  kOpen,        // what the socket has is read
  kWaiting,     // the last read found nothing: the reactor waits for read_want_
  kOutputFull,  // what waits for the socket passes kMaxWaitingOutput: nothing
                // is read until the socket takes more
};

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

// A request's handler, from the stream's side.
enum class HandlerState : uint8_t {
  kNone,      // the head, or enough of the body, has not come yet
  kStarting,  // the request may start, the done signal tracked; no thread yet
  kRunning,   // a handler's thread owns the request
  kEnded,     // the handler has returned, or will never run
};

struct H2Stream {
  H2Stream(H2Conn& conn, int32_t id) : id(id), req(conn, *this) {}

  const int32_t id;
  H2Request req;
  std::string authority;
  size_t header_bytes = 0;  // the header list by the wire rule
  size_t echoed = 0;        // what the answer's head repeats of the request (Origin)
  // What the parsed request holds in memory, counted in the connection's
  // budget until it is released: by the handler's thread when the handler
  // has ended, else by the session's holder when the stream closes.
  size_t held = 0;

  // Guarded by the connection's mutex, as is the rest below. The request
  // has a done signal from kStarting on; the stream's end raises it while
  // the handler is kRunning.
  HandlerState handler = HandlerState::kNone;
  std::condition_variable cv;
  std::string in;           // request body received, not yet read
  size_t unconsumed = 0;    // received bytes whose window is not reopened yet
  // Drops what has come of the body and is not read, its buffer with it (a
  // stream may stay open long after, its answer waiting for the peer's
  // window); the bytes whose window is to be reopened.
  size_t DropBody() {
    std::string().swap(in);
    return std::exchange(unconsumed, 0);
  }
  bool in_eof = false;
  bool closed = false;      // the stream (or the connection) has ended
  bool failed = false;      // a write missed its deadline
  bool resp_ready = false;  // the handler has handed over status and headers
  int status = 0;
  Headers resp_headers;
  bool has_body = false;
  std::string content_length;
  std::string out;          // answer bytes not yet taken by nghttp2, in the
                            // connection's answers_ until taken or the stream ends
  size_t out_off = 0;
  bool out_eof = false;
  // The gate has let the request through to its handler: set by the
  // session's holder where the head ended, or by the handler's thread.
  std::atomic<bool> admitted{false};
  // The session's.
  // Answer bytes wait in out for the peer's window (counted in the
  // connection's blocked_).
  bool window_blocked = false;
  bool head_done = false;  // the request's header block is complete
  bool handed_on = false;  // its handler is started, or it is refused
  bool resp_submitted = false;
  // The answer is an admitted request's, its bytes taken progress: admitted
  // as it was when the answer was handed to nghttp2.
  bool answer_is_work = false;
  // What the answer's head of a complete request is estimated to hold until
  // it is handed to nghttp2, counted in the connection's owed_.
  size_t owed = 0;
};

class H2Writer final : public BufferedWriter {
 public:
  // on_session: written by the session's holder (the gate), which must not
  // wait for room that only it can make.
  H2Writer(H2Conn& conn, std::shared_ptr<H2Stream> s, bool head, bool on_session = false)
      : BufferedWriter(head), conn_(conn), s_(std::move(s)), on_session_(on_session) {}

  void Finish() {
    if (failed_) return;
    if (status_ == 0) WriteHeader(200);
    Send(true);
  }

 private:
  bool Send(bool final) override;

  H2Conn& conn_;
  std::shared_ptr<H2Stream> s_;
  const bool on_session_;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<Conn> conn, TlsStream& stream)
      : conn_(std::move(conn)), core_(conn_->core), state_(conn_->state), stream_(stream),
        info_(conn_->info), head_charge_(core_.heads) {}
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Runs fn with the session held, or leaves it to the holder (the strand's
  // work comes in here; Begin first).
  void Enter(std::function<void()> fn);
  void Begin();

  // Handler threads.
  base::Result<std::string> ReadBody(H2Stream& s, size_t max);
  // Hands over the answer so far; for a final part it does not wait, nor
  // for another while the connection's budget has room (unless a write
  // deadline asks that the bytes be taken by then), nor ever without
  // may_wait.
  bool Deliver(const std::shared_ptr<H2Stream>& s, int status, const Headers& headers,
               std::string* body, bool sends_body, const std::string& content_length, bool final,
               Clock::time_point deadline, bool may_wait);

 private:
  static H2Conn* Self(void* p) { return static_cast<H2Conn*>(p); }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* f, int error, void* u);
  // A queued answer's header list has left nghttp2's queue.
  void HeadGone(int32_t id);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* u);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* u);
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* src, void* u);

  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Where a request's head ends: its facts (a malformed target refuses it),
  // and a place among the heads the read has completed.
  void TakeHead(const std::shared_ptr<H2Stream>& s);
  // Once the bytes read are processed: each head completed whose request
  // must still wait for its body is screened.
  void ScreenHeads();
  // The gate's decision, by the session's holder: a request it answers
  // itself is answered at once, its head dropped, and nothing of it waits
  // for its body.
  void Screen(const std::shared_ptr<H2Stream>& s);
  // The gate has let s in where its head ended.
  void Admit(H2Stream& s);
  // No handler runs for s, and its head and what has come of its body go;
  // reset: the code its stream is reset with (NO_ERROR: none, an answer is
  // on its way).
  void Refuse(H2Stream& s, uint32_t reset);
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
  // With mu_ held: n answer bytes have gone (taken, or dropped with their
  // stream); wakes the handlers waiting for room.
  void AnswerTaken(size_t n);
  // With mu_ held, by the session's holder: drops the answer bytes of a
  // stream that has ended.
  void DropOutput(H2Stream& s);
  // Whether s's answer waits for the peer's window: bytes of it wait (waits)
  // and the windows it may use are spent, once the taken bytes just given
  // to nghttp2 have gone.
  void UpdateBlocked(H2Stream& s, bool waits, size_t taken);
  // As UpdateBlocked, for an answer just handed over (without mu_).
  void NoteWindow(H2Stream& s);
  // The windows s's answer may use, as nghttp2 counts them.
  int64_t AnswerWindow(const H2Stream& s);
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
  // What waits for the socket: the bytes of the batch not yet sent, the
  // frames nghttp2 has queued and the answers' header lists in them.
  size_t SocketOutput();
  // The one decision whether the peer is read, after each read (read_want_
  // says what it found) and each write (what waits for the socket).
  void DecideRead();
  // The socket has shown event: a read that waited for it may go on.
  void ReadReady(short event);
  // Whether a new stream may open: false when the connection holds enough
  // for its peer already (its new streams are then refused).
  bool RoomForStream();
  // Feeds the session the bytes read (after a frame header's part kept from
  // before), keeping the part of a frame header that has not come whole in
  // unfed_. Follows the frame boundaries meanwhile, so as to know where each
  // header block begins and ends (nghttp2 reports a block's end only for
  // one it accepts). nghttp2's result: < 0 for a protocol error.
  ssize_t Feed(const uint8_t* data, size_t n);
  // A complete request whose handler has started is owed an answer: its
  // head's estimate counts in owed_ until it is handed over or the stream
  // ends.
  void Owe(H2Stream& s);
  // As Owe, for an answer handed over already (the gate's).
  void OweHead(H2Stream& s);
  void Repay(H2Stream& s);
  // After each step: runs the header time-out from the connection's start
  // until the first header block is complete, and from each later block's
  // first frame until that block is complete. The clock measures the peer's
  // delay: when it runs out while the server holds the peer's frames back
  // (its output is full) and the peer has taken some of that output within
  // the time-out, it runs on from that take.
  void UpdateHeadClock();
  bool HeldBackWhileTaking(Clock::time_point now) const;
  // Arms the strand's timer for the header time-out (none: a default
  // time_point).
  void SetHeadDeadline(Clock::time_point deadline);
  // The unfinished header block's share of the server's budget goes back:
  // no stream is charged.
  void DropHeadCharge();
  void Pump();
  void Arm();
  // The end of a wait of the reactor's, with what the strand knew of the
  // connection when it ended: read there, where they are written, and
  // handed to whoever holds the session.
  struct WaitEnd {
    boost::system::error_code ec;
    bool closed;
    bool timed_out;  // the header time-out had passed
    uint64_t clock;  // the newest change of the header clock made by then
  };
  void OnReady(short event, const WaitEnd& end);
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
  bool batch_answers_ = false;  // wbuf_ holds bytes of admitted requests' answers
  short read_want_ = 0;   // what the last read waits for; 0: it may go on
  short write_want_ = 0;  // what the unwritten part of wbuf_ waits for
  short waiting_ = 0;     // the events a wait of the reactor's is pending for
  // Written by the holder in DecideRead only; a handler's thread that looks
  // for the next request reads it too.
  std::atomic<ReadState> read_state_{ReadState::kOpen};
  bool dead_ = false;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> heads_;  // completed in this read: to screen
  std::vector<std::shared_ptr<H2Stream>> pending_starts_;
  std::shared_ptr<H2Stream>* adopt_ = nullptr;  // in a handler's round: where the next request goes
  // Until the first request's header block is complete, and from the first
  // frame of any later one until it is, the header time-out runs: a
  // connection whose block does not come or end is said goodbye to. Between
  // blocks a connection may idle for as long as it likes.
  bool awaiting_first_ = true;
  bool block_open_ = false;  // a header block is unfinished
  uint64_t blocks_begun_ = 0;
  // The time-out runs (Begin starts it for the first request), and for
  // which block it was started.
  bool clock_on_ = true;
  uint64_t clock_block_ = 0;
  uint64_t clock_changes_ = 0;  // each start or stop, in the session's order
  // When the socket last took bytes while the output was full, if ever.
  Clock::time_point output_taken_{};
  uint64_t clock_applied_ = 0;  // the strand's: the newest change made
  // The frame being fed: the bytes left of it (the client preface first),
  // and whether it ends a header block.
  size_t frame_left_ = 24;
  bool frame_ends_block_ = false;
  // The part of a frame header read but not fed yet.
  std::string unfed_;
  // The answers' header lists handed to nghttp2 and not yet sent, by stream,
  // at what nghttp2's copy of them holds, and their sum.
  std::map<int32_t, size_t> queued_heads_;
  size_t queued_head_bytes_ = 0;
  size_t owed_ = 0;  // the streams' owed
  size_t blocked_ = 0;  // the streams window_blocked
  // The unfinished header block's share of the server's budget for heads,
  // and its stream (0: none).
  HeadCharge head_charge_;
  int32_t charged_id_ = 0;

  // Shared with the handler threads.
  std::atomic<size_t> held_{0};  // the sum of the open streams' held
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_: the connection has ended
  size_t answers_ = 0;   // guarded by mu_: the streams' answer bytes not yet taken
  std::condition_variable room_;  // told when answers_ shrinks while handlers wait
  int room_waiters_ = 0;          // guarded by mu_
  std::mutex tasks_mu_;  // taken with or without mu_, never the other way round
  std::vector<std::function<void()>> tasks_;  // guarded by tasks_mu_
  bool session_held_ = false;  // guarded by tasks_mu_
  bool peeking_ = false;       // guarded by tasks_mu_: a thread waits in NextRequest
};

}  // namespace httpserv::internal
