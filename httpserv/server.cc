// The server: listening, accepting, TLS, and HTTP/1.1 over Beast.
//
// Every connection runs on a thread of its own and costs one descriptor: it
// reads and writes its socket with ordinary system calls (ConnSocket), TLS
// with OpenSSL straight over the descriptor, and every wait has the deadline
// of its step. The descriptor itself stays open until the connection's thread
// is done with it, so that shut-down, which cuts the sockets with shutdown(2)
// from the closing thread, never reaches a reused descriptor number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "httpserv/conn_socket.h"
#include "httpserv/http.h"
#include "httpserv/internal.h"
#include "httpserv/platform.h"
#include "httpserv/server_impl.h"

namespace httpserv {

namespace internal {

namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// ---- ConnState and ServerCore ---------------------------------------------

void ConnState::AddDone(const std::shared_ptr<base::Signal>& done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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

void ConnState::Abort(std::vector<std::shared_ptr<base::Signal>>* raise) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!aborted_) {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  for (const auto& d : dones_) raise->push_back(d);
  dones_.clear();
}

bool ServerCore::Register(ConnState* c) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return false;
  conns.emplace(c->id(), c);
  return true;
}

void ServerCore::Unregister(ConnState* c) {
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(c->id());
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

namespace {

// ---- Addresses ------------------------------------------------------------

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

using base::ErrnoText;
std::string GaiText(int rc) { return LowerFirst(gai_strerror(rc)); }

// "host:port" with IPv6 hosts in brackets; IPv4-mapped addresses as IPv4.
std::string FormatSockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return base::Format("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, host, sizeof host);
      return base::Format("%s:%d", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {0};
      if (if_indextoname(in6->sin6_scope_id, ifname) != nullptr) {
        h += "%";
        h += ifname;
      } else {
        h += "%" + std::to_string(in6->sin6_scope_id);
      }
    }
    return base::Format("[%s]:%d", h, ntohs(in6->sin6_port));
  }
  return "";
}

// ---- TLS ------------------------------------------------------------------

struct Bio {
  BIO* b;
  explicit Bio(const std::string& s) : b(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))) {}
  ~Bio() { BIO_free(b); }
};

base::Result<std::string> ReadFileText(const std::string& path) { return base::ReadFile(path); }

std::string OpenSSLError() {
  const unsigned long e = ERR_peek_last_error();
  std::string out;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    out = reason != nullptr ? reason : "unknown error";
  }
  ERR_clear_error();
  return out;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kPrefs[] = "\x02h2\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kPrefs, sizeof kPrefs - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  // No protocol in common: go on without ALPN, which means HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

// The server runs unattended: a PEM block under a pass phrase is refused, not
// prompted for (OpenSSL's default asks on the terminal, or on standard error
// and input without one, and blocks). asked, a bool, records the refusal.
int RefusePassPhrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// Every connection of one context shares its sessions; OpenSSL refuses to
// resume a session of a peer-verifying context that has no session context.
constexpr unsigned char kSessionContext[] = "httpserv";

// The DER encoding of each certificate of a chain, in order.
std::vector<std::string> ChainDER(STACK_OF(X509)* chain) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(sk_X509_value(chain, i), &der);
    if (n > 0) {
      out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
  }
  return out;
}

// Client certificates and resumption: a resumed handshake verifies no
// certificate, so OpenSSL has no verified chain for it. The chain of the full
// handshake therefore travels in the session ticket (sealed with this
// context's ticket key), one DER certificate after another, and is read back
// when the ticket resumes a session. OpenSSL copies it into the sessions that
// a resumed connection hands out.
int KeepVerifiedChainInTicket(SSL* s, void*) {
  STACK_OF(X509)* chain = SSL_get0_verified_chain(s);
  if (chain == nullptr || sk_X509_num(chain) == 0) return 1;  // a resumed connection
  std::string data;
  for (const auto& der : ChainDER(chain)) data += der;
  // Should this fail, the ticket carries no chain and is not resumed below.
  SSL_SESSION_set1_ticket_appdata(SSL_get_session(s), data.data(), data.size());
  return 1;
}

