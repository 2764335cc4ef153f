// The session's side of an HTTP/2 connection: the nghttp2 session, its reads
// and writes by whichever thread holds it, and the start of each request's
// handler (h2_conn.h).
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "httpserv/h2.h"
#include "httpserv/h2_conn.h"

namespace httpserv::internal {
namespace {

constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 256 << 10;
constexpr int32_t kConnWindow = 4 << 20;
constexpr size_t kWriteBatch = 32 << 10;
// The body a request's handler waits for before it starts, unless the body
// ends first. Every open stream holding a little less leaves room in the
// connection's window for one of them to get there.
constexpr size_t kBodyBeforeStart = 8 << 10;
static_assert(kMaxConcurrentStreams * kBodyBeforeStart < size_t{kConnWindow});
// Reads in a row before other connections on the reactor get their turn.
constexpr int kReadsPerRound = 16;

// What a string of n bytes costs on the heap beyond its own object.
size_t StringHeap(size_t n) {
  static const size_t kInline = std::string().capacity();
  return n > kInline ? n + 1 : 0;
}

// What a parsed header field costs in memory (the wire rule counts 32 bytes
// of overhead, less than the field's place in Headers).
size_t FieldCost(size_t namelen, size_t valuelen) {
  return sizeof(std::pair<std::string, std::string>) + StringHeap(namelen) + StringHeap(valuelen);
}

}  // namespace

void H2Conn::Consume(int32_t id, size_t n) {
  if (dead_) return;
  if (nghttp2_session_find_stream(session_, id) != nullptr) {
    nghttp2_session_consume(session_, id, n);
  } else {
    nghttp2_session_consume_connection(session_, n);
  }
  Pump();
}

void H2Conn::Reset(int32_t id, uint32_t code) {
  if (dead_) return;
  if (nghttp2_session_find_stream(session_, id) != nullptr) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  Pump();
}

void H2Conn::AfterHandler(const std::shared_ptr<H2Stream>& s) {
  if (dead_) return;
  // The body the handler left unread is dropped and its window reopened;
  // what still arrives is dropped as it comes.
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = s->DropBody();
  }
  if (n > 0) Consume(s->id, n);
}

void H2Conn::OnOutput(const std::shared_ptr<H2Stream>& s) {
  if (dead_ || nghttp2_session_find_stream(session_, s->id) == nullptr) return;
  if (s->resp_submitted) {
    nghttp2_session_resume_data(session_, s->id);
    NoteWindow(*s);
    Pump();
    return;
  }
  s->resp_submitted = true;
  int status;
  Headers headers;
  bool has_body;
  std::string cl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    status = s->status;
    headers = std::move(s->resp_headers);  // nghttp2 keeps its own copy
    s->resp_headers = Headers();
    has_body = s->has_body;
    cl = s->content_length;
    s->answer_is_work = s->admitted.load(std::memory_order_relaxed);
  }
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(headers.fields().size() + 3);
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [k, v] : headers.fields()) {
    if (!ValidHeaderName(k)) continue;
    std::string name = base::ToLowerASCII(k);
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade") {
      continue;
    }
    if (name == "content-length" && (status == 204 || !cl.empty())) continue;
    fields.emplace_back(std::move(name), CleanHeaderValue(v));
  }
  if (!headers.Has("Date")) fields.emplace_back("date", HttpDate());
  if (!cl.empty()) fields.emplace_back("content-length", cl);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [k, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = s.get();
  prd.read_callback = ReadData;
  if (nghttp2_submit_response(session_, s->id, nva.data(), nva.size(),
                              has_body ? &prd : nullptr) == 0) {
    // nghttp2 keeps a copy of the list, in one piece, until the frame goes.
    size_t copy = nva.size() * sizeof(nghttp2_nv);
    for (const auto& nv : nva) copy += nv.namelen + nv.valuelen + 2;
    queued_heads_[s->id] += copy;
    queued_head_bytes_ += copy;
  }
  Repay(*s);
  NoteWindow(*s);
  Pump();
}

