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
// Between requests, while the strand waits on the reactor with nothing of the
// next head read, the connection is idle (idle.h): when the process is out of
// descriptors the accept loop may ask the strand to close it, which the
// strand does only if it has stayed idle since.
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
//
// The session's declaration, for its own sources only: h1_strand.cc (the
// strand's side), h1_worker.cc (the worker's side) and h1.cc (the start).
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "httpserv/conn_socket.h"
#include "httpserv/connection.h"
#include "httpserv/h1_writer.h"
#include "httpserv/internal.h"

namespace httpserv::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What Beast's read asks of the socket at a time.
constexpr size_t kReadSize = 64 << 10;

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
  // Arms the header time-out of a later request once its first byte has
  // come: one read for it (head_started_), or one left in buf_.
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

// A plain-text error answer, with which the connection ends.
std::string ErrorAnswer(int status, std::string_view text);

}  // namespace httpserv::internal
