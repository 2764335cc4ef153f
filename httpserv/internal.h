// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the server that need no
// network: target parsing, status texts, header hygiene, the Date header, and
// the part of a response writer both protocols share. Plain functions and one
// base class, used on whichever thread serves the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserv/http.h"

namespace httpserv::internal {

// Limits against abuse.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// A complete body up to this size waits for the handler's return and goes out
// with Content-Length; a larger one is streamed.
inline constexpr size_t kMaxBufferedBody = 256 << 10;
// How much of a request body that the handler left unread is read and dropped
// to keep the connection open.
inline constexpr size_t kMaxDrainBytes = 256 << 10;
// How long a worker whose request has ended waits for its connection's next
// request before the reactor watches the connection again: a busy connection
// (whose client sends the next request as soon as it has an answer) keeps a
// worker and pays no hand-over per request. The kernel rounds it up to its
// tick.
inline constexpr auto kNextRequestGrace = std::chrono::milliseconds(1);

// Fills r.path from r.target; the query stays in the target until a handler
// asks for a value (Request::Query). Returns false for a target that is
// neither origin-form, absolute-form nor "*", or whose path does not decode.
bool ParseTarget(Request& r);
// The raw path and the raw query (after the '?'; "" without one) of a
// target, as views into it; false as for ParseTarget.
bool SplitTarget(std::string_view target, std::string_view* path, std::string_view* query);
// Percent-decoding; plus_is_space for query components.
bool Unescape(std::string_view in, bool plus_is_space, std::string* out);

std::string_view StatusText(int code);
// 1xx, 204 and 304 answers never carry a body.
bool BodyAllowed(int status);
bool ValidHeaderName(std::string_view name);
// Header values with line breaks or NULs would split the answer: they become blanks.
std::string CleanHeaderValue(std::string_view v);
// "Mon, 02 Jan 2006 15:04:05 GMT" for now, cached per second.
std::string HttpDate();

// The part of a response writer both protocols share: the headers as they
// stood at WriteHeader, the handler's own Content-Length, and a body buffered
// until Send hands it to the connection (at Flush, when the buffer is full,
// and once more after the handler).
class BufferedWriter : public ResponseWriter {
 public:
  explicit BufferedWriter(bool head) : head_(head) {}

  Headers& header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) return;  // informational answers are not supported
    status_ = status;
    snap_ = hdr_;
    const std::string cl = snap_.Get("Content-Length");
    if (!cl.empty() && cl.size() < 19 &&
        cl.find_first_not_of("0123456789") == std::string::npos) {
      declared_ = std::stoll(cl);
    } else {
      snap_.Del("Content-Length");
    }
  }

  bool Write(std::string_view data) override {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    written_ += data.size();
    if (!SendsBody()) return true;  // HEAD, 204 and 304 carry no body
    if (declared_ >= 0 && written_ > static_cast<uint64_t>(declared_)) return false;
    body_.append(data);
    if (body_.size() >= kMaxBufferedBody) return Send(false);
    return true;
  }

  bool Flush() override {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    return Send(false);
  }

  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    deadline_ = deadline;
  }

 protected:
  bool SendsBody() const { return !head_ && BodyAllowed(status_); }
  // The Content-Length the answer's header carries, -1 for none: the
  // handler's own; else, once the handler is done (final), what it wrote (a
  // HEAD answer says so only when the handler wrote something). Before then
  // the length is unknown and the protocol streams the body its own way.
  int64_t ContentLength(bool final) const {
    if (!BodyAllowed(status_)) return -1;
    if (declared_ >= 0) return declared_;
    if (!final) return -1;
    if (head_) return written_ > 0 ? static_cast<int64_t>(written_) : -1;
    return static_cast<int64_t>(body_.size());
  }
  // Hands the header (the first time) and the buffered body to the
  // connection; final: nothing follows. Sets failed_ when that fails.
  virtual bool Send(bool final) = 0;

  const bool head_;
  Headers hdr_;
  Headers snap_;           // the headers as of WriteHeader
  int status_ = 0;
  int64_t declared_ = -1;  // the handler's own Content-Length
  uint64_t written_ = 0;
  std::string body_;
  bool failed_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace httpserv::internal