// A ticket without a chain gets a full handshake (and a new ticket) instead.
SSL_TICKET_RETURN ResumeOnlyWithVerifiedChain(SSL*, SSL_SESSION* session, const unsigned char*, size_t,
                                              SSL_TICKET_STATUS status, void*) {
  if (status == SSL_TICKET_SUCCESS || status == SSL_TICKET_SUCCESS_RENEW) {
    void* data = nullptr;
    size_t len = 0;
    SSL_SESSION_get0_ticket_appdata(session, &data, &len);
    if (len == 0) return SSL_TICKET_RETURN_IGNORE_RENEW;
    return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
  }
  if (status == SSL_TICKET_EMPTY || status == SSL_TICKET_NO_DECRYPT) return SSL_TICKET_RETURN_IGNORE_RENEW;
  return SSL_TICKET_RETURN_IGNORE;
}

// The certificates of a chain kept in a ticket; none when it does not parse.
std::vector<std::string> ChainFromTicket(SSL_SESSION* session) {
  void* data = nullptr;
  size_t len = 0;
  SSL_SESSION_get0_ticket_appdata(session, &data, &len);
  std::vector<std::string> out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* const end = p + len;
  while (p < end) {
    const unsigned char* start = p;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (x == nullptr) {
      ERR_clear_error();
      return {};
    }
    X509_free(x);
    out.emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  }
  return out;
}

base::Result<std::unique_ptr<ssl::context>> MakeTLSContext(const TLSOptions& opts) {
  auto cert_pem = ReadFileText(opts.cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFileText(opts.key_file);
  if (!key_pem.ok()) return key_pem.error();

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);

  {
    Bio bio(*cert_pem);
    bool encrypted = false;
    X509* leaf = PEM_read_bio_X509(bio.b, nullptr, RefusePassPhrase, &encrypted);
    if (leaf == nullptr) {
      ERR_clear_error();
      return base::Error("tls: failed to find any PEM data in certificate input");
    }
    const int ok = SSL_CTX_use_certificate(c, leaf);
    X509_free(leaf);
    if (ok != 1) return base::Error("tls: failed to use certificate: " + OpenSSLError());
    while (X509* extra = PEM_read_bio_X509(bio.b, nullptr, RefusePassPhrase, &encrypted)) {
      if (SSL_CTX_add0_chain_cert(c, extra) != 1) {
        X509_free(extra);
        return base::Error("tls: failed to use certificate chain: " + OpenSSLError());
      }
    }
    ERR_clear_error();
  }
  {
    Bio bio(*key_pem);
    bool encrypted = false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.b, nullptr, RefusePassPhrase, &encrypted);
    if (key == nullptr) {
      ERR_clear_error();
      if (encrypted) {
        return base::Error(
            "tls: private key is encrypted; give an unencrypted key (no pass phrase is asked for)");
      }
      return base::Error("tls: failed to find any PEM data in key input");
    }
    const int ok = SSL_CTX_use_PrivateKey(c, key);
    EVP_PKEY_free(key);
    if (ok != 1 || SSL_CTX_check_private_key(c) != 1) {
      ERR_clear_error();
      return base::Error("tls: private key does not match public key");
    }
  }
  SSL_CTX_set_alpn_select_cb(c, SelectALPN, nullptr);

  if (!opts.client_cas.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& der : opts.client_cas) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (x == nullptr) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        ERR_clear_error();
        return base::Error("tls: malformed client CA certificate");
      }
      X509_STORE_add_cert(store, x);
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
      X509_free(x);
    }
    ERR_clear_error();
    SSL_CTX_set_client_CA_list(c, names);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Every certificate of the bundle is a trust anchor, an intermediate as
    // well as a self-signed root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
    // Only tickets resume sessions here, as only they can carry the verified
    // chain; a client that offers a session id gets a full handshake.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_ticket_cb(c, KeepVerifiedChainInTicket, ResumeOnlyWithVerifiedChain, nullptr);
  }
  return ctx;
}

