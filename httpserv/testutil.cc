/*
 * Helpers that let the tests drive a Server from outside. RunningServer listens on a loopback port
 * chosen by the system and runs Serve or ServeTLS on its own thread; CloseAndWait and ServeResult
 * join that thread once and keep Serve's result. RawClient collects socket bytes in buf_ through
 * Fill, which waits no later than a deadline, and its readers cut HTTP/1.1 answers out of that
 * buffer, leaving any bytes that follow for the next call. Curl and ExchangeOverTLS each make one
 * request over libcurl or plain OpenSSL, and TestPKI writes certificates with the openssl command.
 * H2Client pumps bytes between an SSL connection and an in-memory nghttp2 session, whose callbacks
 * record frames and responses in the H2Client.
 */
#include "httpserv/testutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "httpserv/platform.h"

namespace httpserv::testing {

using Clock = std::chrono::steady_clock;

// ---- RunningServer --------------------------------------------------------------

RunningServer::RunningServer(Handler h, std::chrono::milliseconds header_timeout,
                             std::optional<TLSOptions> tls, Gate gate)
    : server_(std::make_unique<Server>(std::move(h), header_timeout, std::move(gate))) {
  // Port 0 lets the system pick a free port, and Addr reports the real one before the serving
  // thread starts, so port() works as soon as the constructor returns; a constructor cannot return
  // a status, so a failed Listen aborts.
  auto st = server_->Listen("127.0.0.1:0");
  if (!st.ok()) std::abort();
  addr_ = server_->Addr();
  // tls is captured by value, so the thread does not depend on the constructor's parameter;
  // result_ is written only here and read by ServeResult after the join.
  thread_ = std::thread([this, tls] { result_ = tls ? server_->ServeTLS(*tls) : server_->Serve(); });
}

RunningServer::~RunningServer() {
  // Close comes first so that Serve returns; joining a thread still serving would block forever.
  server_->Close();
  // After CloseAndWait the thread is already joined, and joining it a second time would throw.
  if (!joined_) thread_.join();
  // The Server is freed only after the join, so the serving thread never runs on a freed Server.
  server_.reset();
}

int RunningServer::port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }

base::Status RunningServer::CloseAndWait() {
  server_->Close();
  return ServeResult();
}

base::Status RunningServer::ServeResult() {
  // joined_ lets later calls return the stored result without joining again.
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return result_;
}

// ---- Response -------------------------------------------------------------------

