// Watches an HTTP/1.1 peer while a handler runs: the connection's thread is
// busy in the handler then, not reading, so a peer that closes would go
// unnoticed until the answer is written. A peer that closes raises the
// request's done signal; bytes it sends meanwhile are read ahead and kept in
// the socket for the connection's next read.
//
// Threads: Start and Stop run on the connection's thread around each handler;
// the readiness callback runs on the poller's thread. Registered with the
// poller once per connection, so that switching it on and off around each
// handler takes no lock of the poller's. Ownership: lives in the connection
// and must not outlive the socket it watches.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/signal.h"
#include "httpserv/conn_socket.h"
#include "httpserv/poller.h"

namespace httpserv::internal {

class PeerWatch {
 public:
  PeerWatch(Poller& poller, uint64_t key, ConnSocket& sock);
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Watches until Stop; done is raised if the peer goes meanwhile.
  void Start(std::shared_ptr<base::Signal> done);
  void Stop();

 private:
  // After the connection's own read, which the watch made way for.
  void Resume();
  void OnReadable();

  Poller& poller_;
  const uint64_t key_;
  ConnSocket& sock_;
  Poller::Switched sw_;
  std::mutex mu_;
  std::shared_ptr<base::Signal> done_;  // guarded by mu_
};

}  // namespace httpserv::internal