std::vector<std::string> VerifiedChain(SSL* s) {
  if (SSL_get_verify_result(s) != X509_V_OK || SSL_get0_peer_certificate(s) == nullptr) return {};
  if (SSL_session_reused(s)) return ChainFromTicket(SSL_get_session(s));
  STACK_OF(X509)* chain = SSL_get0_verified_chain(s);
  if (chain == nullptr) return {};
  return ChainDER(chain);
}

std::string HandshakeErrorText(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec.category() == net::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return std::string("tls: ") + reason;
  }
  return ec.message();
}

// Watches an HTTP/1.1 peer while a handler runs (the connection's thread is
// busy in the handler then, not reading): a peer that closes raises the
// request's done signal; bytes it sends meanwhile are read ahead and kept.
// Registered with the poller once per connection; switching it on and off
// around each handler takes no lock of the poller's.
class PeerWatch {
 public:
  PeerWatch(ServerCore& core, uint64_t key, ConnSocket& sock) : core_(core), key_(key), sock_(sock) {
    sw_.fd = sock_.fd();
    sw_.ready = [this] { OnReadable(); };
    core_.poller.Add(key_, &sw_);
    sock_.SetResume([this] { Resume(); });
  }
  ~PeerWatch() {
    sock_.SetResume(nullptr);
    core_.poller.Remove(key_);
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  void Start(std::shared_ptr<base::Signal> done) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = std::move(done);
      sw_.turn.fetch_add(1);
      sw_.on.store(true);
    }
    core_.poller.Poke();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    sw_.on.store(false);
    done_.reset();
  }

 private:
  // After the connection's own read, which the watch made way for.
  void Resume() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!done_) return;
      sw_.on.store(true);
    }
    core_.poller.Poke();
  }
  void OnReadable() {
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

  ServerCore& core_;
  const uint64_t key_;
  ConnSocket& sock_;
  Poller::Switched sw_;
  std::mutex mu_;
  std::shared_ptr<base::Signal> done_;  // guarded by mu_
};

// ---- HTTP/1.1 ---------------------------------------------------------------

template <class Stream>
class H1Conn;

template <class Stream>
class H1Request final : public Request {
 public:
  explicit H1Request(H1Conn<Stream>& conn) : conn_(conn) {}
  base::Result<std::string> ReadBody(size_t max) override { return conn_.ReadBody(max); }

 private:
  H1Conn<Stream>& conn_;
};

template <class Stream>
class H1Writer final : public BufferedWriter {
 public:
  H1Writer(H1Conn<Stream>& conn, bool keep_alive, bool http10, bool head)
      : BufferedWriter(head), conn_(conn), keep_alive_(keep_alive), http10_(http10) {}

