// HTTP/1.1 over Beast's parser: heads on the reactor, requests on workers.
//
// The connection's strand reads a request's head without waiting: it takes
// what the socket has, parses it, and waits on the reactor for more. Once the
// head is complete a worker takes the request: it runs the handler, which
// reads the body through the request (answering "100 Continue" first where
// the client asked for it), and writes the answer; a body the handler left
// unread is drained up to a bound, or the connection closes. Then the worker
// takes the next request if it is there or comes within a moment; else the
// connection goes back to the reactor. While a worker holds the connection
// the reactor does not watch its socket, unless an answer streams: then the
// strand watches the peer and raises the request's done signal when it goes.
// The answer goes out with Content-Length when the handler is done before the
// buffer fills, chunked otherwise (HTTP/1.0: until the close; h1_writer.h).
//
// What the socket cannot take of an answer once its handler has returned
// goes out from the strand, which waits on the reactor for room, and the
// worker goes back to the pool at once: a peer that does not read costs no
// thread. While the handler runs, its writes wait for the peer instead
// (back-pressure). The next request is read only once the answer is out, so
// pipelined answers keep their order.
//
// Who owns what: parser_, buf_ and rest_ belong to the strand while a head
// is read or an answer's rest is sent, and to the worker while a request is
// served; the hand-over in either direction goes through the strand
// (Dispatch, and the worker's post when it is done).
//
// Memory: an unfinished head lives in buf_ (the parser stores nothing of a
// head before its blank line), and what buf_ holds for it is charged to the
// server's one budget for unfinished heads; a head the budget cannot take is
// refused as too large. A later request's header time-out runs from the first
// byte that arrives for it, over TLS from the first record byte, whole record
// or not.
#include "httpserv/h1.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpserv/h1_writer.h"
#include "httpserv/internal.h"

namespace httpserv::internal {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;

// What Beast's read asks of the socket at a time.
constexpr size_t kReadSize = 64 << 10;

// The read side of a stream that hands out at most a budget of bytes, then
// reports a time-out, as if no more had come.
template <class Stream>
class BudgetedReader {
 public:
  BudgetedReader(Stream& s, size_t budget) : s_(s), left_(budget) {}
  size_t left() const { return left_; }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, beast::error_code& ec) {
    if (left_ == 0) {
      ec = beast::error::timeout;
      return 0;
    }
    const size_t n = s_.read_some(beast::buffers_prefix(left_, bufs), ec);
    left_ -= n;
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    beast::error_code ec;
    const size_t n = read_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  Stream& s_;
  size_t left_;
};

template <class Stream>
class H1Session;

template <class Stream>
class H1Request final : public Request {
 public:
  explicit H1Request(H1Session<Stream>& conn) : conn_(conn) {}
  base::Result<std::string> ReadBody(size_t max) override { return conn_.ReadBody(max); }

 private:
  H1Session<Stream>& conn_;
};

template <class Stream>
class H1Session final : public H1Conn, public std::enable_shared_from_this<H1Session<Stream>> {
 public:
  H1Session(std::shared_ptr<Conn> conn, Stream& stream)
      : conn_(std::move(conn)), stream_(stream), sock_(conn_->sock), charge_(conn_->core.heads) {}
  ~H1Session() { sock_.SetResume(nullptr); }

  // On the strand.
  void Begin();

  // The handler's side, on the worker.
  base::Result<std::string> ReadBody(size_t max);
  void WatchPeer() override;
  bool broken() const override { return broken_; }
  bool BodyDone() const override { return !parser_ || parser_->is_done(); }
  bool DrainBody(size_t limit) override;
  bool WriteAll(const std::vector<net::const_buffer>& bufs, Clock::time_point deadline,
                bool last) override;

 private:
  enum class Phase { kHead, kHandling, kSending, kDone };
  enum class Head { kComplete, kMore, kFailed };
  // What the connection does once an answer is out: read the next request,
  // end with a linger (a body is left unread), or close.
  enum class Then { kNext, kLinger, kClose };

  // The strand's side.
  void ReadHead();
  // Arms the header time-out of a later request once its first byte has come.
  void StartHeadClock();
  void WaitRead(short want);
  void OnReadable(const boost::system::error_code& ec);
  void Watch();
  void Dispatch();
  void HeadFailed(const beast::error_code& ec);
  void Post(std::function<void(H1Session&)> task);
  void After(Then then);

  // Whoever owns parser_ and buf_.
  Head ParseHead(beast::error_code* ec);
  // Reads what the stream has now into buf_; false with *ec set when nothing
  // (net::error::would_block: nothing yet, *want what to wait for). A plain
  // stream with want null waits a moment for bytes first. A head the budget
  // for unfinished heads cannot take fails with http::error::header_limit,
  // after bytes of it were read: the connection must end.
  bool ReadNow(beast::error_code* ec, short* want);
  // Makes room in buf_ for n more bytes of a head once the budget has taken
  // what the buffer then holds; false, buf_ unchanged, when it cannot.
  bool RoomFor(size_t n);

