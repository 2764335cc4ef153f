/*
 * Registers the socket with the poller once, in the constructor, and switches the watch on and off
 * around each handler. OnReadable runs on the poller's thread: a departed peer raises the
 * handler's done signal, and a read-ahead that must pause switches the watch off until the socket
 * calls Resume.
 */
#include "httpserv/peer_watch.h"

#include <utility>

namespace httpserv::internal {

PeerWatch::PeerWatch(Poller& poller, uint64_t key, ConnSocket& sock)
    : poller_(poller), key_(key), sock_(sock) {
  sw_.fd = sock_.fd();
  sw_.ready = [this] { OnReadable(); };
  poller_.Add(key_, &sw_);
  sock_.SetResume([this] { Resume(); });
}

PeerWatch::~PeerWatch() {
  sock_.SetResume(nullptr);
  poller_.Remove(key_);
}

void PeerWatch::Start(std::shared_ptr<base::Signal> done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = std::move(done);
    // A new turn tells the poller to wait a round before polling this socket.
    sw_.turn.fetch_add(1);
    sw_.on.store(true);
  }
  poller_.Poke();
}

void PeerWatch::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  sw_.on.store(false);
  done_.reset();
}

void PeerWatch::Resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A null done_ means Stop has run, so a late Resume leaves the watch off.
    if (!done_) return;
    sw_.on.store(true);
  }
  poller_.Poke();
}

void PeerWatch::OnReadable() {
  std::shared_ptr<base::Signal> raise;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sw_.on.load()) return;
    switch (sock_.ReadAhead()) {
      case ConnSocket::Ahead::kWatch:
        return;
      case ConnSocket::Ahead::kGone:
        raise = done_;
        break;
      case ConnSocket::Ahead::kPause:
        break;  // until Resume
    }
    sw_.on.store(false);
  }
  if (raise) raise->Raise();
}

}  // namespace httpserv::internal
