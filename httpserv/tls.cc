#include "httpserv/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include "base/file.h"

namespace httpserv::internal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

struct Bio {
  BIO* b;
  explicit Bio(const std::string& s) : b(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))) {}
  ~Bio() { BIO_free(b); }
};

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

}  // namespace

base::Result<std::unique_ptr<ssl::context>> MakeTLSContext(const TLSOptions& opts) {
  auto cert_pem = base::ReadFile(opts.cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = base::ReadFile(opts.key_file);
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

bool IsPlainHttpRequest(const beast::error_code& ec) {
  return ec.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

bool NegotiatedH2(SSL* s) {
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(s, &proto, &proto_len);
  return proto_len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

}  // namespace httpserv::internal