ssize_t H2Conn::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void* u) {
  H2Conn* self = Self(u);
  auto* s = static_cast<H2Stream*>(src->ptr);
  std::lock_guard<std::mutex> lock(self->mu_);
  const size_t avail = s->out.size() - s->out_off;
  const size_t n = std::min(length, avail);
  std::memcpy(buf, s->out.data() + s->out_off, n);
  s->out_off += n;
  if (n > 0) {
    self->AnswerTaken(n);
    if (s->answer_is_work) self->batch_answers_ = true;
  }
  self->UpdateBlocked(*s, s->out_off < s->out.size(), n);
  if (s->out_off == s->out.size()) {
    s->out.clear();
    s->out_off = 0;
    s->cv.notify_all();
    if (s->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* f, void* u) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Conn* self = Self(u);
  // One header block at a time: the one before is complete.
  self->DropHeadCharge();
  if (!self->RoomForStream()) {
    // The connection holds enough for its peer: this stream is refused
    // (the client may retry), its headers are decoded and dropped.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::make_shared<H2Stream>(*self, f->hd.stream_id);
  self->streams_[s->id] = s;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  self->charged_id_ = s->id;
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Conn* self = Self(u);
  auto s = self->Find(f->hd.stream_id);
  if (!s) return 0;
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  self->Hold(*s, FieldCost(namelen, valuelen));
  if (s->id == self->charged_id_ && !self->head_charge_.Hold(s->held)) {
    // The unfinished heads of the whole server hold enough: this stream is
    // reset (its share and its fields go with it; the client may retry),
    // not the connection, whose other streams and whose peer may be no
    // part of what fills the budget. The rest of the block is decoded and
    // dropped, within the header time-out.
    self->DropHeadCharge();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") s->req.method = v;
    else if (n == ":path") s->req.target = v;
    else if (n == ":authority") s->authority = v;
    return 0;
  }
  // The answer's head may repeat it (CORS).
  if (n == "origin") s->echoed += valuelen;
  s->req.headers.Add(std::string(n), std::string(v));
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
  H2Conn* self = Self(u);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  auto s = self->Find(f->hd.stream_id);
  if (!s) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // The block is complete: what it holds is the connection's to count.
    if (s->id == self->charged_id_) self->DropHeadCharge();
    s->head_done = true;
    self->TakeHead(s);
  }
  bool start;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->in_eof = true;
      s->cv.notify_all();
    }
    // A handler starts with its request's body there, or enough of it to
    // read on: a thread does not wait for what the client has yet to send.
    // (A request the gate has answered by its head has ended.)
    start = s->head_done && s->handler == HandlerState::kNone &&
            (s->in_eof || s->in.size() >= kBodyBeforeStart);
  }
  if (start) self->StartHandler(s);
  // A complete request whose handler has started is owed its answer.
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) self->Owe(*s);
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* f, void* u) {
  H2Conn* self = Self(u);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  if (f->hd.type == NGHTTP2_HEADERS) self->HeadGone(f->hd.stream_id);
  auto s = self->Find(f->hd.stream_id);
  if (!s) return 0;
  // An admitted request's answer head going out is the peer's work moving
  // (its data is seen where nghttp2 takes it, ReadData).
  if (f->hd.type == NGHTTP2_HEADERS && s->answer_is_work) self->batch_answers_ = true;
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  bool in_eof;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    in_eof = s->in_eof;
  }
  // The answer is complete while the client is still sending: ask it to
  // stop, without error.
  if (!in_eof) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Conn::OnFrameNotSend(nghttp2_session*, const nghttp2_frame* f, int, void* u) {
  if (f->hd.type == NGHTTP2_HEADERS) Self(u)->HeadGone(f->hd.stream_id);
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                        size_t len, void* u) {
  H2Conn* self = Self(u);
  auto s = self->Find(id);
  bool drop = true, admitted = false;
  if (s) {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (s->handler != HandlerState::kEnded) {
      s->in.append(reinterpret_cast<const char*>(data), len);
      s->unconsumed += len;
      s->cv.notify_all();
      drop = false;
      admitted = s->admitted.load(std::memory_order_relaxed);
    }
  }
  if (drop) {
    nghttp2_session_consume(session, id, len);
  } else if (admitted) {
    self->conn_->sock.progress().BodyTaken(len);
  }
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
  H2Conn* self = Self(u);
  auto s = self->Find(id);
  if (!s) return 0;
  if (id == self->charged_id_) self->DropHeadCharge();
  self->Repay(*s);
  std::shared_ptr<base::Signal> raise;
  size_t unconsumed;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    s->closed = true;
    unconsumed = s->DropBody();
    // A handler not yet on its thread never runs (StartPending sees the
    // stream closed); one that runs is told.
    if (s->handler == HandlerState::kRunning) raise = s->req.done;
    self->DropOutput(*s);
    // A request no handler owns goes with its stream.
    if (s->handler != HandlerState::kRunning) self->held_ -= std::exchange(s->held, 0);
    s->cv.notify_all();
  }
  // The stream's window is gone with it; the connection's is reopened here.
  if (unconsumed > 0) nghttp2_session_consume_connection(self->session_, unconsumed);
  self->streams_.erase(id);
  if (raise) raise->Raise();
  return 0;
}