std::string Response::Header(std::string_view name) const {
  // Headers are scanned in the order they were sent, so the first match wins; names are compared
  // without regard to ASCII case.
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Response::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

namespace {

// Takes apart the header and body that ReadResponse hands back.
Response Parse(std::string_view raw) {
  Response r;
  const size_t hend = raw.find("\r\n\r\n");
  const std::string_view head = raw.substr(0, hend);
  r.body = std::string(raw.substr(hend + 4));
  size_t eol = head.find("\r\n");
  // In a status line such as "HTTP/1.1 200 OK", offsets 9 to 11 hold the code; a head shorter than
  // 12 bytes leaves status at 0.
  if (head.size() >= 12) r.status = std::stoi(std::string(head.substr(9, 3)));
  // eol starts at the end of the status line, and each pass takes the line after it; for the last
  // line eol is npos, so substr takes the rest of head.
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    const size_t colon = line.find(':');
    // eol has already moved on, so skipping a line without a colon cannot loop on it.
    if (colon == std::string_view::npos) continue;
    // The name is kept as sent and the value is trimmed of surrounding white space.
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return r;
}

}  // namespace

// ---- RawClient ------------------------------------------------------------------

RawClient::RawClient(int port, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Sending to a closed connection then fails, where it would otherwise raise SIGPIPE.
  if (fd_ >= 0) internal::NoSigpipe(fd_);
  // A zero or negative rcvbuf keeps the system's default buffer size.
  if (fd_ >= 0 && rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When the connect fails, fd_ is -1, so connected() is false and every later Fill returns false
  // at once.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest; 0 or an error gives
    // false.
    const ssize_t n = ::send(fd_, data.data(), data.size(), internal::SendFlags());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Each call waits once, up to the deadline, then appends what one recv gives, at most 64 KiB;
// false means time-out, poll failure or the end of the connection.
bool RawClient::Fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  // The cast truncates, so less than a millisecond left counts as none and ends the wait.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    // eof_ is set on a recv error as well as on a close, and it stays set, so every later Fill
    // returns false at once.
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string RawClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Bytes left over from earlier reads are returned too, and the buffer ends empty.
  while (Fill(deadline)) {
  }
  std::string out;
  out.swap(buf_);
  return out;
}

size_t RawClient::FindReading(std::string_view text, Clock::time_point deadline) {
  size_t from = 0;
  for (;;) {
    const size_t at = buf_.find(text, from);
    if (at != std::string::npos) return at;
    // Only a match that ends in bytes still to come is new: the next search
    // starts the needle's length less one before them. Searching the whole
    // buffer after each read instead costs quadratic time on a large answer
    // that arrives a few KiB at a time.
    if (buf_.size() >= text.size()) from = buf_.size() - text.size() + 1;
    if (!Fill(deadline)) return std::string::npos;
  }
}

std::string RawClient::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const size_t at = FindReading(text, Clock::now() + timeout);
  std::string out;
  // When the text is not found, everything buffered is returned and the buffer is left empty; when
  // it is found, the bytes through the text's end are returned and the rest stay.
  if (at == std::string::npos) {
    out.swap(buf_);
  } else {
    out = buf_.substr(0, at + text.size());
    buf_.erase(0, at + text.size());
  }
  return out;
}

bool RawClient::WaitUntil(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred(buf_)) {
    // pred is checked once more after the last failed read, so what that read brought still
    // counts.
    if (!Fill(deadline)) return pred(buf_);
  }
  return true;
}

bool RawClient::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  return FindReading(text, Clock::now() + timeout) != std::string::npos;
}

std::optional<Response> RawClient::Read(bool head, std::chrono::milliseconds timeout) {
  auto raw = ReadResponse(timeout, head);
  if (!raw) return std::nullopt;
  return Parse(*raw);
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Data that arrives meanwhile stays in the buffer; a time-out gives false even if bytes arrived.
  while (!eof_ && Fill(deadline)) {
  }
  return eof_;
}

