// HTTP/1.1 over Beast's parser, on the connection's own thread.
//
// The connection's thread reads a request's header, runs the handler on the
// same thread and writes the answer, then waits for the next request on the
// kept-alive connection. The handler reads the body through the request
// (answering "100 Continue" first where the client asked for it); a body it
// left unread is drained up to a bound, or the connection closes. While the
// handler runs, the peer watch notices a client that goes. The answer goes
// out with Content-Length when the handler is done before the buffer fills,
// chunked otherwise (HTTP/1.0: until the close).
#include "httpserv/h1.h"

#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "httpserv/internal.h"
#include "httpserv/peer_watch.h"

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
class H1Conn;

template <class Stream>
class H1Request final : public Request {
 public:
  explicit H1Request(H1Conn<Stream>& conn) : conn_(conn) {}
  base::Result<std::string> ReadBody(size_t max) override { return conn_.ReadBody(max); }

 private:
  H1Conn<Stream>& conn_;
};

template <class Stream>
class H1Writer final : public BufferedWriter {
 public:
  H1Writer(H1Conn<Stream>& conn, bool keep_alive, bool http10, bool head)
      : BufferedWriter(head), conn_(conn), keep_alive_(keep_alive), http10_(http10) {}

  // After the handler: sends what is left; true when the connection may
  // carry another request.
  bool Finish() {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!Send(true)) return false;
    if (declared_ >= 0 && SendsBody() && written_ != static_cast<uint64_t>(declared_)) return false;
    return keep_alive_;
  }

 private:
  std::string BuildHeader(bool final) {
    bool keep = keep_alive_ && !conn_.broken();
    if (base::EqualFoldASCII(snap_.Get("Connection"), "close")) keep = false;
    if (!conn_.BodyDone()) {
      // The handler left some of the request body unread: read and drop a
      // bounded amount of it, or give up the connection.
      if (!final || !conn_.DrainBody(kMaxDrainBytes)) keep = false;
    }
    std::string h;
    h.reserve(256);
    h += "HTTP/1.1 ";
    h += std::to_string(status_);
    h += ' ';
    std::string_view text = StatusText(status_);
    h += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    h += "\r\n";
    for (const auto& [k, v] : snap_.fields()) {
      if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Transfer-Encoding") ||
          base::EqualFoldASCII(k, "Keep-Alive") || !ValidHeaderName(k)) {
        continue;
      }
      if (status_ == 204 && base::EqualFoldASCII(k, "Content-Length")) continue;
      h += k;
      h += ": ";
      h += CleanHeaderValue(v);
      h += "\r\n";
    }
    if (!snap_.Has("Date")) {
      h += "Date: ";
      h += HttpDate();
      h += "\r\n";
    }
    // The handler's own Content-Length went out with its headers above.
    if (BodyAllowed(status_) && declared_ < 0) {
      if (const int64_t length = ContentLength(final); length >= 0) {
        h += "Content-Length: " + std::to_string(length) + "\r\n";
      } else if (head_) {
        // Nothing written yet: a HEAD answer says nothing of the length.
      } else if (!http10_) {
        chunked_ = true;
        h += "Transfer-Encoding: chunked\r\n";
      } else {
        keep = false;  // an HTTP/1.0 client learns the end from the close
      }
    }
    if (!keep) {
      h += "Connection: close\r\n";
    } else if (http10_ || base::EqualFoldASCII(snap_.Get("Connection"), "keep-alive")) {
      // Event streams say it themselves, for the proxies between.
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    keep_alive_ = keep;
    return h;
  }

  bool Send(bool final) override {
    std::string head;
    if (!header_sent_) {
      head = BuildHeader(final);
      header_sent_ = true;
    }
    std::vector<net::const_buffer> bufs;
    if (!head.empty()) bufs.push_back(net::buffer(head));
    char prefix[24];
    if (SendsBody()) {
      if (chunked_) {
        if (!body_.empty()) {
          const int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", body_.size());
          bufs.push_back(net::buffer(prefix, static_cast<size_t>(n)));
          bufs.push_back(net::buffer(body_));
          bufs.push_back(net::buffer("\r\n", 2));
        }
        if (final) bufs.push_back(net::buffer("0\r\n\r\n", 5));
      } else if (!body_.empty()) {
        bufs.push_back(net::buffer(body_));
      }
    }
    if (bufs.empty()) return true;
    const bool ok = conn_.WriteAll(bufs, deadline_);
    body_.clear();
    if (!ok) failed_ = true;
    return ok;
  }

  H1Conn<Stream>& conn_;
  bool keep_alive_;
  const bool http10_;
  bool header_sent_ = false;
  bool chunked_ = false;
};

