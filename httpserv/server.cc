// The server's life cycle: Listen, the accept loop that hands each
// connection to a worker thread, and Close, which stops accepting and cuts
// every open connection.
//
// Threads: Serve (or ServeTLS) runs the accept loop on the caller's thread;
// Close may come from any thread and wakes it through a pipe. Ownership: the
// server owns the listening socket, the TLS context and the core, which joins
// every connection's thread when it goes.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "httpserv/connection.h"
#include "httpserv/core.h"
#include "httpserv/http.h"
#include "httpserv/listener.h"
#include "httpserv/platform.h"
#include "httpserv/tls.h"

namespace httpserv {

namespace {

using Clock = std::chrono::steady_clock;

const base::ErrorKind kServerClosedKind{"http: Server closed"};

}  // namespace

struct Server::Impl {
  ~Impl() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Before core: the connection threads, joined when core goes, use it.
  std::unique_ptr<internal::ssl::context> tls;
  internal::ServerCore core;
  int listen_fd = -1;    // guarded by core.mu
  int wake[2] = {-1, -1};  // a pipe: Close wakes the accept loop
  bool serving = false;  // guarded by core.mu
  std::string addr;

  base::Status ServeLoop();
};

Server::Server(Handler handler, std::chrono::milliseconds header_timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->core.handler = std::move(handler);
  impl_->core.header_timeout = header_timeout;
  if (::pipe(impl_->wake) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int fd : impl_->wake) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

Server::~Server() {
  Close();
  // Wait for every connection thread (their handlers have seen done raised).
  {
    std::lock_guard<std::mutex> lock(impl_->core.mu);
    if (impl_->listen_fd >= 0 && !impl_->serving) {
      ::close(impl_->listen_fd);
      impl_->listen_fd = -1;
    }
  }
  impl_.reset();
}

base::Status Server::Listen(const std::string& addr) {
  auto where = internal::ResolveListenAddress(addr);
  if (!where.ok()) return where.error();
  {
    std::lock_guard<std::mutex> lock(impl_->core.mu);
    if (impl_->listen_fd >= 0) return base::Error("http: Server already listening");
  }
  auto l = internal::OpenListener(std::move(*where));
  if (!l.ok()) return l.error();
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  impl_->listen_fd = l->fd;
  impl_->addr = std::move(l->addr);
  return base::Status::OK();
}

std::string Server::Addr() const {
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  return impl_->addr;
}

base::Status Server::Serve() { return impl_->ServeLoop(); }

base::Status Server::ServeTLS(const TLSOptions& tls) {
  {
    std::lock_guard<std::mutex> lock(impl_->core.mu);
    if (impl_->core.closed) return base::Error("http: Server closed", &kServerClosedKind);
  }
  auto ctx = internal::MakeTLSContext(tls);
  if (!ctx.ok()) return ctx.error();
  impl_->tls = std::move(*ctx);
  return impl_->ServeLoop();
}

base::Status Server::Impl::ServeLoop() {
  const base::Error closed_err("http: Server closed", &kServerClosedKind);
  int lfd;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    if (core.closed) return closed_err;
    if (listen_fd < 0) return base::Error("http: Server is not listening");
    if (serving) return base::Error("http: Server is serving already");
    serving = true;
    lfd = listen_fd;
  }
  auto finish = [&]() {
    std::lock_guard<std::mutex> lock(core.mu);
    ::close(listen_fd);
    listen_fd = -1;
    serving = false;
  };
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    pollfd pfd[2] = {{lfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // In a back-off only Close ends the wait early.
    const int pr = backoff.count() > 0 ? ::poll(&pfd[1], 1, static_cast<int>(backoff.count()))
                                       : ::poll(pfd, 2, -1);
    {
      std::lock_guard<std::mutex> lock(core.mu);
      if (core.closed) break;
    }
    if (pr < 0 && errno != EINTR) {
      const int err = errno;
      finish();
      return base::Error("accept: poll: " + base::ErrnoText(err));
    }
    if (pr < 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = internal::AcceptConnection(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end, once
        // said, then 5 ms doubling to 1 s between tries (Close still wakes
        // the poll above).
        if (backoff.count() == 0) {
          base::Logf("http: Accept error: accept: %s; retrying with back-off up to 1s",
                     base::ErrnoText(err));
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        continue;
      }
      finish();
      return base::Error("accept tcp " + addr + ": accept: " + base::ErrnoText(err));
    }
    backoff = std::chrono::milliseconds(0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* ctx = tls ? tls->native_handle() : nullptr;
    try {
      internal::Accepted a{fd, internal::FormatSockaddr(reinterpret_cast<sockaddr*>(&ss)),
                           Clock::now()};
      try {
        core.workers.Run([this, ctx, a]() { internal::ServeConn(core, ctx, a); });
      } catch (const std::exception& e) {
        // No thread for it: this connection cannot be served; the next may.
        ::close(fd);
        base::Logf("http: Accept error: %s; dropping connection from %s", e.what(), a.remote);
      }
    } catch (const std::exception&) {
      ::close(fd);
    }
  }
  finish();
  return closed_err;
}

base::Status Server::Close() {
  std::vector<std::shared_ptr<base::Signal>> raise;
  {
    std::lock_guard<std::mutex> lock(impl_->core.mu);
    impl_->core.closed = true;
    if (impl_->listen_fd >= 0) {
      if (impl_->serving) {
        ::shutdown(impl_->listen_fd, SHUT_RDWR);
      } else {
        ::close(impl_->listen_fd);
        impl_->listen_fd = -1;
      }
    }
    const char one = 1;
    if (::write(impl_->wake[1], &one, 1) < 0) {
      // The pipe is full: the accept loop wakes anyway.
    }
    for (auto& [id, c] : impl_->core.conns) c->Abort(&raise);
  }
  for (auto& s : raise) s->Raise();
  return base::Status::OK();
}

}  // namespace httpserv
