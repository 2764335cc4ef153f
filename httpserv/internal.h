// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the server that need no
// Boost: target parsing, status texts, header hygiene, the Date header, the
// worker threads and the readiness poller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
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

// Fills r.path and r.query from r.target. Returns false for a target that is
// neither origin-form, absolute-form nor "*", or whose path does not decode.
bool ParseTarget(Request& r);
// Percent-decoding; plus_is_space for query components.
bool Unescape(std::string_view in, bool plus_is_space, std::string* out);
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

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

// Threads for connections and HTTP/2 requests. Run never queues a task behind
// a running one: it hands the task to an idle thread or starts a new one. Idle
// threads linger for reuse, which keeps thread creation off the path of every
// HTTP/2 request: a few for a long while, the spares of a burst briefly.
class Workers {
 public:
  Workers() = default;
  ~Workers();  // waits for every running task
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Run(std::function<void()> task);

 private:
  void Loop(std::function<void()> task);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // handed to idle threads
  size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // exited threads, joined later
};

// Readiness of sockets for threads that cannot wait in poll(2) themselves:
// an HTTP/2 connection's thread, which must also wake for its handlers'
// output, and the watch on an HTTP/1.1 peer while its handler runs. One
// thread per server over poll(2): a connection costs no descriptor of its own.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Calls ready once, on the poller's thread, when fd has one of events (or
  // has failed or hung up); replaces the watch under key. An urgent watch is
  // polled at once; another joins within a few milliseconds, which spares a
  // wake-up per short request.
  void Watch(uint64_t key, int fd, short events, std::function<void()> ready, bool urgent);
  // Ends the watch under key: once this returns, its ready is neither
  // running (unless it is the caller) nor going to run.
  void Unwatch(uint64_t key);

  // A socket that its owner watches for readability now and then (an
  // HTTP/1.1 connection while a handler runs): registered once, switched on
  // and off without the poller's lock. A turn that is still on after a round
  // of the poller is polled (most end sooner and cost the poller nothing);
  // while on and readable, ready runs on the poller's thread.
  struct Switched {
    int fd = -1;
    std::atomic<bool> on{false};
    std::atomic<uint64_t> turn{0};  // the owner counts up as it switches on
    std::function<void()> ready;
  };
  void Add(uint64_t key, Switched* s);
  // As Unwatch.
  void Remove(uint64_t key);
  // Tells the poller that a Switched went on.
  void Poke();

 private:
  struct Entry {
    int fd;
    short events;
    std::function<void()> ready;
    uint64_t round;  // the poll round that had it in its set
  };
  void Loop();
  void Rounds();
  void WakeLocked();

  std::mutex mu_;
  std::condition_variable fired_cv_;
  std::unordered_map<uint64_t, Entry> entries_;             // guarded by mu_
  struct SwitchedState {
    Switched* s;
    uint64_t round;      // the round that polled it
    uint64_t seen_turn;  // its turn as the last round saw it
  };
  std::unordered_map<uint64_t, SwitchedState> switched_;  // guarded by mu_
  std::unordered_map<uint64_t, std::function<void()>> due_;  // guarded by mu_: ready to call
  uint64_t firing_ = 0;   // guarded by mu_: the key whose ready runs now
  bool changed_ = false;  // guarded by mu_: entries_ differ from the set polled
  std::atomic<bool> sleeping_{false};  // polling without a time-out
  std::atomic<bool> poked_{false};    // a Switched went on since the set was built
  bool polling_ = false;  // guarded by mu_: in poll(2) with round_'s set
  uint64_t round_ = 0;    // guarded by mu_
  bool woken_ = false;    // guarded by mu_: a byte waits in the pipe
  bool stop_ = false;     // guarded by mu_
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace httpserv::internal
