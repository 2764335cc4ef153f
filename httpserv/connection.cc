#include "httpserv/connection.h"

#include <openssl/err.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <exception>
#include <string_view>

#include "base/log.h"
#include "httpserv/conn_socket.h"
#include "httpserv/h1.h"
#include "httpserv/h2.h"
#include "httpserv/tls.h"

namespace httpserv::internal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

void ServeConnection(ServerCore& core, SSL_CTX* tls, const Accepted& a, bool* owned) {
  ConnSocket sock(a.fd);
  *owned = true;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    id = core.next_id++;
  }
  // After sock, so that shut-down can no longer reach the descriptor when
  // it is closed.
  ConnState state(id, a.fd);
  if (!core.Register(&state)) return;  // closed meanwhile
  struct Unregister {
    ServerCore& core;
    ConnState& state;
    ~Unregister() { core.Unregister(&state); }
  } guard{core, state};

  ConnInfo info;
  info.remote_addr = a.remote;
  const auto first_deadline = a.at + core.header_timeout;

  if (tls == nullptr) {
    PlainStream stream(sock);
    ServeH1(core, state, sock, stream, info, first_deadline);
    return;
  }

  TlsStream stream(tls, sock);
  const beast::error_code hec = stream.Handshake(first_deadline);
  if (hec) {
    if (IsPlainHttpRequest(hec)) {
      // A client speaking plain HTTP to the TLS port gets a readable answer.
      static constexpr std::string_view kMsg =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      PlainStream plain(sock);
      plain.set_deadline(Clock::now() + core.header_timeout);
      beast::error_code wec;
      net::write(plain, net::buffer(kMsg.data(), kMsg.size()), wec);
    } else if (!state.aborted()) {
      base::Logf("http: TLS handshake error from %s: %s", a.remote, HandshakeErrorText(hec));
    }
    ERR_clear_error();
    return;
  }
  info.tls = true;
  info.verified_chain = VerifiedChain(stream.native_handle());
  if (NegotiatedH2(stream.native_handle())) {
    ServeH2(core, state, stream, info);
    return;
  }
  ServeH1(core, state, sock, stream, info, first_deadline);
}

}  // namespace

void ServeConn(ServerCore& core, SSL_CTX* tls, const Accepted& a) {
  bool owned = false;
  try {
    ServeConnection(core, tls, a, &owned);
  } catch (const std::exception& e) {
    base::Logf("http: closing connection from %s: %s", a.remote, e.what());
  } catch (...) {
    base::Logf("http: closing connection from %s: %s", a.remote, "unknown exception");
  }
  if (!owned) ::close(a.fd);
}

}  // namespace httpserv::internal
