/*
 * Implements the bounded per-session event queue and the session table. Minting creates a session
 * under an optional cap, lookups refresh last_seen, and removals, sweeps and Close take sessions
 * out under mu_ and raise their done signals only after the lock is released. A reaper thread
 * sweeps idle sessions on a fixed schedule until stop_reaper_ is raised. The table reads time
 * through the injected now_ function.
 */
#include "mcp/session_table.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "crypto/crypto.h"
#include "mcp/rpc.h"

namespace mcp {

bool EventQueue::TryPush(std::string msg) {
  std::lock_guard<std::mutex> lock(mu_);
  // A full queue returns false and the message is lost; the caller is never blocked.
  if (q_.size() >= kCapacity) return false;
  q_.push_back(std::move(msg));
  // The notifier runs while mu_ is held. Since std::mutex is not recursive, a notifier that called
  // back into this queue would deadlock.
  if (notify_) notify_();
  return true;
}

std::optional<std::string> EventQueue::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (q_.empty()) return std::nullopt;
  std::string m = std::move(q_.front());
  q_.pop_front();
  return m;
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return q_.size();
}

void EventQueue::SetNotify(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  notify_ = std::move(fn);
}

std::string NewSessionID() {
  unsigned char b[24];
  crypto::RandomBytes(b, sizeof b);
  // 24 bytes is a multiple of 3, so the encoding is exactly 32 characters with no padding.
  return "sess-" + crypto::Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

SessionTable::SessionTable(Duration idle_timeout, int64_t cap, NowFn now)
    : idle_timeout_(idle_timeout), cap_(cap), now_(std::move(now)) {}

SessionTable::~SessionTable() {
  // The stop signal is raised before the join, so the reaper's WaitUntil returns and the join can
  // finish.
  stop_reaper_.Raise();
  std::lock_guard<std::mutex> lock(reaper_mu_);
  if (reaper_.joinable()) reaper_.join();
}

std::shared_ptr<Session> SessionTable::Mint(std::string_view proto, bool legacy) {
  // The session is built outside the lock; on refusal it is simply discarded.
  auto s = std::make_shared<Session>();
  s->id = NewSessionID();
  s->proto = std::string(proto);
  s->legacy = legacy;
  s->last_seen = now_();
  std::lock_guard<std::mutex> lock(mu_);
  // With cap_ <= 0 there is no limit. For example, with cap 2 and two stored sessions, the third
  // mint returns null.
  if (cap_ > 0 && static_cast<int64_t>(sessions_.size()) >= cap_) return nullptr;
  sessions_[s->id] = s;
  return s;
}

std::shared_ptr<Session> SessionTable::MintCapped(std::string_view proto, bool legacy,
                                                  std::string_view what) {
  if (auto s = Mint(proto, legacy)) return s;
  // The cap is full: idle sessions the reaper has not reached yet make room
  // before anyone is refused.
  ReapIdle(now_());
  if (auto s = Mint(proto, legacy)) return s;
  base::Logf("mcp: refusing %s, session cap %d reached", what, cap_);
  return nullptr;
}

std::shared_ptr<Session> SessionTable::MintStreamable(std::string_view proto) {
  return MintCapped(proto, false, "initialize");
}

std::shared_ptr<Session> SessionTable::MintLegacy() {
  return MintCapped(kLegacyProtocol, true, "legacy SSE stream");
}

std::shared_ptr<Session> SessionTable::Lookup(std::string_view id, bool legacy) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  // A kind mismatch returns null without refreshing last_seen.
  if (it == sessions_.end() || it->second->legacy != legacy) return nullptr;
  it->second->last_seen = now_();
  return it->second;
}

std::shared_ptr<Session> SessionTable::LookupStreamable(std::string_view id) {
  return Lookup(id, false);
}

std::shared_ptr<Session> SessionTable::LookupLegacy(std::string_view id) { return Lookup(id, true); }

void SessionTable::Touch(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  // An unknown id is ignored.
  if (it != sessions_.end()) it->second->last_seen = now_();
}

size_t SessionTable::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

bool SessionTable::Drop(std::string_view id) {
  std::shared_ptr<Session> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  // done is raised after mu_ is released, as the header requires.
  removed->done->Raise();
  return true;
}

SessionTable::DropResult SessionTable::DropStreamable(std::string_view id) {
  std::shared_ptr<Session> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return DropResult::kUnknown;
    // A legacy session stays in the table untouched.
    if (it->second->legacy) return DropResult::kLegacy;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  removed->done->Raise();
  return DropResult::kDropped;
}

int SessionTable::ReapIdle(Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> removed;
  size_t live = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // The comparison is strictly greater: with a 60s timeout, a session last seen exactly 60s
      // ago survives this sweep.
      if (now - it->second->last_seen > idle_timeout_) {
        removed.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    live = sessions_.size();
  }
  // Signals are raised and the line is logged only after mu_ is released.
  for (auto& s : removed) s->done->Raise();
  if (!removed.empty()) {
    base::Logf("mcp: reaped %d idle session(s), %d live", removed.size(), live);
  }
  return static_cast<int>(removed.size());
}

void SessionTable::StartReaper() {
  // With a 60s timeout the tick is 15s; with a 2s timeout, a quarter would be 500ms, so it is
  // raised to 1s.
  const Duration tick = std::max(idle_timeout_ / 4, Duration(std::chrono::seconds(1)));
  std::lock_guard<std::mutex> lock(reaper_mu_);
  if (reaper_.joinable()) return;
  reaper_ = std::thread([this, tick] {
    // The schedule runs on the real clock, while each sweep uses now_. If a sweep overruns, next
    // is already past and the following sweep runs at once.
    auto next = Clock::now() + tick;
    while (!stop_reaper_.WaitUntil(next)) {
      ReapIdle(now_());
      next += tick;
    }
  });
}

void SessionTable::Close() {
  // Close stops the reaper but does not join it; the destructor does the join.
  stop_reaper_.Raise();
  std::map<std::string, std::shared_ptr<Session>, std::less<>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping empties the table in one step under the lock. The done signals are then raised
    // outside it.
    taken.swap(sessions_);
  }
  for (auto& [id, s] : taken) s->done->Raise();
}

}  // namespace mcp