void H2Conn::TakeHead(const std::shared_ptr<H2Stream>& s) {
  Request& r = s->req;
  r.proto = "HTTP/2.0";
  if (!s->authority.empty() && !r.headers.Has("Host")) {
    r.headers.Add("host", s->authority);
    Hold(*s, FieldCost(4, s->authority.size()));
  }
  if (!ParseTarget(r)) {
    Refuse(*s, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  PrepareRequest(info_, r);
  // The target's decoded path and the request's copy of the peer's
  // certificates.
  size_t parsed = StringHeap(r.path.size());
  for (const auto& der : r.verified_chain) parsed += sizeof(std::string) + StringHeap(der.size());
  Hold(*s, parsed);
  heads_.push_back(s);
}

void H2Conn::ScreenHeads() {
  for (auto& s : heads_) {
    // A request whose handler starts now has nothing to wait for: the gate
    // runs on its thread, before the handler. One that waits for its body
    // (its stream still open) is screened here and now.
    if (!s->handed_on && !dead_ && Find(s->id) == s) Screen(s);
  }
  heads_.clear();
}

void H2Conn::Screen(const std::shared_ptr<H2Stream>& s) {
  H2Writer w(*this, s, s->req.method == "HEAD", true);
  switch (core_.CallGate(s->req, w)) {
    case ServerCore::Screened::kAdmitted:
      Admit(*s);
      return;
    case ServerCore::Screened::kAnswered:
      w.Finish();
      // Its head counts until sent, as a handler's would: a burst of
      // requests answered in one read is held to what new streams may add.
      OweHead(*s);
      Refuse(*s, NGHTTP2_NO_ERROR);
      return;
    case ServerCore::Screened::kFailed:
      Refuse(*s, NGHTTP2_INTERNAL_ERROR);
      return;
  }
}

void H2Conn::Admit(H2Stream& s) {
  s.admitted.store(true, std::memory_order_relaxed);
  conn_->sock.progress().Admitted();
}

void H2Conn::Refuse(H2Stream& s, uint32_t reset) {
  s.handed_on = true;
  // No handler will run, and no done signal is tracked for it. The head
  // goes now, and so does what has come of the body (with the head, in the
  // same read), its window given back; what still comes is dropped as it
  // comes.
  size_t unconsumed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.handler = HandlerState::kEnded;
    unconsumed = s.DropBody();
  }
  if (unconsumed > 0) nghttp2_session_consume(session_, s.id, unconsumed);
  ReleaseRequest(s);
  // Perhaps inside nghttp2's callback: submit only, the read loop sends it.
  if (reset != NGHTTP2_NO_ERROR) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, reset);
  }
}

void H2Conn::StartHandler(const std::shared_ptr<H2Stream>& s) {
  s->handed_on = true;
  StartRequest(state_, s->req);
  {
    std::lock_guard<std::mutex> lock(mu_);
    s->handler = HandlerState::kStarting;
  }
  // Started once the bytes read so far are processed, so that a body that
  // came along with the headers is there when the handler first reads.
  pending_starts_.push_back(s);
}

void H2Conn::StartPending() {
  for (auto& s : pending_starts_) {
    bool gone;
    {
      // From here a thread owns the request, or nobody will.
      std::lock_guard<std::mutex> lock(mu_);
      gone = s->closed;
      if (!gone) s->handler = HandlerState::kRunning;
    }
    if (gone) {
      // Reset by the client in the same read that opened it: no handler
      // (its request went with the stream).
      Unstart(*s);
      continue;
    }
    if (adopt_ != nullptr && !*adopt_) {
      // A handler's thread that has just answered takes this one itself.
      *adopt_ = s;
      continue;
    }
    try {
      core_.workers.Run([self = shared_from_this(), s] { self->RunHandlers(s); });
    } catch (const std::exception&) {
      // No thread (or memory) for this request: refuse the stream (the client may retry).
      Unstart(*s);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    }
  }
  pending_starts_.clear();
}

void H2Conn::Unstart(H2Stream& s) {
  state_.RemoveDone(s.req.done);
  std::lock_guard<std::mutex> lock(mu_);
  s.handler = HandlerState::kEnded;
}

void H2Conn::Queue(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  tasks_.push_back(std::move(task));
}

bool H2Conn::Drive(std::shared_ptr<H2Stream>* adopt) {
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    if (session_held_ || (tasks_.empty() && adopt == nullptr)) return false;
    session_held_ = true;
  }
  Round(nullptr, adopt);
  return true;
}