  // After the handler: sends what is left; true when the connection may
  // carry another request.
  bool Finish() {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!Send(true)) return false;
    if (declared_ >= 0 && SendsBody() && written_ != static_cast<uint64_t>(declared_)) return false;
    return keep_alive_;
  }

 private:
  std::string BuildHeader(bool final) {
    bool keep = keep_alive_ && !conn_.broken();
    if (base::EqualFoldASCII(snap_.Get("Connection"), "close")) keep = false;
    if (!conn_.BodyDone()) {
      // The handler left some of the request body unread: read and drop a
      // bounded amount of it, or give up the connection.
      if (!final || !conn_.DrainBody(kMaxDrainBytes)) keep = false;
    }
    std::string h;
    h.reserve(256);
    h += "HTTP/1.1 ";
    h += std::to_string(status_);
    h += ' ';
    std::string_view text = StatusText(status_);
    h += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    h += "\r\n";
    for (const auto& [k, v] : snap_.fields()) {
      if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Transfer-Encoding") ||
          base::EqualFoldASCII(k, "Keep-Alive") || !ValidHeaderName(k)) {
        continue;
      }
      if (status_ == 204 && base::EqualFoldASCII(k, "Content-Length")) continue;
      h += k;
      h += ": ";
      h += CleanHeaderValue(v);
      h += "\r\n";
    }
    if (!snap_.Has("Date")) {
      h += "Date: ";
      h += HttpDate();
      h += "\r\n";
    }
    if (BodyAllowed(status_) && declared_ < 0) {
      if (head_) {
        if (final && written_ > 0) h += "Content-Length: " + std::to_string(written_) + "\r\n";
      } else if (final) {
        h += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
      } else if (!http10_) {
        chunked_ = true;
        h += "Transfer-Encoding: chunked\r\n";
      } else {
        keep = false;  // an HTTP/1.0 client learns the end from the close
      }
    }
    if (!keep) {
      h += "Connection: close\r\n";
    } else if (http10_ || base::EqualFoldASCII(snap_.Get("Connection"), "keep-alive")) {
      // Event streams say it themselves, for the proxies between.
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    keep_alive_ = keep;
    return h;
  }

  bool Send(bool final) override {
    std::string head;
    if (!header_sent_) {
      head = BuildHeader(final);
      header_sent_ = true;
    }
    std::vector<net::const_buffer> bufs;
    if (!head.empty()) bufs.push_back(net::buffer(head));
    char prefix[24];
    if (SendsBody()) {
      if (chunked_) {
        if (!body_.empty()) {
          const int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", body_.size());
          bufs.push_back(net::buffer(prefix, static_cast<size_t>(n)));
          bufs.push_back(net::buffer(body_));
          bufs.push_back(net::buffer("\r\n", 2));
        }
        if (final) bufs.push_back(net::buffer("0\r\n\r\n", 5));
      } else if (!body_.empty()) {
        bufs.push_back(net::buffer(body_));
      }
    }
    if (bufs.empty()) return true;
    const bool ok = conn_.WriteAll(bufs, deadline_);
    body_.clear();
    if (!ok) failed_ = true;
    return ok;
  }

  H1Conn<Stream>& conn_;
  bool keep_alive_;
  const bool http10_;
  bool header_sent_ = false;
  bool chunked_ = false;
};

template <class Stream>
class H1Conn {
 public:
  H1Conn(ServerCore& core, ConnState& state, ConnSocket& sock, Stream& stream,
         const ConnInfo& info)
      : core_(core), state_(state), sock_(sock), stream_(stream), info_(info),
        watch_(core, state.id(), sock) {}

  void Serve(Clock::time_point deadline);

  bool broken() const { return broken_; }
  bool BodyDone() const { return !parser_ || parser_->is_done(); }
  base::Result<std::string> ReadBody(size_t max);
  bool DrainBody(size_t limit);
  bool WriteAll(const std::vector<net::const_buffer>& bufs, Clock::time_point deadline);

 private:
  void SendError(int status, std::string_view text);
  // Stops sending and reads for a moment what the client still sends, so
  // that closing does not reset the connection before the answer arrives.
  void Linger();
  // Reads body bytes into data until want or the deadline (a passed one:
  // only what is there).
  beast::error_code ReadInto(char* data, size_t want, size_t* got, Clock::time_point deadline);
  // Records a failed body read for the handler; false for the connection.
  base::Error BodyReadFailed(const beast::error_code& ec);

  ServerCore& core_;
  ConnState& state_;
  ConnSocket& sock_;
  Stream& stream_;
  const ConnInfo& info_;
  PeerWatch watch_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool expect_continue_ = false;
  std::optional<base::Error> body_error_;
  // What is left of a body with Content-Length; sizes the read buffers.
  static constexpr uint64_t kUnknownLength = std::numeric_limits<uint64_t>::max();
  uint64_t body_left_ = kUnknownLength;
  bool broken_ = false;
};

template <class Stream>
bool H1Conn<Stream>::WriteAll(const std::vector<net::const_buffer>& bufs,
                              Clock::time_point deadline) {
  if (broken_) return false;
  beast::error_code ec;
  stream_.set_deadline(deadline);
  net::write(stream_, bufs, ec);
  if (ec) broken_ = true;
  return !ec;
}

