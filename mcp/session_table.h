// The sessions of both transports: minting under a cap, lookup by kind, the
// idle sweep and the reaper thread that runs it.
//
// Threads: every transport handler calls in on its own thread; the reaper is
// one more. mu_ guards the table and every session's last_seen; it is never
// held while a session's done signal is raised or a line is logged. The
// clock is passed in so that a test can age sessions without sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/signal.h"
#include "mcp/options.h"

namespace mcp {

// A bounded queue of encoded messages. Pushing never blocks: a message that
// finds 32 waiting is dropped. One consumer (the open event stream) may set a
// notifier that is called after every successful push.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 32;
  bool TryPush(std::string msg);
  std::optional<std::string> TryPop();
  size_t Size() const;
  void SetNotify(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  std::deque<std::string> q_;     // guarded by mu_
  std::function<void()> notify_;  // guarded by mu_
};

struct Session {
  std::string id;
  std::string proto;
  EventQueue events;
  // Raised once, by whichever of removal, expiry or shut-down comes first.
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  Clock::time_point last_seen;  // guarded by the table's mu_
  std::atomic<bool> streaming{false};
  bool legacy = false;
};

// "sess-" and 32 characters of URL-safe base64 of 24 random bytes.
std::string NewSessionID();

class SessionTable {
 public:
  using NowFn = std::function<Clock::time_point()>;

  // idle_timeout > 0; cap <= 0 means no cap.
  SessionTable(Duration idle_timeout, int64_t cap, NowFn now = &Clock::now);
  // Stops the reaper and waits for it.
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A new session, or null when the cap is reached even after one sweep of
  // the idle sessions (the refusal is logged).
  std::shared_ptr<Session> MintStreamable(std::string_view proto);
  std::shared_ptr<Session> MintLegacy();

  // The session of that id and kind, its activity refreshed; null otherwise
  // (a session of the other kind is left as it is).
  std::shared_ptr<Session> LookupStreamable(std::string_view id);
  std::shared_ptr<Session> LookupLegacy(std::string_view id);
  void Touch(std::string_view id);

  // Removes the session and ends it; false when unknown.
  bool Drop(std::string_view id);
  enum class DropResult { kDropped, kUnknown, kLegacy };
  // As Drop, but a legacy session is left alone.
  DropResult DropStreamable(std::string_view id);

  // Ends every session idle for longer than the timeout at now; how many.
  int ReapIdle(Clock::time_point now);
  // Sweeps at a quarter of the idle timeout (at least every second) until
  // Close. Starting it again does nothing.
  void StartReaper();
  // Stops the reaper and ends every session.
  void Close();

  size_t Size() const;
  Duration idle_timeout() const { return idle_timeout_; }

 private:
  std::shared_ptr<Session> Mint(std::string_view proto, bool legacy);
  std::shared_ptr<Session> MintCapped(std::string_view proto, bool legacy, std::string_view what);
  std::shared_ptr<Session> Lookup(std::string_view id, bool legacy);

  const Duration idle_timeout_;
  const int64_t cap_;
  const NowFn now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;  // guarded by mu_
  base::Signal stop_reaper_;
  std::mutex reaper_mu_;  // guards reaper_ (started once, joined at destruction)
  std::thread reaper_;
};

}  // namespace mcp