template <class Stream>
class H1Conn {
 public:
  H1Conn(ServerCore& core, ConnState& state, ConnSocket& sock, Stream& stream,
         const ConnInfo& info)
      : core_(core), state_(state), sock_(sock), stream_(stream), info_(info),
        watch_(core.poller, state.id(), sock) {
    // The parser sets no limit to a chunk-size line or a trailer section:
    // what the buffer cannot hold fails the read (buffer_overflow).
    buf_.max_size(kMaxHeaderBytes + kReadSize);
  }

  void Serve(Clock::time_point deadline);

  bool broken() const { return broken_; }
  bool BodyDone() const { return !parser_ || parser_->is_done(); }
  base::Result<std::string> ReadBody(size_t max);
  bool DrainBody(size_t limit);
  bool WriteAll(const std::vector<net::const_buffer>& bufs, Clock::time_point deadline);

 private:
  void SendError(int status, std::string_view text);
  // Stops sending and reads for a moment what the client still sends, so
  // that closing does not reset the connection before the answer arrives.
  void Linger();
  // Reads body bytes into data until want or the deadline (a passed one:
  // only what is there). With budget, at most that many bytes are read from
  // the connection (framing included; the rest of the budget is left there);
  // when it is spent the read times out.
  beast::error_code ReadInto(char* data, size_t want, size_t* got, Clock::time_point deadline,
                             size_t* budget = nullptr);
  // Records a failed body read for the handler; false for the connection.
  base::Error BodyReadFailed(const beast::error_code& ec);

  ServerCore& core_;
  ConnState& state_;
  ConnSocket& sock_;
  Stream& stream_;
  const ConnInfo& info_;
  PeerWatch watch_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool expect_continue_ = false;
  std::optional<base::Error> body_error_;
  // What is left of a body with Content-Length; sizes the read buffers.
  static constexpr uint64_t kUnknownLength = std::numeric_limits<uint64_t>::max();
  uint64_t body_left_ = kUnknownLength;
  bool broken_ = false;
};

template <class Stream>
bool H1Conn<Stream>::WriteAll(const std::vector<net::const_buffer>& bufs,
                              Clock::time_point deadline) {
  if (broken_) return false;
  beast::error_code ec;
  stream_.set_deadline(deadline);
  net::write(stream_, bufs, ec);
  if (ec) broken_ = true;
  return !ec;
}

