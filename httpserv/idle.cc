#include "httpserv/idle.h"

#include <exception>
#include <utility>
#include <vector>

namespace httpserv::internal {

IdleMark::~IdleMark() {
  if (conns_ == nullptr) return;
  std::lock_guard<std::mutex> lock(conns_->mu_);
  (prev_ != nullptr ? prev_->next_ : conns_->first_) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  --conns_->listed_;
  if (ask_ != 0) --conns_->asks_;
}

void IdleMark::Bind(IdleConns& conns, CloseAsked close) {
  std::lock_guard<std::mutex> lock(conns.mu_);
  conns_ = &conns;
  close_ = std::move(close);
  next_ = conns.first_;
  if (next_ != nullptr) next_->prev_ = this;
  conns.first_ = this;
  ++conns.listed_;
}

void IdleMark::Set(bool idle) {
  if (idle == idle_ || conns_ == nullptr) return;
  std::lock_guard<std::mutex> lock(conns_->mu_);
  idle_ = idle;
  if (idle) period_ = conns_->next_number_++;
}

Weighed IdleMark::Weigh(Clock::time_point now, Clock::duration quiet) {
  Weighed w;
  w.idle = idle_;
  w.period = period_;
  if (progress_ == nullptr) {
    w.moved = now;
    return w;
  }
  w.moved = progress_->moved();
  // The send queue matters to an idle one, and to one that may have made no
  // progress for long enough: a look can only find progress.
  if (w.idle || now - w.moved >= quiet) w.moved = progress_->Look(now, &w.queued);
  if (!w.HoldsNothing() && now - w.moved >= quiet) w.running = running_();
  return w;
}

bool IdleMark::StillAsAsked(uint64_t ask) {
  std::lock_guard<std::mutex> lock(conns_->mu_);
  const Clock::time_point now = Clock::now();
  bool still;
  if (asked_idle_) {
    // Idle since, with nothing for the peer left in the socket either.
    still = idle_ && period_ == ask && Weigh(now, Clock::duration::max()).HoldsNothing();
  } else {
    // No progress since, and no handler running.
    size_t queued = 0;
    still = progress_ != nullptr && progress_->Look(now, &queued) == asked_moved_ && !running_();
  }
  if (!still) {
    ask_ = 0;
    --conns_->asks_;
  }
  return still;
}

size_t IdleConns::CloseForRoom(size_t n, Clock::duration quiet) {
  // Under the lock throughout: no mark can go while it is weighed or its
  // owner asked, nor its socket be closed.
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  std::vector<IdleMark*> marks;
  std::vector<Weighed> weighed;
  std::vector<size_t> order;
  try {
    marks.reserve(listed_);
    weighed.reserve(listed_);
    for (IdleMark* m = first_; m != nullptr; m = m->next_) {
      if (m->ask_ != 0) continue;
      marks.push_back(m);
      weighed.push_back(m->Weigh(now, quiet));
    }
    order = ReclaimOrder(weighed, now, quiet, n);
  } catch (const std::exception&) {
    return 0;  // no memory to weigh them with
  }
  size_t asked = 0;
  for (const size_t i : order) {
    IdleMark* m = marks[i];
    const uint64_t ask = weighed[i].HoldsNothing() ? m->period_ : next_number_++;
    try {
      m->close_(ask);
    } catch (const std::exception&) {
      break;  // no memory to ask with: it stays as it was
    }
    m->ask_ = ask;
    m->asked_idle_ = weighed[i].HoldsNothing();
    m->asked_moved_ = weighed[i].moved;
    ++asks_;
    ++asked;
  }
  return asked;
}

size_t IdleConns::closing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asks_;
}

}  // namespace httpserv::internal