  // The worker's side.
  void Serve();
  // The next request's head when it is here or comes within a moment;
  // kMore leaves the rest to the strand.
  Head NextHead(beast::error_code* ec);
  // Serves the request whose head is parsed; true when the connection may
  // carry another one.
  bool ServeOne();
  // Hands rest_ to the strand, which sends it and then does then.
  void SendRest(Then then);
  void EndWith(std::string answer);
  void Close();
  // Reads body bytes into data until want or the deadline (a passed one:
  // only what is there). With budget, at most that many bytes are read from
  // the connection (framing included; the rest of the budget is left there);
  // when it is spent the read times out.
  beast::error_code ReadInto(char* data, size_t want, size_t* got, Clock::time_point deadline,
                             size_t* budget = nullptr);
  base::Error BodyReadFailed(const beast::error_code& ec);

  const std::shared_ptr<Conn> conn_;
  Stream& stream_;
  ConnSocket& sock_;
  // Nothing unparsed may grow past a header's worth (with one read's room):
  // body bytes pass through to the handler, and a chunk line or a trailer
  // that never ends fails the read instead of filling memory.
  beast::flat_buffer buf_{kMaxHeaderBytes + kReadSize};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // What buf_ holds for an unfinished head, of the server's budget for them.
  HeadCharge charge_;
  bool first_ = true;
  Clock::time_point head_started_{};  // a later request's first byte
  // What the socket did not take of an answer whose handler had returned,
  // and how it is to be sent (Conn::Send).
  std::string rest_;
  size_t rest_retry_ = 0;
  Clock::time_point rest_deadline_{};

  // The strand's.
  Phase phase_ = Phase::kHead;
  bool read_pending_ = false;
  bool deadline_set_ = false;
  bool watching_ = false;  // the peer watch was asked for since the last head
  std::chrono::milliseconds no_thread_{0};  // the back-off while no thread is to be had

  // The worker's.
  bool expect_continue_ = false;
  std::optional<base::Error> body_error_;
  // What is left of a body with Content-Length; sizes the read buffers.
  static constexpr uint64_t kUnknownLength = std::numeric_limits<uint64_t>::max();
  uint64_t body_left_ = kUnknownLength;
  bool broken_ = false;

  std::mutex watch_mu_;
  std::shared_ptr<base::Signal> watch_done_;  // guarded by watch_mu_: the running request's
};

std::string ErrorAnswer(int status, std::string_view text) {
  return base::Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      status, StatusText(status), text.size(), std::string(text));
}

bool IsQuietReadError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return true;
  return ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// ---- The strand's side --------------------------------------------------------

template <class Stream>
void H1Session<Stream>::Begin() {
  std::weak_ptr<H1Session> weak = this->shared_from_this();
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
  if (first_ || deadline_set_ || head_started_ == Clock::time_point{}) return;
  deadline_set_ = true;
  conn_->SetDeadline(head_started_ + conn_->core.header_timeout);
}

