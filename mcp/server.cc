/*
 * Assembles the MCP server: one session table, dispatcher and origin policy shared by the
 * streamable and legacy transports, with admission in front of one route table. ListenAndServe
 * registers the routes, validates the paths, listens, records the listener under mu_, starts the
 * session reaper and then serves. Shutdown refuses new tool calls, ends the sessions and closes
 * the listener. Because closed_ and http_server_ are read and set under the same lock, a Shutdown
 * that runs before listening completes stops the server from serving.
 */
#include "mcp/server.h"

#include <functional>

#include "base/log.h"
#include "httpserv/http.h"
#include "mcp/admission.h"
#include "mcp/client_cert.h"
#include "mcp/dispatcher.h"
#include "mcp/legacy_sse.h"
#include "mcp/origin.h"
#include "mcp/rpc.h"
#include "mcp/session_table.h"
#include "mcp/streamable.h"

namespace mcp {

namespace {

// Reads no body and needs no session, so the gate below can answer it directly.
void HandleHealth(httpserv::Request&, httpserv::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"status\":\"ok\"}");
}

}  // namespace

// options is moved into options_ before the later initializers read it, so options_ must stay
// declared first. The transports hold references to sessions_, dispatcher_ and origins_, which are
// declared and built before them.
Server::Server(ServerOptions options, std::shared_ptr<Registry> tools)
    : options_(std::move(options)),
      sessions_(std::make_unique<SessionTable>(options_.SessionIdleTimeout(), options_.SessionCap())),
      dispatcher_(std::make_unique<Dispatcher>(
          std::move(tools), options_.server_info,
          CallAuditor(options_.audit, options_.audit_arguments_for, options_.addr))),
      origins_(std::make_unique<OriginPolicy>(options_.allowed_origins)),
      admission_(std::make_unique<Admission>(options_)),
      streamable_(std::make_unique<StreamableTransport>(*sessions_, *dispatcher_, *origins_,
                                                        options_.KeepAlivePeriod())),
      legacy_(std::make_unique<LegacySSETransport>(*sessions_, *dispatcher_, *origins_,
                                                   options_.KeepAlivePeriod(),
                                                   MessagePathFor(options_.LegacyPath()))) {}

// Closes the listener and ends the sessions before the members the handlers use are destroyed.
Server::~Server() { Shutdown(); }

std::string Server::ListenAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listen_addr_;
}

base::Status Server::ListenAndServe() {
  const std::string path = options_.LegacyPath(), stream_path = options_.StreamablePath();
  auto router = std::make_shared<httpserv::Router>();
  router->Handle("GET", std::string(kHealthPath), &HandleHealth);
  // Validation runs before any transport route is added or any socket is opened.
  if (auto st = ValidatePaths(options_); !st.ok()) return st;
  const bool stream_off = WarnIfStreamDisabled(options_);
  using std::placeholders::_1;
  using std::placeholders::_2;
  StreamableTransport* streamable = streamable_.get();
  LegacySSETransport* legacy = legacy_.get();
  // When the streamable transport is disabled, its path gets no routes at all, so requests to it
  // fall through to the router's unmatched answer.
  if (!stream_off) {
    // The bound transport pointers stay valid because this Server owns the transports for as long
    // as it lives.
    router->Handle("POST", stream_path, std::bind(&StreamableTransport::HandlePost, streamable, _1, _2));
    router->Handle("GET", stream_path, std::bind(&StreamableTransport::HandleGet, streamable, _1, _2));
    router->Handle("DELETE", stream_path,
                   std::bind(&StreamableTransport::HandleDelete, streamable, _1, _2));
  }
  router->Handle("GET", path, std::bind(&LegacySSETransport::HandleStream, legacy, _1, _2));
  router->Handle("POST", MessagePathFor(path),
                 std::bind(&LegacySSETransport::HandleMessage, legacy, _1, _2));
  // Legacy messages are accepted both on the message path and on the stream path itself.
  router->Handle("POST", path, std::bind(&LegacySSETransport::HandleMessage, legacy, _1, _2));

  auto handler = admission_->Wrap(
      [router](httpserv::Request& r, httpserv::ResponseWriter& w) { router->Serve(r, w); });
  // What can be refused by its head (Origin, token, client certificate,
  // path, method) is answered at once, before its body is read; so is the
  // health route, which anyone may ask and which reads no body. Nothing of
  // a request without a token outlives its head, and only requests with one
  // reach their handlers.
  auto gate = [admission = admission_.get(), router](httpserv::Request& r,
                                                     httpserv::ResponseWriter& w) {
    // Returning false means the request has already been answered from its head. Returning true
    // lets the server read the body and run the wrapped handler.
    if (!admission->Screen(r, w)) return false;
    // Health and unrouted requests are answered here by the router without their bodies being
    // read.
    if (r.path != kHealthPath && router->Routes(r)) return true;
    admission->AnswerHeaders(r, w);
    router->Serve(r, w);
    return false;
  };
  auto srv = std::make_shared<httpserv::Server>(std::move(handler), std::chrono::seconds(10),
                                                std::move(gate));

  // The loopback rule is checked before the listen, so a refused configuration never opens a
  // socket.
  if (auto st = RequireTLSOffLoopback(options_); !st.ok()) return st;
  if (auto st = srv->Listen(options_.addr); !st.ok()) return st;
  bool closed_already = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checking closed_ under the same lock that stores http_server_ means Shutdown either finds
    // this server and closes it, or has already set closed_ and this path closes it.
    closed_already = closed_;
    if (!closed_already) {
      http_server_ = srv;
      listen_addr_ = srv->Addr();
    }
  }
  if (closed_already) {  // Shutdown ran first: no serving, no listening line
    srv->Close();
    return base::Status();
  }
  const bool tls = !options_.tls_cert_file.empty();
  base::Logf("mcp: listening on %s [%s] (streamable=%s, legacy-sse=%s, protocol=%s)", srv->Addr(),
             tls ? "https" : "http", stream_off ? std::string("DISABLED") : stream_path, path,
             kLatestProtocol);
  // The reaper starts only once listening has been committed.
  sessions_->StartReaper();
  auto client_certs = ClientCertTLSOptions(options_);
  // A bad client-certificate setting is reported here, after the listening line has been logged.
  if (!client_certs.ok()) return client_certs.error();
  if (tls) {
    // Settings start from the client-certificate options when present, otherwise from defaults;
    // the certificate and key files are then set over them.
    httpserv::TLSOptions opts = client_certs->value_or(httpserv::TLSOptions{});
    opts.cert_file = options_.tls_cert_file;
    opts.key_file = options_.tls_key_file;
    return srv->ServeTLS(opts);
  }
  return srv->Serve();
}

base::Status Server::Shutdown() {
  // Tool calls are refused first, so no new call starts while the sessions are being ended.
  dispatcher_->RefuseToolCalls();
  sessions_->Close();
  std::shared_ptr<httpserv::Server> srv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    srv = http_server_;
  }
  // Without a listener there is nothing to close; closed_ is already set, so a later
  // ListenAndServe will not serve.
  if (!srv) return base::Status();
  return srv->Close();
}

void Server::WaitForToolCalls() { dispatcher_->WaitForToolCalls(); }

}  // namespace mcp