template <class Stream>
beast::error_code H1Conn<Stream>::ReadInto(char* data, size_t want, size_t* got,
                                           Clock::time_point deadline) {
  auto& body = parser_->get().body();
  body.data = data;
  body.size = want;
  body.more = true;
  beast::error_code ec;
  stream_.set_deadline(deadline);
  http::read(stream_, buf_, *parser_, ec);
  *got = want - body.size;
  if (body_left_ != kUnknownLength) body_left_ -= std::min<uint64_t>(body_left_, *got);
  if (ec == http::error::need_buffer) ec = {};
  return ec;
}

template <class Stream>
base::Error H1Conn<Stream>::BodyReadFailed(const beast::error_code& ec) {
  // A malformed body leaves the socket usable for the answer (which then
  // closes the connection); a failed read does not.
  if (ec.category() != http::make_error_code(http::error::need_buffer).category() ||
      ec == http::error::partial_message) {
    broken_ = true;
  }
  if (ec == http::error::partial_message || ec == net::error::eof ||
      ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe) {
    body_error_ = base::Error("unexpected EOF");
  } else {
    body_error_ = base::Error("http: " + ec.message());
  }
  return *body_error_;
}

template <class Stream>
base::Result<std::string> H1Conn<Stream>::ReadBody(size_t max) {
  if (body_error_) return *body_error_;
  std::string out;
  if (BodyDone() || max == 0) return out;
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!WriteAll({net::buffer(kContinue.data(), kContinue.size())}, {})) {
      body_error_ = base::Error("unexpected EOF");
      return *body_error_;
    }
  }
  // Sized from Content-Length where there is one (a small body costs a small
  // buffer); a chunked body grows geometrically.
  if (body_left_ != kUnknownLength) {
    out.reserve(static_cast<size_t>(std::min<uint64_t>({body_left_, max, uint64_t{1} << 20})));
  }
  while (out.size() < max && !parser_->is_done()) {
    size_t want = std::min<size_t>(max - out.size(), 64 << 10);
    if (body_left_ != kUnknownLength) {
      want = static_cast<size_t>(std::min<uint64_t>(want, std::max<uint64_t>(body_left_, 1)));
    } else {
      want = std::min(want, std::max<size_t>(4 << 10, out.size()));
    }
    const size_t old = out.size();
    out.resize(old + want);
    size_t got = 0;
    const beast::error_code ec = ReadInto(out.data() + old, want, &got, {});
    out.resize(old + got);
    if (ec) return BodyReadFailed(ec);
  }
  return out;
}

template <class Stream>
bool H1Conn<Stream>::DrainBody(size_t limit) {
  // A client waiting for "100 Continue" sends no body: nothing to drain.
  if (expect_continue_ || body_error_) return false;
  std::string scratch(16 << 10, '\0');
  size_t total = 0;
  // Only what has arrived: an answer never waits for a body that the
  // handler did not want (a refusal); the connection closes instead.
  const auto now = Clock::now();
  while (!parser_->is_done()) {
    if (total >= limit) return false;
    size_t got = 0;
    const beast::error_code ec = ReadInto(scratch.data(), scratch.size(), &got, now);
    total += got;
    if (ec == beast::error::timeout) return false;
    if (ec) {
      BodyReadFailed(ec);
      return false;
    }
  }
  return true;
}

template <class Stream>
void H1Conn<Stream>::SendError(int status, std::string_view text) {
  const std::string body = std::string(text);
  const std::string msg = base::Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      status, StatusText(status), body.size(), body);
  WriteAll({net::buffer(msg)}, Clock::now() + core_.header_timeout);
}

