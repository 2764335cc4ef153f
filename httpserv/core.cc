/*
 * Keeps the bookkeeping declared in core.h: each connection's tracked done signals and its abort,
 * the shared budget for unfinished heads, and the server's table of connections. Done signals are
 * raised outside ConnState's mutex. Register refuses once closed is set, and WaitConnsGone blocks
 * until Unregister empties the table.
 */
#include "httpserv/core.h"

#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include "base/log.h"

namespace httpserv::internal {

void ConnState::AddDone(const std::shared_ptr<base::Signal>& done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A request that starts after Abort is not tracked; its signal is raised at once, below, once
    // the lock is released.
    if (!aborted_) {
      dones_.insert(done);
      return;
    }
  }
  done->Raise();
}

void ConnState::RemoveDone(const std::shared_ptr<base::Signal>& done) {
  std::lock_guard<std::mutex> lock(mu_);
  dones_.erase(done);
}

bool ConnState::aborted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

bool ConnState::RequestsRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !dones_.empty();
}

void ConnState::Abort(std::vector<std::shared_ptr<base::Signal>>* raise) {
  std::lock_guard<std::mutex> lock(mu_);
  // The socket is shut down only on the first call; later calls still hand back any signals
  // tracked since.
  if (!aborted_) {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  for (const auto& d : dones_) raise->push_back(d);
  dones_.clear();
}

bool HeadBudget::Take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  // A failed exchange reloads used with the current value and checks again, so takers racing each
  // other cannot pass the limit together.
  do {
    // The room left is clamped to zero so it cannot wrap: with limit 100 and 60 used, n of 41 is
    // refused and 40 is taken.
    if (n > limit_ - std::min(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void HeadBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

bool HeadCharge::Hold(size_t n) {
  // Only bytes past the free part are charged: n of kFreeHeadBytes + 60 wants 60, and any n up to
  // the free size wants 0.
  const size_t want = n > kFreeHeadBytes ? n - kFreeHeadBytes : 0;
  if (want > charged_) {
    if (!budget_.Take(want - charged_)) return false;
  } else if (want < charged_) {
    budget_.Give(charged_ - want);
  }
  charged_ = want;
  return true;
}

bool ServerCore::Register(ConnState* c) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return false;
  c->id_ = next_id++;
  conns.emplace(c->id_, c);
  return true;
}

void ServerCore::Unregister(ConnState* c) {
  std::lock_guard<std::mutex> lock(mu);
  // Waiters wake only when the last registered connection leaves.
  if (conns.erase(c->id_) > 0 && conns.empty()) conns_cv.notify_all();
}

void ServerCore::WaitConnsGone() {
  std::unique_lock<std::mutex> lock(mu);
  conns_cv.wait(lock, [this] { return conns.empty(); });
}

bool ServerCore::CallHandler(Request& r, ResponseWriter& w) {
  try {
    handler(r, w);
    return true;
  } catch (const std::exception& e) {
    base::Logf("http: panic serving %s: %s", r.remote_addr, e.what());
  } catch (...) {
    base::Logf("http: panic serving %s: %s", r.remote_addr, "unknown exception");
  }
  return false;
}

ServerCore::Screened ServerCore::CallGate(Request& r, ResponseWriter& w) {
  if (!gate) return Screened::kAdmitted;
  try {
    return gate(r, w) ? Screened::kAdmitted : Screened::kAnswered;
  } catch (const std::exception& e) {
    base::Logf("http: panic serving %s: %s", r.remote_addr, e.what());
  } catch (...) {
    base::Logf("http: panic serving %s: %s", r.remote_addr, "unknown exception");
  }
  return Screened::kFailed;
}

bool ServerCore::Serve(Request& r, ResponseWriter& w, Screened screened) {
  return screened == Screened::kAnswered ||
         (screened == Screened::kAdmitted && CallHandler(r, w));
}

void PrepareRequest(const ConnInfo& info, Request& r) {
  r.remote_addr = info.remote_addr;
  r.tls = info.tls;
  r.verified_chain = info.verified_chain;
  r.done = std::make_shared<base::Signal>();
}

void StartRequest(ConnState& conn, Request& r) { conn.AddDone(r.done); }

void EndRequest(ConnState& conn, Request& r) {
  conn.RemoveDone(r.done);
  r.done->Raise();
}

}  // namespace httpserv::internal
