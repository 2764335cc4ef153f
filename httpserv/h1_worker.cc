// HTTP/1.1, the worker's side: serves a request whose head is complete,
// reads its body for the handler, writes the answer, takes the next request
// if it comes at once, and hands the rest of an answer the socket could not
// take to the strand. The whole design: h1_session.h.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "httpserv/h1_session.h"

namespace httpserv::internal {
namespace {

namespace ssl = boost::asio::ssl;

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
class H1Request final : public Request {
 public:
  explicit H1Request(H1Session<Stream>& conn) : conn_(conn) {}
  base::Result<std::string> ReadBody(size_t max) override { return conn_.ReadBody(max); }

 private:
  H1Session<Stream>& conn_;
};

}  // namespace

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
    // Only an admitted request's handler reads its body.
    sock_.progress().BodyTaken(got);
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
  // Until the gate has admitted this request, what is written for it (an
  // error, a refusal) is no answer of work.
  sock_.set_writes_answers(false);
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
  PrepareRequest(conn_->info, req);
  StartRequest(conn_->state, req);
  H1Writer w(*this, msg.keep_alive(), version == 10, req.method == "HEAD");
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_done_ = req.done;
  }
  // The watch may have seen the peer go before this request was ready.
  if (sock_.gone()) req.done->Raise();
  // A request the gate answers itself is answered here as it would be by
  // its handler: this thread is the request's anyway.
  const ServerCore::Screened screened = conn_->core.CallGate(req, w);
  if (screened == ServerCore::Screened::kAdmitted) {
    sock_.progress().Admitted();
    // Its answer, and its rest sent by the strand, is work.
    sock_.set_writes_answers(true);
  }
  const bool handled = conn_->core.Serve(req, w, screened);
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

// The worker's side, for both streams. The class itself (with its members
// defined in the header) is instantiated once, with the strand's side in
// h1_strand.cc; a program may instantiate a class only once.
template void H1Session<PlainStream>::SendRest(Then);
template void H1Session<PlainStream>::EndWith(std::string);
template void H1Session<PlainStream>::Close();
template void H1Session<PlainStream>::Serve();
template H1Session<PlainStream>::Head H1Session<PlainStream>::NextHead(beast::error_code*);
template bool H1Session<PlainStream>::WriteAll(const std::vector<net::const_buffer>&,
                                              Clock::time_point, bool);
template beast::error_code H1Session<PlainStream>::ReadInto(char*, size_t, size_t*,
                                                           Clock::time_point, size_t*);
template base::Error H1Session<PlainStream>::BodyReadFailed(const beast::error_code&);
template base::Result<std::string> H1Session<PlainStream>::ReadBody(size_t);
template bool H1Session<PlainStream>::DrainBody(size_t);
template bool H1Session<PlainStream>::ServeOne();

template void H1Session<TlsStream>::SendRest(Then);
template void H1Session<TlsStream>::EndWith(std::string);
template void H1Session<TlsStream>::Close();
template void H1Session<TlsStream>::Serve();
template H1Session<TlsStream>::Head H1Session<TlsStream>::NextHead(beast::error_code*);
template bool H1Session<TlsStream>::WriteAll(const std::vector<net::const_buffer>&,
                                            Clock::time_point, bool);
template beast::error_code H1Session<TlsStream>::ReadInto(char*, size_t, size_t*,
                                                         Clock::time_point, size_t*);
template base::Error H1Session<TlsStream>::BodyReadFailed(const beast::error_code&);
template base::Result<std::string> H1Session<TlsStream>::ReadBody(size_t);
template bool H1Session<TlsStream>::DrainBody(size_t);
template bool H1Session<TlsStream>::ServeOne();

}  // namespace httpserv::internal