template <class Stream>
void H1Conn<Stream>::Linger() {
  if (broken_ || state_.aborted()) return;
  ::shutdown(sock_.fd(), SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char scratch[4096];
  size_t total = 0;
  while (total < kMaxDrainBytes) {
    int err = 0;
    const ssize_t n = sock_.Read(scratch, sizeof scratch, true, deadline, &err);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

bool IsQuietReadError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return true;
  return ec == http::error::end_of_stream || ec == http::error::partial_message;
}

template <class Stream>
void H1Conn<Stream>::Serve(Clock::time_point deadline) {
  for (bool first = true; !state_.aborted(); first = false) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    expect_continue_ = false;
    body_error_.reset();

    beast::error_code ec;
    if (!first && buf_.size() == 0) {
      // A kept-alive connection waits for its next request for as long as
      // the peer and the server keep it; the header's time-out starts with
      // the request's first byte.
      stream_.set_deadline({});
      const size_t n = stream_.read_some(buf_.prepare(4 << 10), ec);
      if (ec) return;
      buf_.commit(n);
    }
    if (!first) deadline = Clock::now() + core_.header_timeout;
    try {
      stream_.set_deadline(deadline);
      http::read_header(stream_, buf_, *parser_, ec);
    } catch (const std::length_error&) {
      // The parser's field store holds names and values of less than 64 KiB
      // and throws for longer ones, well inside the header limit.
      ec = http::error::header_limit;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        SendError(431, "431 Request Header Fields Too Large");
        Linger();
      } else if (!IsQuietReadError(ec)) {
        SendError(400, "400 Bad Request");
        Linger();
      }
      return;
    }

    auto& msg = parser_->get();
    body_left_ = kUnknownLength;
    if (!parser_->chunked()) {
      // The parser has checked the value already.
      const auto cl = msg[http::field::content_length];
      uint64_t n = 0;
      if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc{}) {
        body_left_ = n;
      }
    }
    H1Request<Stream> req(*this);
    const unsigned version = msg.version();
    if (version / 10 != 1) {
      SendError(505, "505 HTTP Version Not Supported");
      return;
    }
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));

    const auto hosts = req.headers.Values("Host");
    if (hosts.size() > 1) {
      SendError(400, "400 Bad Request: too many Host headers");
      Linger();
      return;
    }
    if (version == 11 && hosts.empty()) {
      SendError(400, "400 Bad Request: missing required Host header");
      Linger();
      return;
    }
    if (!ParseTarget(req)) {
      SendError(400, "400 Bad Request: malformed request target");
      Linger();
      return;
    }
    if (req.headers.Has("Transfer-Encoding") &&
        !base::EqualFoldASCII(base::TrimSpace(req.headers.Get("Transfer-Encoding")), "chunked")) {
      // Only chunked is understood; anything else leaves the body's length
      // unknown.
      SendError(501, "501 Not Implemented: unsupported transfer encoding");
      Linger();
      return;
    }
    if (req.headers.Has("Expect")) {
      if (version == 11 && base::EqualFoldASCII(req.headers.Get("Expect"), "100-continue")) {
        expect_continue_ = !parser_->is_done();
      } else {
        SendError(417, "417 Expectation Failed");
        Linger();
        return;
      }
    }
    req.remote_addr = info_.remote_addr;
    req.tls = info_.tls;
    req.verified_chain = info_.verified_chain;
    req.done = std::make_shared<base::Signal>();

    state_.AddDone(req.done);
    H1Writer<Stream> w(*this, msg.keep_alive(), version == 10, req.method == "HEAD");
    watch_.Start(req.done);
    const bool handled = core_.CallHandler(req, w);
    watch_.Stop();
    state_.RemoveDone(req.done);
    req.done->Raise();

    if (!handled) return;
    const bool keep = w.Finish();
    if (!keep || broken_) {
      if (!BodyDone()) Linger();
      return;
    }
  }
}

// ---- One connection ---------------------------------------------------------

struct Accepted {
  int fd;
  int family;
  std::string remote;
  Clock::time_point at;
};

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
    H1Conn<PlainStream> conn(core, state, sock, stream, info);
    conn.Serve(first_deadline);
    return;
  }

  TlsStream stream(tls, sock);
  const beast::error_code hec = stream.Handshake(first_deadline);
  if (hec) {
    const bool plain_http = hec.category() == net::error::get_ssl_category() &&
                            ERR_GET_REASON(static_cast<unsigned long>(hec.value())) == SSL_R_HTTP_REQUEST;
    if (plain_http) {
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
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
    ServeH2(core, state, stream, info);
    return;
  }
  H1Conn<TlsStream> conn(core, state, sock, stream, info);
  conn.Serve(first_deadline);
}

// The last catch of a connection's thread: whatever a peer sends or whatever
// runs short (memory, descriptors, threads) ends this connection only.
void ServeConn(ServerCore& core, SSL_CTX* tls, Accepted a) {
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

const base::ErrorKind kServerClosedKind{"http: Server closed"};

}  // namespace
}  // namespace internal

// ---- Server -------------------------------------------------------------------

using internal::Clock;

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

namespace {

base::Status ListenError(const std::string& where, std::string_view what) {
  return base::Error(base::Format("listen tcp %s: %s", where, what));
}

}  // namespace

base::Status Server::Listen(const std::string& addr) {
  std::string host, port;
  if (auto st = base::SplitHostPort(addr, &host, &port); !st.ok()) {
    return base::Error("listen tcp: " + st.message());
  }
  int portnum = 0;
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    if (port.size() > 5 || std::stoi(port) > 65535) {
      return base::Error(base::Format("listen tcp: address %s: invalid port", port));
    }
    portnum = std::stoi(port);
  } else if (!port.empty()) {
    servent se;
    servent* res = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
      return base::Error(base::Format("listen tcp: lookup tcp/%s: unknown port", port));
    }
    portnum = ntohs(static_cast<uint16_t>(res->s_port));
  }

  sockaddr_storage ss{};
  socklen_t sslen = 0;
  std::string where;
  bool wildcard6 = false;
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(portnum));
    sslen = sizeof(sockaddr_in6);
    wildcard6 = true;
    where = ":" + std::to_string(portnum);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      hints.ai_flags = 0;
      rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    }
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA) {
        return base::Error(base::Format("listen tcp: lookup %s: no such host", host));
      }
      return base::Error(base::Format("listen tcp: lookup %s: %s", host, internal::GaiText(rc)));
    }
    const addrinfo* pick = nullptr;
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
      if (pick == nullptr && p->ai_family == AF_INET6) pick = p;
    }
    if (pick == nullptr) {
      freeaddrinfo(res);
      return base::Error(base::Format("listen tcp: lookup %s: no such host", host));
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(portnum));
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(portnum));
    }
    where = internal::FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }

  {
    std::lock_guard<std::mutex> lock(impl_->core.mu);
    if (impl_->listen_fd >= 0) return base::Error("http: Server already listening");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && wildcard6) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    std::memset(&ss, 0, sizeof ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(portnum));
    sslen = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return ListenError(where, "socket: " + internal::ErrnoText(errno));
  const int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 && wildcard6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    const int err = errno;
    ::close(fd);
    return ListenError(where, "bind: " + internal::ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return ListenError(where, "listen: " + internal::ErrnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::lock_guard<std::mutex> lock(impl_->core.mu);
  impl_->listen_fd = fd;
  impl_->addr = internal::FormatSockaddr(reinterpret_cast<sockaddr*>(&bound));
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
    if (impl_->core.closed) return base::Error("http: Server closed", &internal::kServerClosedKind);
  }
  auto ctx = internal::MakeTLSContext(tls);
  if (!ctx.ok()) return ctx.error();
  impl_->tls = std::move(*ctx);
  return impl_->ServeLoop();
}

base::Status Server::Impl::ServeLoop() {
  const base::Error closed_err("http: Server closed", &internal::kServerClosedKind);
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
      return base::Error("accept: poll: " + internal::ErrnoText(err));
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
                     internal::ErrnoText(err));
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        continue;
      }
      finish();
      return base::Error("accept tcp " + addr + ": accept: " + internal::ErrnoText(err));
    }
    backoff = std::chrono::milliseconds(0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* ctx = tls ? tls->native_handle() : nullptr;
    try {
      internal::Accepted a{fd, ss.ss_family,
                           internal::FormatSockaddr(reinterpret_cast<sockaddr*>(&ss)), Clock::now()};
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