template <class Stream>
void H1Session<Stream>::ReadHead() {
  while (true) {
    if (buf_.size() > 0) {
      // A later request has the header time-out from its first byte.
      if (!first_ && head_started_ == Clock::time_point{}) head_started_ = Clock::now();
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

// ---- The worker's side -----------------------------------------------------------

template <class Stream>
void H1Session<Stream>::SendRest(Then then) {
  parser_.reset();
  // A peer that does not read may keep this waiting for long: it keeps no
  // more buffer than the requests it has sent ahead.
  buf_.shrink_to_fit();
  Post([then](H1Session& s) {
    s.phase_ = Phase::kSending;
    s.conn_->Send(std::exchange(s.rest_, {}), s.rest_retry_, s.rest_deadline_,
                  [self = s.shared_from_this(), then](bool sent) {
                    if (self->phase_ == Phase::kSending) self->After(sent ? then : Then::kClose);
                  });
  });
}

template <class Stream>
void H1Session<Stream>::EndWith(std::string answer) {
  Post([answer = std::move(answer)](H1Session& s) {
    s.phase_ = Phase::kDone;
    s.conn_->EndWith(answer);
  });
}

template <class Stream>
void H1Session<Stream>::Close() {
  Post([](H1Session& s) {
    s.phase_ = Phase::kDone;
    s.conn_->Close();
  });
}

template <class Stream>
void H1Session<Stream>::Serve() {
  // The last catch of a request's thread: what runs short here ends this
  // connection only.
  try {
    while (ServeOne()) {
      parser_.reset();
      beast::error_code ec;
      const Head h = NextHead(&ec);
      if (h == Head::kComplete && !conn_->state.aborted()) continue;
      // Back to waiting: a connection that waits keeps no buffer.
      if (buf_.size() == 0) buf_.shrink_to_fit();
      Post([h, ec](H1Session& s) {
        s.phase_ = Phase::kHead;
        s.watching_ = false;
        if (h == Head::kFailed) {
          s.HeadFailed(ec);
        } else {
          s.ReadHead();
        }
      });
      return;
    }
  } catch (const std::exception& e) {
    base::Logf("http: closing connection from %s: %s", conn_->info.remote_addr, e.what());
    Close();
  }
}

template <class Stream>
typename H1Session<Stream>::Head H1Session<Stream>::NextHead(beast::error_code* ec) {
  const auto until = Clock::now() + kNextRequestGrace;
  for (bool first = true;; first = false) {
    if (buf_.size() > 0) {
      beast::error_code pec;
      const Head h = ParseHead(&pec);
      if (h != Head::kMore) {
        *ec = pec;
        return h;
      }
    }
    // A head that trickles in waits on the reactor, not here.
    if (!first && Clock::now() >= until) return Head::kMore;
    // The answer has just gone out: the next request is more likely on its
    // way than here, so wait (in recv(2)) first and read once.
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      if (!ReadNow(ec, nullptr)) {
        return *ec == http::error::header_limit ? Head::kFailed : Head::kMore;
      }
    } else {
      int err = 0;
      if (!stream_.HasBuffered() && !sock_.WaitWithin(kNextRequestGrace, &err)) return Head::kMore;
      short want = 0;
      if (ReadNow(ec, &want)) continue;
      if (*ec == http::error::header_limit) return Head::kFailed;
      // Part of a record has come (wait for the rest), or TLS must write
      // first, which the strand waits for.
      if (*ec != net::error::would_block || want != POLLIN) return Head::kMore;
    }
  }
}

template <class Stream>
bool H1Session<Stream>::WriteAll(const std::vector<net::const_buffer>& bufs,
                                 Clock::time_point deadline, bool last) {
  if (broken_) return false;
  beast::error_code ec;
  if (!last) {
    stream_.set_deadline(deadline);
    net::write(stream_, bufs, ec);
  } else {
    beast::buffers_suffix<std::vector<net::const_buffer>> left(bufs);
    while (!ec && beast::buffer_bytes(left) > 0) {
      size_t retry = 0;
      const size_t put = stream_.WriteSomeNow(left, ec, &retry);
      if (ec == net::error::would_block) {
        // The strand sends the rest (SendRest).
        rest_.resize(beast::buffer_bytes(left));
        net::buffer_copy(net::buffer(rest_), left);
        rest_retry_ = retry;
        rest_deadline_ = deadline;
        return true;
      }
      left.consume(put);
    }
  }
  if (ec) broken_ = true;
  return !ec;
}

template <class Stream>
beast::error_code H1Session<Stream>::ReadInto(char* data, size_t want, size_t* got,
                                              Clock::time_point deadline, size_t* budget) {
  auto& body = parser_->get().body();
  body.data = data;
  body.size = want;
  body.more = true;
  beast::error_code ec;
  stream_.set_deadline(deadline);
  if (budget != nullptr) {
    BudgetedReader<Stream> reader(stream_, *budget);
    http::read(reader, buf_, *parser_, ec);
    *budget = reader.left();
  } else {
    http::read(stream_, buf_, *parser_, ec);
  }
  *got = want - body.size;
  if (body_left_ != kUnknownLength) body_left_ -= std::min<uint64_t>(body_left_, *got);
  if (ec == http::error::need_buffer) ec = {};
  return ec;
}

template <class Stream>
base::Error H1Session<Stream>::BodyReadFailed(const beast::error_code& ec) {
  // A malformed body leaves the socket usable for the answer (which then
  // closes the connection); a failed read does not.
  if (ec.category() != http::make_error_code(http::error::need_buffer).category() ||
      ec == http::error::partial_message) {
    broken_ = true;
  }
  if (ec == http::error::partial_message || ec == net::error::eof ||
      ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe) {
    body_error_ = base::Error("unexpected EOF");
  } else {
    body_error_ = base::Error("http: " + ec.message());
  }
  return *body_error_;
}

template <class Stream>
base::Result<std::string> H1Session<Stream>::ReadBody(size_t max) {
  if (body_error_) return *body_error_;
  std::string out;
  if (BodyDone() || max == 0) return out;
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!WriteAll({net::buffer(kContinue.data(), kContinue.size())}, {}, false)) {
      body_error_ = base::Error("unexpected EOF");
      return *body_error_;
    }
  }
  // Sized from Content-Length where there is one (a small body costs a small
  // buffer); a chunked body grows geometrically.
  if (body_left_ != kUnknownLength) {
    out.reserve(static_cast<size_t>(std::min<uint64_t>({body_left_, max, uint64_t{1} << 20})));
  }
  while (out.size() < max && !parser_->is_done()) {
    size_t want = std::min<size_t>(max - out.size(), 64 << 10);
    if (body_left_ != kUnknownLength) {
      want = static_cast<size_t>(std::min<uint64_t>(want, std::max<uint64_t>(body_left_, 1)));
    } else {
      want = std::min(want, std::max<size_t>(4 << 10, out.size()));
    }
    const size_t old = out.size();
    out.resize(old + want);
    size_t got = 0;
    const beast::error_code ec = ReadInto(out.data() + old, want, &got, {});
    out.resize(old + got);
    if (ec) return BodyReadFailed(ec);
  }
  return out;
}