std::optional<std::string> RawClient::ReadResponse(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  size_t hend;
  while ((hend = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  const std::string header = buf_.substr(0, hend + 4);
  std::string lower = header;
  // A lower-case copy lets header names be matched in any case; it has the same length as header,
  // so its offsets fit buf_ too.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = hend + 4;
  // rfind with position 0 tests for a prefix; only an HTTP/1.1 status line counts here for 204 and
  // 304.
  const bool bodyless = head || lower.rfind("http/1.1 204", 0) == 0 || lower.rfind("http/1.1 304", 0) == 0;
  if (bodyless) {
    buf_.erase(0, pos);
    return header;
  }
  // Example: "5\r\nhello\r\n0\r\n\r\n" gives n = 5, waits for the 5 bytes and their CRLF, appends
  // "hello", then reads n = 0 and consumes "0\r\n\r\n"; the result is the header plus "hello",
  // with no chunk framing.
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string body;
    while (true) {
      size_t eol;
      while ((eol = buf_.find("\r\n", pos)) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // stoul reads hex digits and stops at the first other character, so a size line such as
      // "5;x" gives 5.
      const size_t n = std::stoul(buf_.substr(pos, eol - pos), nullptr, 16);
      while (buf_.size() < eol + 2 + n + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      body += buf_.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
      if (n == 0) break;
    }
    buf_.erase(0, pos);
    return header + body;
  }
  // The match needs exactly one space after the colon; stoul then reads the digits and stops at
  // the CR.
  const size_t cl = lower.find("content-length: ");
  if (cl == std::string::npos) {
    // Delimited by the close.
    while (Fill(deadline)) {
    }
    std::string out = header + buf_.substr(pos);
    buf_.clear();
    return out;
  }
  const size_t n = std::stoul(lower.substr(cl + 16));
  while (buf_.size() < pos + n) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string out = header + buf_.substr(pos, n);
  // Bytes after this body stay buffered for the next answer on the same connection.
  buf_.erase(0, pos + n);
  return out;
}

// ---- Curl -----------------------------------------------------------------------

namespace {

// Both the header and the body callbacks use this, each with its own target string; returning the
// full size tells libcurl that every byte was taken, and any other value aborts the transfer.
size_t CurlAppend(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

CurlResult Curl(const std::string& url, const CurlOptions& o) {
  // The function-local static runs curl_global_init once, before the first easy handle, even when
  // several threads call Curl.
  static CurlInit init;
  CurlResult r;
  CURL* c = curl_easy_init();
  // libcurl writes its error text here during perform, so the buffer must live until then; it is
  // copied into r.error afterwards.
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlAppend);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CurlAppend);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  // NOSIGNAL keeps libcurl from using signals for its time-out, which a process with many threads
  // needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // With nobody set the request is a HEAD and method is ignored.
  if (o.nobody) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (o.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  // A POST with an empty body still sets the fields, with size 0, so the request is sent as a POST
  // with no body.
  if (!o.body.empty() || o.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  }
  curl_slist* hl = nullptr;
  // hl stays alive until after the transfer and is freed only after the easy handle.
  for (const auto& h : o.headers) hl = curl_slist_append(hl, h.c_str());
  if (hl != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.client_cert.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, o.client_cert.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, o.client_key.c_str());
  }
  r.code = curl_easy_perform(c);
  r.error = err;
  // status stays 0 when no answer came back.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_easy_cleanup(c);
  curl_slist_free_all(hl);
  return r;
}

// ---- TLS exchange ---------------------------------------------------------------

namespace {

// Holds SIGPIPE back from this thread while OpenSSL writes to a socket the
// server may have closed (its socket layer sends without MSG_NOSIGNAL); a
// signal raised meanwhile is taken and dropped. The handshake writes too
// (the client's Finished, an alert), and so may SSL_read and SSL_shutdown.
// Held back for this thread only, not ignored for the process, so that a
// server thread writing without its own guard still shows in these tests.
class NoSigpipeHere {
 public:
  NoSigpipeHere() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // SIGPIPE is blocked for this thread only; the old mask is kept so that the destructor can
    // restore it.
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipeHere() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec zero{0, 0};
    // A zero time-out takes each pending SIGPIPE without waiting; when none is left the call
    // returns -1 and the loop ends, so restoring the mask delivers nothing.
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipeHere(const NoSigpipeHere&) = delete;
  NoSigpipeHere& operator=(const NoSigpipeHere&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

TLSExchange ExchangeOverTLS(int port, const TLSDial& dial, std::string_view request) {
  NoSigpipeHere no_sigpipe;
  TLSExchange out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // With the same minimum and maximum, only dial.version can be negotiated.
  SSL_CTX_set_min_proto_version(ctx, dial.version);
  SSL_CTX_set_max_proto_version(ctx, dial.version);
  // The server may close after its answer without a close_notify; that must
  // not cost the session.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | (dial.tickets ? 0 : SSL_OP_NO_TICKET));
  SSL_CTX_load_verify_locations(ctx, dial.ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_use_certificate_chain_file(ctx, dial.cert_chain_file.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, dial.key_file.c_str(), SSL_FILETYPE_PEM);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A five-second receive time-out makes the read loop end even if the server never closes.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* s = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SSL_set_fd(s, fd);
    // The session must be set before SSL_connect so that the handshake offers it.
    if (dial.resume != nullptr) SSL_set_session(s, dial.resume);
    if (SSL_connect(s) == 1) {
      out.resumed = SSL_session_reused(s) == 1;
      if (SSL_write(s, request.data(), static_cast<int>(request.size())) > 0) {
        char buf[4096];
        int n;
        while ((n = SSL_read(s, buf, sizeof buf)) > 0) out.answer.append(buf, static_cast<size_t>(n));
      }
      // SSL_get1_session takes a reference that SSLSessionPtr releases; it is taken after the
      // reads, so tickets that came with the answer are part of it.
      out.session.reset(SSL_get1_session(s));
      // A connection freed without its close_notify sent takes its session
      // out of use.
      SSL_shutdown(s);
    }
  }
  // Cleanup takes the same path whatever step failed.
  SSL_free(s);
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  // Errors queued by failed steps are dropped so that later OpenSSL calls on this thread do not
  // see them.
  ERR_clear_error();
  return out;
}

// ---- Certificates ---------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestPKI::TestPKI() {
  char tmpl[] = "/tmp/httpserv-pki-XXXXXX";
  // mkdtemp fills in the X's in place; on failure dir stays empty, ok stays false, and the
  // destructor removes nothing.
  if (mkdtemp(tmpl) == nullptr) return;
  dir = tmpl;
  ca_cert = dir + "/ca.pem";
  ca_key = dir + "/ca.key";
  server_cert = dir + "/server.pem";
  server_key = dir + "/server.key";
  client_cert = dir + "/client.pem";
  client_key = dir + "/client.key";
  other_cert = dir + "/other.pem";
  other_key = dir + "/other.key";
  {
    // Each temporary stream is flushed and closed at the end of its statement, before the script
    // runs.
    std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::ofstream(dir + "/client.ext")
        << "subjectAltName=DNS:client.example,URI:spiffe://test/agent,email:ops@example.com\n"
           "extendedKeyUsage=clientAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string d = dir + "/";
  // set -e stops at the first failing command, so ok is false if any step fails; the CA and the
  // stranger are self-signed, and the server and client certificates are signed by the CA with
  // their extension files.
  const std::string script =
      "set -e; cd " + dir + ";"
      "openssl req -x509" + ec + "-days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem;"
      "openssl req" + ec + "-subj /CN=127.0.0.1 -keyout server.key -out server.csr;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem;"
      "openssl req" + ec + "-subj /CN=agent-client -keyout client.key -out client.csr;"
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile client.ext -out client.pem;"
      "openssl req -x509" + ec + "-days 2 -subj /CN=stranger -keyout other.key -out other.pem;";
  // The script sits inside single quotes for sh -c; its output is thrown away, so only the exit
  // status reports failure.
  const std::string cmd = "sh -c '" + script + "' >/dev/null 2>&1";
  ok = std::system(cmd.c_str()) == 0;
}

TLSOptions TestPKI::ServerOptions() const {
  TLSOptions o;
  o.cert_file = server_cert;
  o.key_file = server_key;
  return o;
}

TestPKI::~TestPKI() {
  // remove_all also deletes the files that the script made beyond those named in the fields.
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

// ---- H2Client -------------------------------------------------------------------

struct H2Client::Impl {
  // nghttp2 hands the callbacks the Impl as user data, and owner lets them write into the
  // H2Client's responses_ and frames_.
  H2Client* owner = nullptr;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  // Request bodies and how much of each has been sent, keyed by stream id, for ReadBody.
  std::map<int32_t, std::string> bodies_to_send;
  std::map<int32_t, size_t> sent_off;

  ~Impl() {
    // Objects are freed in reverse order of creation: session, connection, context, socket.
    if (session != nullptr) nghttp2_session_del(session);
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Writes what the session has queued, then raw, in one write: one TLS
  // record when they fit, which the server reads at once.
  bool Flush(std::string_view raw = {}) {
    NoSigpipeHere no_sigpipe;
    std::string out;
    while (nghttp2_session_want_write(session)) {
      const uint8_t* data;
      // The data pointer is only good until the next call, so each piece is copied at once.
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    out.append(raw);
    // SSL_write may take part of the data, so the loop goes on from the offset it reached.
    for (size_t off = 0; off < out.size();) {
      const int w = SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off));
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* self = static_cast<Impl*>(u);
    // Every frame is recorded, including connection frames on stream 0; only frames on streams
    // also update a Response.
    self->owner->frames_.push_back({f->hd.type, f->hd.flags, f->hd.stream_id, f->hd.length});
    if (f->hd.stream_id != 0) {
      // operator[] creates the stream's Response when one of its frames is first seen.
      auto& r = self->owner->responses_[f->hd.stream_id];
      r.stream_id = f->hd.stream_id;
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
          (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        r.ended = true;
      }
      if (f->hd.type == NGHTTP2_RST_STREAM) r.reset = f->rst_stream.error_code;
    }
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    auto* self = static_cast<Impl*>(u);
    self->owner->responses_[f->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    auto* self = static_cast<Impl*>(u);
    self->owner->responses_[id].body.append(reinterpret_cast<const char*>(data), len);
    (void)s;
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    auto* self = static_cast<Impl*>(u);
    auto& r = self->owner->responses_[id];
    r.closed = true;
    // The close code is kept only when no RST_STREAM code was recorded first; the header's
    // 0xffffffff means none.
    if (code != 0 && r.reset == 0xffffffff) r.reset = code;
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* u) {
    auto* self = static_cast<Impl*>(u);
    const std::string& b = self->bodies_to_send[id];
    size_t& off = self->sent_off[id];
    // Example: a 40000-byte body, read with length 16384 each time, goes out as 16384, 16384 and
    // 7232 bytes, and the last call sets EOF.
    const size_t n = std::min(length, b.size() - off);
    std::memcpy(buf, b.data() + off, n);
    off += n;
    if (off == b.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(int port, int32_t window) : impl_(std::make_unique<Impl>()) {
  // Any early return below leaves ok_ false, and the Impl destructor frees whatever was already
  // made.
  NoSigpipeHere no_sigpipe;  // a server that drops the handshake
  impl_->owner = this;
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A small receive buffer, so that a client that stops reading stalls the
  // server soon.
  const int rcvbuf = 16 << 10;
  // The buffer size is set before connect.
  setsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  impl_->ctx = SSL_CTX_new(TLS_client_method());
  // The protocol list in wire form: a length byte, then the name; sizeof - 1 drops the terminating
  // NUL.
  static const unsigned char kAlpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(impl_->ctx, kAlpn, sizeof kAlpn - 1);
  impl_->ssl = SSL_new(impl_->ctx);
  SSL_set_fd(impl_->ssl, impl_->fd);
  // A server that never takes the connection fails the handshake in time
  // instead of holding the test.
  timeval handshake{10, 0}, none{0, 0};
  setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &handshake, sizeof handshake);
  if (SSL_connect(impl_->ssl) != 1) {
    ERR_clear_error();
    return;
  }
  // A zero timeval removes the time-out; after the handshake, RunUntil waits with poll and its own
  // deadline.
  setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(impl_->ssl, &proto, &len);
  // If the server does not choose h2, no session is made and ok_ stays false.
  if (len != 2 || std::memcmp(proto, "h2", 2) != 0) return;
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Impl::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Impl::OnClose);
  // Header blocks as large as the caller likes: nghttp2 bounds them by a
  // worst-case estimate of their encoding (64 KiB by default).
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
  // impl_.get() is the user data that each callback receives as u.
  nghttp2_session_client_new2(&impl_->session, cbs, impl_.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // The client's initial stream window goes in its first SETTINGS frame, and Flush sends it.
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)}};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, iv, 1);
  ok_ = impl_->Flush();
}

H2Client::~H2Client() = default;

namespace {

// A request's header list, pointing into h.
std::vector<nghttp2_nv> RequestFields(std::vector<std::pair<std::string, std::string>>& h) {
  // h must stay alive until the submit that uses these pointers; both callers keep it as a local.
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : h) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

std::vector<std::pair<std::string, std::string>> RequestHead(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  // The pseudo-headers come first, as HTTP/2 requires them to precede regular fields; the extra
  // fields follow in the given order.
  std::vector<std::pair<std::string, std::string>> h = {
      {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

}  // namespace

int32_t H2Client::Open(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& extra,
                       std::string_view first_body) {
  auto h = RequestHead(method, path, extra);
  const std::vector<nghttp2_nv> nva = RequestFields(h);
  // Without END_STREAM the stream stays open for more data; a negative result is an nghttp2 error,
  // and then no DATA frame is built.
  const int32_t id = nghttp2_submit_headers(impl_->session, NGHTTP2_FLAG_NONE, -1, nullptr,
                                            nva.data(), nva.size(), nullptr);
  // Flush writes nghttp2's queue before raw, so the HEADERS frame goes out ahead of the DATA frame
  // built here by hand for the same id.
  impl_->Flush(id > 0 && !first_body.empty()
                   ? H2Frame(NGHTTP2_DATA, NGHTTP2_FLAG_NONE, id, first_body)
                   : std::string());
  return id;
}

int32_t H2Client::Submit(const std::string& method, const std::string& path,
                         const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  auto h = RequestHead(method, path, extra);
  const std::vector<nghttp2_nv> nva = RequestFields(h);
  nghttp2_data_provider prd;
  prd.read_callback = Impl::ReadBody;
  // An empty body passes no data provider, so the request ends with its HEADERS frame.
  int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                      body.empty() ? nullptr : &prd, nullptr);
  // The body is stored after the submit but before the Flush, and ReadBody runs only while Flush
  // takes the queued frames.
  if (id > 0 && !body.empty()) impl_->bodies_to_send[id] = body;
  impl_->Flush();
  return id;
}

bool H2Client::Ping() {
  // The PING is only queued here; Flush writes it, and RunUntil processes the reply.
  nghttp2_submit_ping(impl_->session, NGHTTP2_FLAG_NONE, nullptr);
  return impl_->Flush();
}

size_t UnacknowledgedBytes(int fd) {
  const long n = internal::SendQueueBytes(fd);
  // A negative value from the platform counts as 0.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The 9-byte frame header holds a 24-bit length, the type, the flags and a 32-bit stream id, all
// big-endian; for example, a 5-byte DATA frame on stream 1 starts 00 00 05 00 00 00 00 00 01.
std::string H2Frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const auto id = static_cast<uint32_t>(stream);
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(id >> shift);
  return f.append(payload);
}

bool H2Client::SendRaw(std::string_view frames, int32_t next_stream_id) {
  if (!impl_->Flush(frames)) return false;
  // A nonzero result means nghttp2 refused next_stream_id.
  return nghttp2_session_set_next_stream_id(impl_->session, next_stream_id) == 0;
}

bool H2Client::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  NoSigpipeHere no_sigpipe;  // SSL_read may write too (an alert, a key update)
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (eof_) return false;
    // Each pass first writes what nghttp2 has queued, such as SETTINGS acknowledgements and window
    // updates, before it waits.
    if (!impl_->Flush()) return false;
    // Bytes that OpenSSL has already decrypted do not show up in poll, so poll is called only when
    // none are pending.
    if (SSL_pending(impl_->ssl) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{impl_->fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    uint8_t buf[16384];
    const int n = SSL_read(impl_->ssl, buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      eof_ = true;
      // A failed read counts as the end of the connection; pred is checked once more, so a
      // response completed by the last read still counts.
      return pred();
    }
    // mem_recv runs the callbacks that fill responses_ and frames_; a negative result means the
    // session failed, which is treated as the end of the connection.
    if (nghttp2_session_mem_recv(impl_->session, buf, static_cast<size_t>(n)) < 0) {
      eof_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace httpserv::testing
