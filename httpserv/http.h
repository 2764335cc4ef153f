// The HTTP platform: requests, response writers, the router and the server.
//
// HTTP/1.1 over Boost.Beast and HTTP/2 over TLS (ALPN "h2") over nghttp2, TLS
// over OpenSSL. Connections wait on one reactor and cost no thread while they
// wait; every request runs its handler on a thread of its own, so a handler
// may block for minutes (a ZFS send) or hold an event stream open for hours
// without stalling anyone else.
//
// Ownership: the server owns its listener and connections; a handler borrows
// the Request and ResponseWriter for the length of its call and must not keep
// them afterwards.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace httpserv {

// Header fields in the order given. Names compare case-insensitively; Get
// answers the first value.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every value of name with one value (keeping the first one's place).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request {
 public:
  virtual ~Request() = default;

  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent, e.g. "/mcp/message?sessionId=x"
  std::string path;    // percent-decoded path of the target
  std::string proto;   // "HTTP/1.1" or "HTTP/2.0"
  Headers headers;  // with "Host" (on HTTP/2 made from :authority)
  std::string remote_addr;  // "host:port"; IPv6 hosts in brackets, e.g. "[::1]:5000"
  bool tls = false;
  // The first verified chain of the TLS peer's certificates, leaf first, DER;
  // empty without TLS or without a verified client certificate.
  std::vector<std::string> verified_chain;

  // Ends when the client goes away or the server shuts down (and, at the
  // latest, once the handler has returned). Over HTTP/1.1 a client that goes
  // is noticed once the answer has begun to stream (the first Flush); before
  // that, when the answer is written.
  std::shared_ptr<base::Signal> done;

  // Values the middleware hands to the handlers (the caller record and the
  // like); the platform never looks at it.
  std::any context;

  // The first value of the query parameter, or "" (percent-decoded, '+' as a
  // space; a pair without '=' has an empty value, and a pair that does not
  // decode or holds a ';' counts as absent). Read from the target at each
  // call.
  std::string Query(std::string_view name) const;

  // Reads the request body until its end or until max bytes have been read,
  // whichever comes first. A client that stops sending before the end is a
  // read error ("unexpected EOF").
  virtual base::Result<std::string> ReadBody(size_t max) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after WriteHeader have no effect.
  virtual Headers& header() = 0;
  // Sends the status line and headers (at the latest with the first Flush, or
  // when the handler returns). Only the first call counts; informational
  // (1xx) statuses are not supported and ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (WriteHeader(200) first when not yet called).
  // Returns false once the connection has failed; later writes fail too.
  virtual bool Write(std::string_view data) = 0;
  // Sends everything written so far to the client now. A body that is
  // flushed before the handler returns is sent chunked on HTTP/1.1; a body
  // that is complete when the handler returns is sent with Content-Length
  // (also 0 for an empty body) on HTTP/1.1 and ends its stream on HTTP/2.
  virtual bool Flush() = 0;
  // Every later Write/Flush that cannot finish by the deadline fails and ends
  // the connection (HTTP/1.1) or the stream (HTTP/2). A default time_point
  // removes the deadline.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Screens a request by its head alone, before its handler starts and before
// the handler reads any of its body: for an HTTP/2 request whose body has not
// come with its head, where the head ends, on the connection's own side and
// without a thread of the request's, so that a request answered by its head
// costs nothing while its body comes or does not; else on the request's
// thread, just before the handler. It must neither block nor read the body,
// and has no done signal to watch. To answer a request itself (a refusal,
// or what anyone may ask and needs no body) it writes the whole answer (a
// short one, without Flush) and returns false: the answer goes at once, and
// what has come or still comes of the body is discarded. To admit one it
// returns true, leaving w alone (the handler may have a writer of its own);
// it may leave values in r.context for the handler. Only what it admits is
// its peer's work, which keeps the peer's connection when the process runs
// out of descriptors: what it answers itself, a peer may ask for free.
using Gate = std::function<bool(Request&, ResponseWriter&)>;

// A plain-text error answer: content type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and text plus a newline.
void Error(ResponseWriter& w, std::string_view text, int status);

// Routes by exact method and exact path. A GET route also answers HEAD.
// Unknown path: 404 "404 page not found"; known path, other method: 405
// "Method Not Allowed" with an "Allow" header (both plain text, as Error).
class Router {
 public:
  void Handle(std::string method, std::string path, Handler h);
  void Serve(Request& r, ResponseWriter& w) const;
  // Whether Serve would run a route's handler rather than answer 404 or 405.
  bool Routes(const Request& r) const;

 private:
  // The route's handler, or nullptr.
  const Handler* Find(const Request& r) const;

  std::map<std::string, std::map<std::string, Handler>> routes_;  // path -> method -> handler
};

struct TLSOptions {
  std::string cert_file;
  std::string key_file;
  // When not empty: DER certificates of the authorities a client certificate
  // must chain to; the handshake then requires and verifies one.
  std::vector<std::string> client_cas;
};

// The certificates of a PEM text (blocks of type CERTIFICATE that parse), DER.
std::vector<std::string> CertificatesFromPEM(std::string_view pem);

// What the program needs to know of one certificate.
struct CertificateInfo {
  std::string subject_cn;
  std::string issuer_cn;
  std::string serial;         // decimal
  std::string fingerprint;    // lower-case hex SHA-256 of the DER
  std::vector<std::string> dns_names, uris, emails;  // in certificate order
};
base::Result<CertificateInfo> DescribeCertificate(std::string_view der);

class Server {
 public:
  // handler: the whole application (middleware around a router).
  // header_timeout: how long a client may take to send a request's header,
  // from the request's first byte (the first request of a connection, and
  // its TLS handshake: from the connection's start); there is no other
  // time-out, and a kept-alive connection may idle for as long as it likes.
  // gate: screens each request by its head before handler runs (none: every
  // request goes to handler).
  explicit Server(Handler handler,
                  std::chrono::milliseconds header_timeout = std::chrono::seconds(10),
                  Gate gate = nullptr);
  // Closes the server and waits for the handlers still running (they see
  // done raised and their writes fail).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; errors in the system's words, e.g.
  // "listen tcp 127.0.0.1:9744: bind: address already in use".
  base::Status Listen(const std::string& addr);
  // The bound address, "host:port" (the chosen port when 0 was asked for).
  std::string Addr() const;

  // Serve HTTP/1.1, or HTTPS with HTTP/1.1 and HTTP/2, on the open socket
  // until Close. After Close they return "http: Server closed". ServeTLS
  // reads the certificate and key first and returns the library's error
  // when they are unusable.
  base::Status Serve();
  base::Status ServeTLS(const TLSOptions& tls);

  // Closes the listener and every connection at once: no drain, no time-out.
  // Every request's done signal is raised. Safe to call more than once and
  // before serving.
  base::Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserv
