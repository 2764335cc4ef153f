// Test helpers: a server on 127.0.0.1 port 0 serving on a thread, a raw
// socket client with a reader of HTTP/1.1 answers, a libcurl client, a raw
// OpenSSL client that resumes sessions, test certificates made with openssl,
// and a small HTTP/2 client over nghttp2 that reports frames as they arrive.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <sys/resource.h>

#include "base/error.h"
#include "httpserv/http.h"

namespace httpserv::testing {

class RunningServer {
 public:
  // Listens on 127.0.0.1:0 and serves (TLS when tls is given) on a thread.
  explicit RunningServer(Handler h, std::chrono::milliseconds header_timeout = std::chrono::seconds(10),
                         std::optional<TLSOptions> tls = std::nullopt, Gate gate = nullptr);
  ~RunningServer();

  Server& server() { return *server_; }
  std::string addr() const { return addr_; }
  int port() const;
  // Closes the server and waits for Serve to return; its result.
  base::Status CloseAndWait();
  // Serve's result once it has returned (blocks).
  base::Status ServeResult();

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread thread_;
  base::Status result_;
  bool joined_ = false;
};

// An HTTP/1.1 answer taken apart.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  // The first value of the header named name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A blocking TCP client on 127.0.0.1. Sending to a closed connection fails
// instead of raising SIGPIPE.
class RawClient {
 public:
  // rcvbuf, when positive, is the socket's receive buffer: a small one makes
  // the server's writes block soon once the client stops reading.
  explicit RawClient(int port, int rcvbuf = 0);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Reads whatever arrives until the peer closes or timeout passes.
  std::string ReadUntilClose(std::chrono::milliseconds timeout);
  // Reads until text appears in what has been read (or close/timeout).
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout);
  // Reads one complete HTTP/1.1 answer (header plus Content-Length or chunked
  // body); nullopt on close or time-out. Left-over bytes stay buffered.
  std::optional<std::string> ReadResponse(std::chrono::milliseconds timeout, bool head = false);
  // The same answer taken apart; with head, its body stays buffered (an event
  // stream's start, for instance).
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until pred holds for what is buffered, consuming nothing; false when
  // it still does not at the time-out or the close. pred sees the whole
  // buffer after every read: to look for text in a large answer, WaitFor.
  bool WaitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // What has been read and not yet consumed.
  const std::string& buffer() const { return buf_; }
  // True once the peer has closed the connection.
  bool closed() const { return eof_; }
  // True when the peer closed the connection within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  // Reads until text appears in the buffer, consuming nothing; its offset, or
  // npos at the time-out or the close.
  size_t FindReading(std::string_view text, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

struct CurlResult {
  int code = 0;             // curl's result code
  std::string error;        // curl's error text
  long status = 0;
  long http_version = 0;    // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0
  std::string headers;      // raw header lines
  std::string body;
};

struct CurlOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  bool http2 = false;        // CURL_HTTP_VERSION_2TLS
  std::string ca_file;       // trust for https
  std::string client_cert, client_key;
  bool nobody = false;       // HEAD
  long timeout_ms = 10000;
};

CurlResult Curl(const std::string& url, const CurlOptions& o = {});

using SSLSessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// How ExchangeOverTLS connects.
struct TLSDial {
  int version = TLS1_3_VERSION;            // the one protocol version offered
  std::string ca_file;                     // trust for the server's certificate
  std::string cert_chain_file, key_file;   // what the client presents
  SSL_SESSION* resume = nullptr;           // a session to resume, if any
  bool tickets = true;                     // false: sessions are offered by id
};

struct TLSExchange {
  std::string answer;  // all that came back until the server closed
  bool resumed = false;
  // The newest session, with the tickets that came along with the answer.
  SSLSessionPtr session{nullptr, SSL_SESSION_free};
};

// Sends request over a new TLS connection made with OpenSSL (not the
// server's own stack, so that session resumption is seen from a real peer)
// and reads until the server closes; the request should ask for that.
TLSExchange ExchangeOverTLS(int port, const TLSDial& dial, std::string_view request);

// Certificates made with the openssl command in a fresh temporary directory.
struct TestPKI {
  TestPKI();
  ~TestPKI();
  std::string dir;
  std::string ca_cert, ca_key;          // test CA
  std::string server_cert, server_key;  // CN=127.0.0.1, signed by the CA
  std::string client_cert, client_key;  // CN=agent-client, signed by the CA
  std::string other_cert, other_key;    // a self-signed client certificate
  bool ok = false;
  // A server's TLS options with the server certificate and key.
  TLSOptions ServerOptions() const;
};

std::string ReadFile(const std::string& path);

// Leaves this process exactly room free descriptors for as long as it lives:
// the soft limit lowered to a little above the highest one open, and the
// rest filled with copies of descriptor 0. The servers under test run in
// this process, so their accepts meet the limit as the tests count it.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(int room);
  ~DescriptorRoom();  // closes the copies and restores the limit
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  std::vector<int> fillers_;
  bool ok_ = false;
};

// What the tests of resource bounds look at in this process (the servers
// under test run in it), one implementation per system; 0 where the system
// does not tell.
size_t ResidentBytes();       // resident memory
// How much resident memory n bytes the server touches may show as: under
// ThreadSanitizer, whose shadow of each byte touched costs several more,
// a multiple of n; else n.
#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef QV_THREAD_SANITIZER
constexpr size_t ResidentFor(size_t n) { return 4 * n; }
#else
constexpr size_t ResidentFor(size_t n) { return n; }
#endif
// The bytes the process's allocator has handed out and not had back: what
// memory is kept, which resident memory cannot tell from memory freed and
// not yet returned (and never under AddressSanitizer, which quarantines what
// is freed); 0 where the allocator does not tell.
size_t HeapBytesInUse();
size_t AddressSpaceBytes();   // mapped address space
size_t ThreadStackBytes();    // the stack of a new std::thread

// Bytes sent on the socket fd that its peer has not yet acknowledged (what
// its send queue holds, as the server sees it); 0 where the system does not
// tell.
size_t UnacknowledgedBytes(int fd);

// One HTTP/2 frame made by hand.
std::string H2Frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload);

// A minimal HTTP/2 client over TLS (nghttp2 + OpenSSL, blocking socket).
class H2Client {
 public:
  struct Frame {
    int type;
    int flags;
    int32_t stream_id;
    size_t length;
  };
  struct Response {
    int32_t stream_id = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool ended = false;  // END_STREAM seen
    uint32_t reset = 0xffffffff;  // RST_STREAM code, if any
    bool closed = false;
  };

  // window: the client's initial stream window (small to stall the server).
  explicit H2Client(int port, int32_t window = 65535);
  ~H2Client();
  bool ok() const { return ok_; }
  // extra: header fields after the pseudo-headers, in order.
  int32_t Submit(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& extra = {});
  // Opens a stream with its head alone (no END_STREAM), or with first_body
  // as a DATA frame in the same write (one TLS record when they fit, which
  // the server reads at once): what follows of the request, if anything,
  // comes by SendRaw.
  int32_t Open(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& extra = {},
               std::string_view first_body = {});
  // Writes frames made by hand as they are, after what the client has
  // queued and in the same write (one TLS record when they fit). Their
  // header blocks must leave the HPACK dynamic table alone; the client's own
  // streams go on from next_stream_id (above every stream the frames used).
  bool SendRaw(std::string_view frames, int32_t next_stream_id);
  // Sends a PING (which is no request); false when the connection has failed.
  bool Ping();
  // Reads and processes frames until pred() or timeout; false on time-out or
  // connection end.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  Response& response(int32_t id) { return responses_[id]; }
  const std::vector<Frame>& frames() const { return frames_; }
  bool connection_closed() const { return eof_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
  bool eof_ = false;
  std::map<int32_t, Response> responses_;
  std::vector<Frame> frames_;
  friend struct Impl;
};

}  // namespace httpserv::testing
