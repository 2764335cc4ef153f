// The server's TLS: the context built from the TLS options (certificate
// chain, key, ALPN for "h2" and "http/1.1", client certificate verification),
// and what a connection asks of its finished handshake.
//
// Client certificates survive resumption: the verified chain of a full
// handshake travels in the session ticket, sealed with the context's ticket
// key, and is read back when the ticket resumes a session.
//
// Threads: the context is built once, before serving, and then shared
// read-only by every connection (OpenSSL locks its own session
// state). Ownership: the server owns the context; its connections must end
// before it goes.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>

#include "base/error.h"
#include "httpserv/http.h"

namespace httpserv::internal {

namespace ssl = boost::asio::ssl;

// Errors read "tls: ..." (or the file's read error) as the caller reports them.
base::Result<std::unique_ptr<ssl::context>> MakeTLSContext(const TLSOptions& opts);

// The DER certificates of the client's verified chain, leaf first; none when
// the client sent no certificate or it did not verify.
std::vector<std::string> VerifiedChain(SSL* s);

// A failed handshake as the server's log says it ("EOF", "i/o timeout",
// "tls: <reason>").
std::string HandshakeErrorText(const boost::beast::error_code& ec);
// The handshake failed because the client spoke plain HTTP to the TLS port.
bool IsPlainHttpRequest(const boost::beast::error_code& ec);
// The handshake chose HTTP/2.
bool NegotiatedH2(SSL* s);

}  // namespace httpserv::internal
