#include "httpserv/idle.h"

#include <exception>
#include <utility>

namespace httpserv::internal {

IdleMark::~IdleMark() {
  if (conns_ == nullptr) return;
  std::lock_guard<std::mutex> lock(conns_->mu_);
  if (listed_) conns_->Unlist(this);
  conns_->asks_ -= asks_;
}

void IdleMark::Bind(IdleConns& conns, CloseIfIdle close) {
  conns_ = &conns;
  close_ = std::move(close);
}

void IdleMark::Set(bool idle) {
  if (idle == idle_ || conns_ == nullptr) return;
  std::lock_guard<std::mutex> lock(conns_->mu_);
  idle_ = idle;
  if (!idle) {
    if (listed_) conns_->Unlist(this);
    return;
  }
  period_ = conns_->next_period_++;
  listed_ = true;
  older_ = conns_->newest_;
  (older_ != nullptr ? older_->newer_ : conns_->oldest_) = this;
  conns_->newest_ = this;
}

bool IdleMark::StillIdle(uint64_t period) {
  if (idle_ && period_ == period) return true;
  std::lock_guard<std::mutex> lock(conns_->mu_);
  --asks_;
  --conns_->asks_;
  return false;
}

void IdleConns::Unlist(IdleMark* m) {
  (m->older_ != nullptr ? m->older_->newer_ : oldest_) = m->newer_;
  (m->newer_ != nullptr ? m->newer_->older_ : newest_) = m->older_;
  m->older_ = m->newer_ = nullptr;
  m->listed_ = false;
}

size_t IdleConns::CloseLongestIdle(size_t n) {
  // Under the lock throughout: no mark can go while its owner is asked.
  std::lock_guard<std::mutex> lock(mu_);
  size_t asked = 0;
  while (asked < n && oldest_ != nullptr) {
    IdleMark* m = oldest_;
    try {
      m->close_(m->period_);
    } catch (const std::exception&) {
      break;  // no memory to ask with: it stays listed
    }
    Unlist(m);
    ++m->asks_;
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