template <class Stream>
bool H1Session<Stream>::DrainBody(size_t limit) {
  // A client waiting for "100 Continue" sends no body: nothing to drain.
  if (expect_continue_ || body_error_) return false;
  std::string scratch(16 << 10, '\0');
  // Counted as read from the connection: chunks' framing can be all there is.
  size_t budget = limit;
  // Only what has arrived: an answer never waits for a body that the
  // handler did not want (a refusal); the connection closes instead.
  const auto now = Clock::now();
  while (!parser_->is_done()) {
    size_t got = 0;
    const beast::error_code ec = ReadInto(scratch.data(), scratch.size(), &got, now, &budget);
    if (ec == beast::error::timeout) return false;  // nothing more has come, or the budget is spent
    if (ec) {
      BodyReadFailed(ec);
      return false;
    }
  }
  return true;
}

template <class Stream>
bool H1Session<Stream>::ServeOne() {
  expect_continue_ = false;
  body_error_.reset();
  head_started_ = {};
  first_ = false;
  if (conn_->state.aborted()) {
    Close();
    return false;
  }

  auto& msg = parser_->get();
  body_left_ = kUnknownLength;
  if (!parser_->chunked()) {
    // The parser has checked the value already.
    const auto cl = msg[http::field::content_length];
    uint64_t n = 0;
    if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc{}) {
      body_left_ = n;
    }
  }
  H1Request<Stream> req(*this);
  const unsigned version = msg.version();
  if (version / 10 != 1) {
    EndWith(ErrorAnswer(505, "505 HTTP Version Not Supported"));
    return false;
  }
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));

  const auto hosts = req.headers.Values("Host");
  if (hosts.size() > 1) {
    EndWith(ErrorAnswer(400, "400 Bad Request: too many Host headers"));
    return false;
  }
  if (version == 11 && hosts.empty()) {
    EndWith(ErrorAnswer(400, "400 Bad Request: missing required Host header"));
    return false;
  }
  if (!ParseTarget(req)) {
    EndWith(ErrorAnswer(400, "400 Bad Request: malformed request target"));
    return false;
  }
  if (req.headers.Has("Transfer-Encoding") &&
      !base::EqualFoldASCII(base::TrimSpace(req.headers.Get("Transfer-Encoding")), "chunked")) {
    // Only chunked is understood; anything else leaves the body's length
    // unknown.
    EndWith(ErrorAnswer(501, "501 Not Implemented: unsupported transfer encoding"));
    return false;
  }
  if (req.headers.Has("Expect")) {
    if (version == 11 && base::EqualFoldASCII(req.headers.Get("Expect"), "100-continue")) {
      expect_continue_ = !parser_->is_done();
    } else {
      EndWith(ErrorAnswer(417, "417 Expectation Failed"));
      return false;
    }
  }
  StartRequest(conn_->info, conn_->state, req);
  H1Writer w(*this, msg.keep_alive(), version == 10, req.method == "HEAD");
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_done_ = req.done;
  }
  // The watch may have seen the peer go before this request was ready.
  if (sock_.gone()) req.done->Raise();
  const bool handled = conn_->core.CallHandler(req, w);
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_done_.reset();
  }
  EndRequest(conn_->state, req);

  if (!handled) {
    Close();
    return false;
  }
  const bool keep = w.Finish() && !broken_;
  const Then then = keep ? Then::kNext : !BodyDone() && !broken_ ? Then::kLinger : Then::kClose;
  if (!rest_.empty()) {
    SendRest(then);
    return false;
  }
  if (then != Then::kNext) Post([then](H1Session& s) { s.After(then); });
  return keep;
}

}  // namespace

void StartH1(const std::shared_ptr<Conn>& conn, PlainStream& stream) {
  std::make_shared<H1Session<PlainStream>>(conn, stream)->Begin();
}

void StartH1(const std::shared_ptr<Conn>& conn, TlsStream& stream) {
  std::make_shared<H1Session<TlsStream>>(conn, stream)->Begin();
}

}  // namespace httpserv::internal