void H2Conn::Enter(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    if (session_held_) {
      tasks_.push_back(std::move(fn));
      return;
    }
    session_held_ = true;
  }
  Round(fn, nullptr);
}

void H2Conn::Round(const std::function<void()>& fn, std::shared_ptr<H2Stream>* adopt) {
  // A holder that is a handler's thread sends its own answer and what came
  // along meanwhile; work that keeps coming goes to the reactor after a few
  // rounds, and so does a busy connection's on the reactor's thread, so
  // that neither is kept by one connection.
  constexpr int kRounds = 4;
  bool more = false;
  try {
    if (fn && !dead_) fn();
    if (adopt != nullptr && !dead_) {
      // Look for the next request now rather than when the reactor sees it:
      // one that has arrived meanwhile is taken by this thread.
      adopt_ = adopt;
      ReadReady(POLLIN);
      Step();
    }
    adopt_ = nullptr;
    for (int i = 0; i < kRounds; ++i) {
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(tasks_mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (auto& t : tasks) {
        if (!dead_) t();
      }
      if (!dead_) Step();
    }
  } catch (const std::exception& e) {
    adopt_ = nullptr;
    base::Logf("http: closing connection from %s: %s", info_.remote_addr, e.what());
    Stop();
  }
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    session_held_ = false;
    more = !tasks_.empty();
  }
  if (more) net::post(conn_->strand, [self = shared_from_this()] { self->Drive(); });
}