template <class Stream>
beast::error_code H1Conn<Stream>::ReadInto(char* data, size_t want, size_t* got,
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
base::Error H1Conn<Stream>::BodyReadFailed(const beast::error_code& ec) {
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
base::Result<std::string> H1Conn<Stream>::ReadBody(size_t max) {
  if (body_error_) return *body_error_;
  std::string out;
  if (BodyDone() || max == 0) return out;
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!WriteAll({net::buffer(kContinue.data(), kContinue.size())}, {})) {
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
bool H1Conn<Stream>::DrainBody(size_t limit) {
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
void H1Conn<Stream>::SendError(int status, std::string_view text) {
  const std::string body = std::string(text);
  const std::string msg = base::Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      status, StatusText(status), body.size(), body);
  WriteAll({net::buffer(msg)}, Clock::now() + core_.header_timeout);
}

template <class Stream>
void H1Conn<Stream>::Linger() {
  if (broken_ || state_.aborted()) return;
  ::shutdown(sock_.fd(), SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char scratch[4096];
  size_t total = 0;
  while (total < kMaxDrainBytes) {
    int err = 0;
    const ssize_t n = sock_.Read(scratch, sizeof scratch, true, deadline, &err);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

bool IsQuietReadError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return true;
  return ec == http::error::end_of_stream || ec == http::error::partial_message;
}

template <class Stream>
void H1Conn<Stream>::Serve(Clock::time_point deadline) {
  for (bool first = true; !state_.aborted(); first = false) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    expect_continue_ = false;
    body_error_.reset();

    beast::error_code ec;
    if (!first && buf_.size() == 0) {
      // A kept-alive connection waits for its next request for as long as
      // the peer and the server keep it; the header's time-out starts with
      // the request's first byte.
      stream_.set_deadline({});
      const size_t n = stream_.read_some(buf_.prepare(4 << 10), ec);
      if (ec) return;
      buf_.commit(n);
    }
    if (!first) deadline = Clock::now() + core_.header_timeout;
    try {
      stream_.set_deadline(deadline);
      http::read_header(stream_, buf_, *parser_, ec);
    } catch (const std::length_error&) {
      // The parser's field store holds names and values of less than 64 KiB
      // and throws for longer ones, well inside the header limit.
      ec = http::error::header_limit;
    }
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        SendError(431, "431 Request Header Fields Too Large");
        Linger();
      } else if (!IsQuietReadError(ec)) {
        SendError(400, "400 Bad Request");
        Linger();
      }
      return;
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
      SendError(505, "505 HTTP Version Not Supported");
      return;
    }
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));

    const auto hosts = req.headers.Values("Host");
    if (hosts.size() > 1) {
      SendError(400, "400 Bad Request: too many Host headers");
      Linger();
      return;
    }
    if (version == 11 && hosts.empty()) {
      SendError(400, "400 Bad Request: missing required Host header");
      Linger();
      return;
    }
    if (!ParseTarget(req)) {
      SendError(400, "400 Bad Request: malformed request target");
      Linger();
      return;
    }
    if (req.headers.Has("Transfer-Encoding") &&
        !base::EqualFoldASCII(base::TrimSpace(req.headers.Get("Transfer-Encoding")), "chunked")) {
      // Only chunked is understood; anything else leaves the body's length
      // unknown.
      SendError(501, "501 Not Implemented: unsupported transfer encoding");
      Linger();
      return;
    }
    if (req.headers.Has("Expect")) {
      if (version == 11 && base::EqualFoldASCII(req.headers.Get("Expect"), "100-continue")) {
        expect_continue_ = !parser_->is_done();
      } else {
        SendError(417, "417 Expectation Failed");
        Linger();
        return;
      }
    }
    StartRequest(info_, state_, req);
    H1Writer<Stream> w(*this, msg.keep_alive(), version == 10, req.method == "HEAD");
    watch_.Start(req.done);
    const bool handled = core_.CallHandler(req, w);
    watch_.Stop();
    EndRequest(state_, req);

    if (!handled) return;
    const bool keep = w.Finish();
    if (!keep || broken_) {
      if (!BodyDone()) Linger();
      return;
    }
  }
}

}  // namespace

void ServeH1(ServerCore& core, ConnState& state, ConnSocket& sock, PlainStream& stream,
             const ConnInfo& info, Clock::time_point deadline) {
  H1Conn<PlainStream> conn(core, state, sock, stream, info);
  conn.Serve(deadline);
}

void ServeH1(ServerCore& core, ConnState& state, ConnSocket& sock, TlsStream& stream,
             const ConnInfo& info, Clock::time_point deadline) {
  H1Conn<TlsStream> conn(core, state, sock, stream, info);
  conn.Serve(deadline);
}

}  // namespace httpserv::internal
