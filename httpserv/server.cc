// The server's life cycle: Listen, the reactor that accepts and serves every
// connection, and Close, which stops accepting and cuts every open connection.
//
// Threads: a small fixed pool of I/O threads runs the one io_context of the
// server: the accept loop and every connection's waits (connection.h);
// handlers run on the workers of the core. Serve (or ServeTLS) only waits on
// the caller's thread until Close, which may come from any thread.
// Ownership: the server owns the listening socket, the TLS context, the core
// and the reactor; its destructor waits for every connection to go.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>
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

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

const base::ErrorKind kServerClosedKind{"http: Server closed"};

// Connections accepted per wake-up of the listener before others get a turn.
constexpr int kAcceptsPerRound = 64;

// Connections closed when the process is out of descriptors (idle.h): a round
// of accepts' worth. Clients that wait in a burst are let in round by round,
// each round closing no more than it takes in, while a lone new client costs
// no more than that, and the spare descriptors left serve the next few
// clients (and the process's other needs) without another shortage.
constexpr size_t kClosedForRoomAtOnce = kAcceptsPerRound;
// How soon accept is tried again while the connections asked to close go:
// their owners answer on the reactor within moments.
constexpr auto kClosingRetry = std::chrono::milliseconds(1);
// Shortages of descriptors less than this apart are said as one.
constexpr auto kShortageQuiet = std::chrono::minutes(1);

// The reactor's threads: a few, whatever the number of connections; more
// only help when many connections are busy at once.
size_t IoThreads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

}  // namespace

struct Server::Impl {
  // Before core: the connections, which go before it, use it.
  std::unique_ptr<internal::ssl::context> tls;
  internal::ServerCore core;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // Counted at construction: the count reads a system file, and Serve runs
  // beside its caller's code (which may count descriptors).
  const size_t io_thread_count = IoThreads();
  std::vector<std::thread> io_threads;

  // The accept loop's, on its strand.
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  std::optional<net::posix::stream_descriptor> listener;
  net::steady_timer backoff_timer{accept_strand};
  std::chrono::milliseconds backoff{0};
  Clock::time_point last_shortage{};  // when connections were last closed for room

  int listen_fd = -1;    // guarded by core.mu
  bool serving = false;  // guarded by core.mu
  std::optional<base::Error> failed;  // guarded by core.mu: the accept loop's end
  std::condition_variable serve_cv;   // Close and a failed accept wake Serve
  std::string addr;

  base::Status ServeLoop();
  void AcceptSome();
  // Out of descriptors: with a client waiting, has connections closed to make
  // room (idle.h; or waits for those asked already) and tries again soon;
  // with none, waits for one. False when a client waits and no connection
  // may be closed.
  bool MakeRoom(int err);
  void WaitForClient();
  void RetryAcceptAfter(std::chrono::milliseconds delay);
  void EndAccepting();
  void StopReactor();
};

Server::Server(Handler handler, std::chrono::milliseconds header_timeout, Gate gate)
    : impl_(std::make_unique<Impl>()) {
  impl_->core.handler = std::move(handler);
  impl_->core.gate = std::move(gate);
  impl_->core.header_timeout = header_timeout;
}

Server::~Server() {
  Close();  // also lets go of the listening socket
  // Every connection ends once its socket is cut and its handler (if any)
  // has seen done raised. A worker may still be destroying the last of a
  // connection (its timer, descriptor and strand, which use the reactor),
  // so the workers are joined before the reactor stops and goes.
  impl_->core.WaitConnsGone();
  impl_->core.workers.Stop();
  impl_->StopReactor();
  impl_.reset();
}

void Server::Impl::StopReactor() {
  work.reset();
  ioc.stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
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
  std::unique_lock<std::mutex> lock(core.mu);
  if (core.closed) return closed_err;
  if (listen_fd < 0) return base::Error("http: Server is not listening");
  if (serving) return base::Error("http: Server is serving already");
  serving = true;
  listener.emplace(accept_strand, listen_fd);
  work.emplace(ioc.get_executor());
  try {
    for (size_t i = 0; i < io_thread_count; ++i) io_threads.emplace_back([this] { ioc.run(); });
  } catch (const std::exception& e) {
    // Fewer threads serve too; none cannot.
    if (io_threads.empty()) {
      serving = false;
      listener->release();
      listener.reset();
      return base::Error(std::string("http: ") + e.what());
    }
  }
  net::post(accept_strand, [this] { AcceptSome(); });
  serve_cv.wait(lock, [this] { return core.closed || failed.has_value(); });
  serving = false;
  if (!core.closed && failed) return *failed;
  return closed_err;
}