void H2Conn::ReadAvailable() {
  // A buffer of the thread's: a connection that waits keeps none of its own.
  static thread_local std::array<uint8_t, 16 << 10> rbuf;
  for (int i = 0; i < kReadsPerRound; ++i) {
    if (dead_ || !nghttp2_session_want_read(session_) ||
        read_state_.load(std::memory_order_relaxed) != ReadState::kOpen) {
      return;
    }
    beast::error_code ec;
    const size_t n = stream_.ReadNow(rbuf.data(), rbuf.size(), ec, &read_want_);
    if (ec == net::error::would_block) {
      DecideRead();
      return;
    }
    read_want_ = 0;
    if (ec) {
      Stop();
      return;
    }
    const ssize_t rv = Feed(rbuf.data(), n);
    ScreenHeads();
    StartPending();
    if (rv < 0) {
      // A protocol error: nghttp2 has queued GOAWAY where it could.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    Pump();
  }
  // There may be more: other connections first, then on.
  net::post(conn_->strand, [self = shared_from_this()] {
    self->Enter([self] { self->Step(); });
  });
}

void H2Conn::Pump() {
  if (dead_) return;
  while (true) {
    if (wbuf_off_ == wbuf_.size()) {
      wbuf_.clear();
      wbuf_off_ = 0;
      batch_answers_ = false;
      while (wbuf_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Stop();
          return;
        }
        if (n == 0) break;
        wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (wbuf_.empty()) break;
      // Whether the socket taking this batch is progress (reclaim.h).
      conn_->sock.set_writes_answers(batch_answers_);
    }
    beast::error_code ec;
    short want = 0;
    // Tried again with the same bytes after a would-block, as TLS wants.
    const size_t put = stream_.WriteNow(wbuf_.data() + wbuf_off_, wbuf_.size() - wbuf_off_, ec, &want);
    if (ec == net::error::would_block) {
      write_want_ = want;
      DecideRead();
      return;
    }
    if (ec) {
      Stop();
      return;
    }
    // Looked at only when the header time-out runs out (OnReady).
    if (put > 0 && read_state_.load(std::memory_order_relaxed) == ReadState::kOutputFull) {
      output_taken_ = Clock::now();
    }
    wbuf_off_ += put;
  }
  write_want_ = 0;
  DecideRead();
  // An idle connection keeps no batch buffer.
  if (wbuf_.capacity() > (4 << 10)) std::string().swap(wbuf_);
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Stop();
}

void H2Conn::Step() {
  if (read_state_.load(std::memory_order_relaxed) == ReadState::kOpen) ReadAvailable();
  const bool full = read_state_.load(std::memory_order_relaxed) == ReadState::kOutputFull;
  Pump();
  if (full && read_state_.load(std::memory_order_relaxed) == ReadState::kOpen) {
    // The socket has taken enough to read the peer again.
    ReadAvailable();
    Pump();
  }
  UpdateHeadClock();
  Arm();
  // Idle (idle.h): no stream, request, unfinished block, bytes read and kept
  // back, or output.
  state_.idle().Set(!dead_ && !awaiting_first_ && streams_.empty() && !block_open_ &&
                    unfed_.empty() && wbuf_off_ == wbuf_.size() &&
                    !nghttp2_session_want_write(session_) && !state_.RequestsRunning());
}

void H2Conn::Arm() {
  if (dead_) return;
  short events = write_want_;
  if (nghttp2_session_want_read(session_) &&
      read_state_.load(std::memory_order_relaxed) == ReadState::kWaiting) {
    events |= read_want_;
  }
  {
    // A handler's thread waits for the next request: the reactor need not
    // (its wait comes when that thread stops waiting).
    std::lock_guard<std::mutex> lock(tasks_mu_);
    if (peeking_ && (write_want_ & POLLIN) == 0) events &= static_cast<short>(~POLLIN);
  }
  for (const short event : {short{POLLIN}, short{POLLOUT}}) {
    if ((events & event) == 0 || (waiting_ & event) != 0) continue;
    waiting_ |= event;
    // The connection is its strand's: a handler's thread that holds the
    // session leaves the wait to it.
    net::dispatch(conn_->strand, [self = shared_from_this(), event] {
      if (self->conn_->deadline_passed()) {
        // The header time-out passed while no wait was there to end.
        const WaitEnd end{net::error::timed_out, self->conn_->closed(), true,
                          self->clock_applied_};
        self->Enter([self, event, end] { self->OnReady(event, end); });
        return;
      }
      self->conn_->AsyncWait(event, [self, event](const boost::system::error_code& ec) {
        const WaitEnd end{ec, self->conn_->closed(), self->conn_->deadline_passed(),
                          self->clock_applied_};
        self->Enter([self, event, end] { self->OnReady(event, end); });
      });
    });
  }
}

void H2Conn::OnReady(short event, const WaitEnd& end) {
  waiting_ &= static_cast<short>(~event);
  if (dead_) return;
  // Cut by a deadline that was replaced before the wait ended, or that the
  // session has changed since (a header block completed just in time on a
  // handler's thread): wait again.
  const bool stale = end.timed_out ? end.clock != clock_changes_
                                   : end.ec == net::error::operation_aborted && !end.closed;
  if (stale) {
    Arm();
    return;
  }
  if (end.ec) {
    if (end.timed_out && HeldBackWhileTaking(Clock::now())) {
      // The rest of the block waits behind output its peer is taking: the
      // peer's delay counts from its last take.
      SetHeadDeadline(output_taken_ + core_.header_timeout);
      Arm();
      return;
    }
    if (end.timed_out) {
      // No complete header block within the header time-out: say goodbye
      // where the socket takes it now, and close.
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      write_want_ = 0;
      Pump();
    }
    Stop();
    return;
  }
  if (write_want_ == event) write_want_ = 0;
  ReadReady(event);
  Step();
}

void H2Conn::Stop() {
  if (dead_) return;
  dead_ = true;
  ::shutdown(stream_.socket().fd(), SHUT_RDWR);
  DropHeadCharge();
  std::vector<std::shared_ptr<base::Signal>> raise;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (s->handler == HandlerState::kRunning) raise.push_back(s->req.done);
      DropOutput(*s);
      s->cv.notify_all();
    }
    room_.notify_all();
  }
  for (auto& d : raise) d->Raise();
  net::dispatch(conn_->strand, [conn = conn_] { conn->Close(); });
}

void H2Conn::Begin() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, OnFrameNotSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // A closed stream is kept only for the priority tree, which answers here
  // do not follow: kept, the refused streams of a peer would cost their
  // state until as many others have closed.
  nghttp2_option_set_no_closed_streams(opt, 1);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    dead_ = true;
    conn_->Close();
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  conn_->SetDeadline(conn_->first_deadline);
  // Asked to close for room (idle, or its peer making no progress), the
  // session's holder decides (idle.h), and says goodbye where the socket
  // takes it.
  state_.idle().Bind(core_.idle_conns, [weak = weak_from_this(), strand = conn_->strand](uint64_t ask) {
    net::post(strand, [weak, ask] {
      if (auto self = weak.lock()) {
        self->Enter([self, ask] {
          if (!self->state_.idle().StillAsAsked(ask)) return;
          nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
          self->Pump();
          self->Stop();
        });
      }
    });
  });
  Step();
}

void StartH2(const std::shared_ptr<Conn>& conn, TlsStream& stream) {
  auto c = std::make_shared<H2Conn>(conn, stream);
  try {
    c->Enter([c] { c->Begin(); });
  } catch (const std::exception& e) {
    base::Logf("http: closing connection from %s: %s", conn->info.remote_addr, e.what());
    conn->Close();
  }
}

}  // namespace httpserv::internal
