/*
 * Serves the event-stream side of a session. RunEventStream drains the session's event queue into
 * text/event-stream frames and sends keep-alive pings. Between them it sleeps on a shared Waker,
 * which the session's done signal, the request's done signal and the queue all poke. The helpers
 * around it set the stream headers, check Accept, write JSON refusals and bound each write with a
 * deadline.
 */
#include "mcp/event_stream.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "json/json.h"

namespace mcp {

namespace {

// Wakes an event stream's thread when any of the things it waits on moves.
// Shared with the observers so that a late observer never touches a dead
// stack frame.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;  // guarded by mu

  void Poke() {
    {
      std::lock_guard<std::mutex> lock(mu);
      poked = true;
    }
    cv.notify_one();
  }
  void WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate makes a poke that came before the wait return at once. Clearing poked
    // afterwards merges several pokes into one wake-up, which is enough because the loop rechecks
    // everything.
    cv.wait_until(lock, deadline, [this] { return poked; });
    poked = false;
  }
};

}  // namespace

void SetStreamHeaders(httpserv::ResponseWriter& w) {
  auto& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

bool AcceptOK(const httpserv::Request& r) {
  std::string a = r.headers.Get("Accept");
  // A missing Accept allows any answer; otherwise the check is a plain substring test on the
  // header.
  if (a.empty()) return true;
  return a.find("*/*") != std::string::npos || a.find("application/json") != std::string::npos ||
         a.find("text/event-stream") != std::string::npos;
}

void HttpError(httpserv::ResponseWriter& w, int status, std::string_view msg) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  json::Value v = json::Object();
  v["error"] = std::string(msg);
  w.Write(json::Write(v) + "\n");
}

bool SSEWrite(httpserv::ResponseWriter& w, bool controller, std::string_view frame) {
  if (controller) w.SetWriteDeadline(Clock::now() + kWriteDeadline);
  return w.Write(frame);
}

bool SSEPing(httpserv::ResponseWriter& w, bool controller) {
  return SSEWrite(w, controller, ": ping\n\n");
}

void RunEventStream(httpserv::Request& r, httpserv::ResponseWriter& w, Session& s,
                    SessionTable& sessions, Duration keep_alive, std::atomic<uint64_t>* seq) {
  auto waker = std::make_shared<Waker>();
  const uint64_t on_done = s.done->OnRaise([waker] { waker->Poke(); });
  uint64_t on_request = 0;
  if (r.done) on_request = r.done->OnRaise([waker] { waker->Poke(); });
  s.events.SetNotify([waker] { waker->Poke(); });

  auto next_tick = Clock::now() + keep_alive;
  while (!s.done->Raised() && !(r.done && r.done->Raised())) {
    if (auto msg = s.events.TryPop()) {
      // With seq the counter is incremented before use, so a counter starting at 0 gives the first
      // frame id 1.
      std::string frame = seq ? base::Format("id: %d\nevent: message\ndata: %s\n\n", ++*seq, *msg)
                              : base::Format("event: message\ndata: %s\n\n", *msg);
      if (!SSEWrite(w, true, frame) || !w.Flush()) break;
      sessions.Touch(s.id);
      continue;
    }
    if (Clock::now() >= next_tick) {
      if (!SSEPing(w, true) || !w.Flush()) break;
      sessions.Touch(s.id);
      next_tick = Clock::now() + keep_alive;
      continue;
    }
    // Sleeps until the next keep-alive or a poke; the loop condition then rechecks both done
    // signals, and the body rechecks the queue.
    waker->WaitUntil(next_tick);
  }

  // Observers are detached before returning; the shared waker stays valid for any of them still
  // running.
  s.events.SetNotify(nullptr);
  s.done->RemoveObserver(on_done);
  if (r.done) r.done->RemoveObserver(on_request);
}

}  // namespace mcp