void Server::Impl::EndAccepting() {
  // On the reactor. The listening descriptor is Close's to close.
  backoff_timer.cancel();
  if (listener) {
    listener->release();
    listener.reset();
  }
}

void Server::Impl::AcceptSome() {
  if (!listener) return;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    if (core.closed) {
      EndAccepting();
      return;
    }
  }
  SSL_CTX* ctx = tls ? tls->native_handle() : nullptr;
  const int lfd = listener->native_handle();
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = internal::AcceptConnection(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        WaitForClient();
        return;
      }
      if ((err == EMFILE || err == ENFILE) && MakeRoom(err)) return;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors (none idle) or memory: wait for connections to
        // end, once said, then 5 ms doubling to 1 s between tries.
        if (backoff.count() == 0) {
          base::Logf("http: Accept error: accept: %s; retrying with back-off up to 1s",
                     base::ErrnoText(err));
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        RetryAcceptAfter(backoff);
        return;
      }
      {
        std::lock_guard<std::mutex> lock(core.mu);
        failed = base::Error("accept tcp " + addr + ": accept: " + base::ErrnoText(err));
      }
      serve_cv.notify_all();
      EndAccepting();
      return;
    }
    backoff = std::chrono::milliseconds(0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    internal::Accepted a{fd, {}, Clock::now()};
    try {
      a.remote = internal::FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
      std::make_shared<internal::Conn>(core, ioc, ctx, a)->Start();
    } catch (const std::exception&) {
      // No memory for this connection: it cannot be served; the next may.
      if (a.fd >= 0) ::close(a.fd);
    }
  }
  // More may wait: after the others' turn.
  net::post(accept_strand, [this] { AcceptSome(); });
}

bool Server::Impl::MakeRoom(int err) {
  // Those asked before close first: more would be closed for the same
  // clients.
  if (core.idle_conns.closing() == 0) {
    // accept(2) takes the descriptor before it looks for a client, and fails
    // so with none waiting too: nothing is closed for nobody.
    pollfd waiting{listener->native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) {
      WaitForClient();
      return true;
    }
    // The idle ones first, then those whose peer has made no progress for
    // as long as a request's head may take.
    if (core.idle_conns.CloseForRoom(kClosedForRoomAtOnce, core.header_timeout) == 0) {
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (last_shortage == Clock::time_point{} || now - last_shortage > kShortageQuiet) {
      base::Logf("http: out of descriptors (accept: %s): closing idle connections, "
                 "the longest idle first",
                 base::ErrnoText(err));
    }
    last_shortage = now;
  }
  RetryAcceptAfter(kClosingRetry);
  return true;
}

void Server::Impl::WaitForClient() {
  listener->async_wait(net::posix::stream_descriptor::wait_read,
                       [this](const boost::system::error_code& ec) {
                         if (!ec) AcceptSome();
                       });
}

void Server::Impl::RetryAcceptAfter(std::chrono::milliseconds delay) {
  backoff_timer.expires_after(delay);
  backoff_timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) AcceptSome();
  });
}

base::Status Server::Close() {
  std::vector<std::shared_ptr<base::Signal>> raise;
  {
    std::lock_guard<std::mutex> lock(impl_->core.mu);
    impl_->core.closed = true;
    if (impl_->listen_fd >= 0) {
      if (impl_->serving) {
        // The accept loop lets go of it on the reactor; then it is closed.
        // (Once serving has ended, the loop has let go of it already.)
        ::shutdown(impl_->listen_fd, SHUT_RDWR);
        const int fd = impl_->listen_fd;
        net::post(impl_->accept_strand, [impl = impl_.get(), fd] {
          impl->EndAccepting();
          ::close(fd);
        });
      } else {
        ::close(impl_->listen_fd);
      }
      impl_->listen_fd = -1;
    }
    for (auto& [id, c] : impl_->core.conns) c->Abort(&raise);
  }
  impl_->serve_cv.notify_all();
  for (auto& s : raise) s->Raise();
  return base::Status::OK();
}

}  // namespace httpserv
