// The MCP server: one record holding the settings the agent writes before
// serving and the private state that the transports, the session table,
// admission and the serving frame share under one mutex.
//
// Threads: every HTTP/1.1 connection and every HTTP/2 request runs its
// handler on a thread of its own (the platform's); an open event stream
// occupies its thread until it ends. The session reaper is one more thread.
// mu_ guards the session table, every session's lastSeen, httpSrv_ and
// closed_; it is never held across input or output, a queue operation,
// logging or the raising of a signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gate.h"
#include "base/signal.h"
#include "httpserv/http.h"
#include "json/json.h"
#include "mcp/context.h"
#include "mcp/registry.h"

namespace auth {
class Validator;
}
namespace audit {
class Sink;
}

namespace mcp {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Supported protocol revisions, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocol = "2025-06-18";
inline constexpr std::string_view kDefaultHeaderProtocol = "2025-03-26";
inline constexpr std::string_view kLegacyProtocol = "2024-11-05";
inline constexpr size_t kMaxBody = 1048576;
inline constexpr Duration kWriteDeadline = std::chrono::seconds(10);

bool protocolSupported(std::string_view v);
std::string negotiate(std::string_view requested);

// ------------------------------------------------------------ JSON-RPC

// One decoded JSON-RPC message. ID and Params stay raw JSON text; an absent
// member is "", a JSON null id is "null".
struct request {
  std::string JSONRPC;
  std::string ID;
  std::string Method;
  std::string Params;
};

struct rpcError {
  int64_t Code = 0;
  std::string Message;
};

struct response {
  std::string ID;  // raw; omitted when empty
  std::optional<json::Value> Result;
  std::optional<rpcError> Error;
};

// Decodes one message body with the classic rules: member names in any letter
// case, unknown members ignored, "method"/"jsonrpc" must be texts (or null).
base::Result<request> decodeRequest(std::string_view body);
// The answer as compact JSON, no trailing newline. Fails only when the result
// holds a value the writer cannot encode.
base::Result<std::string> encodeResponse(const response& r);
response errorResponse(std::string id, int64_t code, std::string message);
// Content-Type "application/json", the answer and one "\n"; status left to
// the writer (200). An encoding failure writes nothing.
void writeRPC(httpserv::ResponseWriter& w, const response& r);

// ------------------------------------------------------------ sessions

// A bounded queue of encoded messages. Pushing never blocks: a message that
// finds 32 waiting is dropped. One consumer (the open event stream) may set a
// notifier that is called after every successful push.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 32;
  bool TryPush(std::string msg);
  std::optional<std::string> TryPop();
  size_t Size() const;
  void SetNotify(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  std::deque<std::string> q_;       // guarded by mu_
  std::function<void()> notify_;    // guarded by mu_
};

struct session {
  std::string id;
  std::string proto;
  EventQueue events;
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  Clock::time_point lastSeen;  // guarded by Server::mu_
  std::atomic<bool> streaming{false};
  bool legacy = false;
};

// "sess-" and 32 characters of URL-safe base64 of 24 random bytes.
std::string newSessionID();

// ------------------------------------------------------------ server

class Server {
 public:
  // Settings: written by the creator before ListenAndServe, read-only after.
  std::string Addr;
  std::string Path;
  std::string StreamPath;  // ListenAndServe fills it under mu_ when empty
  std::shared_ptr<auth::Validator> Validator;
  // Token in; agent name and whether the token names an agent out.
  std::function<std::pair<std::string, bool>(std::string_view token)> IdentifyAgent;
  bool AcceptSharedToken = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string ClientCAFile;
  std::shared_ptr<audit::Sink> Audit;
  std::vector<std::string> AuditArgumentsFor;
  std::shared_ptr<Registry> Tools;
  std::map<std::string, std::string> ServerInfo;
  Duration KeepAlive{0};
  Duration SessionTTL{0};
  std::vector<std::string> AllowedOrigins;
  int64_t MaxSessions = 0;

  Server(std::string addr, std::string path, std::shared_ptr<auth::Validator> validator,
         std::shared_ptr<Registry> tools);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool StreamEnabled() const;

  // Validates the paths, applies the loopback rule, listens, starts the
  // reaper and serves until Shutdown.
  base::Status ListenAndServe();
  // Refuses every later tool call, ends the sessions and closes the listener
  // and every connection at once. Tool calls already running go on (their
  // connections are gone) until they return.
  base::Status Shutdown();
  // After Shutdown: blocks until every tool call admitted before it has
  // returned and written its audit record, so that the trail can be closed.
  void WaitForToolCalls();
  // The socket's address once listening ("" before).
  std::string ListenAddr() const;

  // ---- package-internal (the transports, admission and their tests)

  response dispatch(const Context& ctx, const request& req, std::string_view proto);
  // The audit hook of every tools/call that names a tool; does nothing while
  // no trail is set. rawArgs is "" when the call carried no "arguments".
  void auditCall(const Context& ctx, const Peer* peer, std::string_view tool,
                 std::string_view rawArgs, std::string_view result, std::string_view errText);

  Duration sessionTTL() const;
  int64_t maxSessions() const;  // <= 0: no cap
  Duration keepAlive() const;

  std::shared_ptr<session> mintSession(std::string_view proto, bool legacy, int64_t cap);
  std::shared_ptr<session> mintCapped(std::string_view proto, bool legacy, std::string_view what);
  std::shared_ptr<session> newSessionCapped(std::string_view proto);
  std::shared_ptr<session> newLegacySessionCapped();
  std::shared_ptr<session> lookupStreamSession(std::string_view id);
  std::shared_ptr<session> lookupLegacySession(std::string_view id);
  void touchSession(std::string_view id);
  bool dropSession(std::string_view id);
  std::pair<bool, bool> dropStreamSession(std::string_view id);  // (found, legacy)
  int reapSessions(Clock::time_point now);
  void startReaper();
  size_t sessionCount() const;
  // Sets a session's last activity (tests age sessions with it).
  void setLastSeenForTest(std::string_view id, Clock::time_point t);

  bool originOK(const httpserv::Request& r) const;
  void handleStreamPost(httpserv::Request& r, httpserv::ResponseWriter& w);
  void handleStreamGet(httpserv::Request& r, httpserv::ResponseWriter& w);
  void handleStreamDelete(httpserv::Request& r, httpserv::ResponseWriter& w);
  void handleSSE(httpserv::Request& r, httpserv::ResponseWriter& w);
  void handleMessage(httpserv::Request& r, httpserv::ResponseWriter& w);
  void handleHealth(httpserv::Request& r, httpserv::ResponseWriter& w);

  httpserv::Handler authMiddleware(httpserv::Handler next);
  std::pair<std::string, bool> admit(std::string_view token) const;
  std::pair<std::string, bool> admitIdentified(std::string_view token) const;

  bool requireClientCert() const;
  // TLS settings for the listener: nullopt when no client CA is set.
  base::Result<std::optional<httpserv::TLSOptions>> tlsConfig() const;

  base::Status validateStreamPath() const;
  bool warnIfStreamDisabled() const;
  base::Status requireTLSOffLoopback() const;

 private:
  // Runs an event-stream loop: frames from the queue, keep-alives on the
  // ticker, until the session ends, the request ends or a write fails.
  void streamLoop(httpserv::Request& r, httpserv::ResponseWriter& w, session& s, bool numbered);
  std::string effectiveStreamPath() const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<session>, std::less<>> sessions_;  // guarded by mu_
  std::shared_ptr<httpserv::Server> httpSrv_;                              // guarded by mu_
  std::shared_ptr<base::Signal> stopReap_;                                 // guarded by mu_
  bool closed_ = false;                                                    // guarded by mu_
  std::string listenAddr_;                                                 // guarded by mu_
  std::once_flag reapOnce_;
  // Every tools/call that names a tool passes it, from before the tool is
  // looked up until its audit record is written; Shutdown closes it.
  base::Gate toolCalls_;
  std::atomic<uint64_t> seq_{0};
  std::thread reaper_;
  std::mutex reaperMu_;  // guards reaper_ (started once, joined at destruction)
};

std::unique_ptr<Server> NewServer(std::string addr, std::string path,
                                  std::shared_ptr<auth::Validator> validator,
                                  std::shared_ptr<Registry> tools);

std::string streamPath(std::string_view legacyPath);
std::string messagePath(std::string_view legacyPath);

bool acceptOK(const httpserv::Request& r);
void httpErr(httpserv::ResponseWriter& w, int status, std::string_view msg);
bool sseWrite(httpserv::ResponseWriter& w, bool controller, std::string_view frame);
bool ssePing(httpserv::ResponseWriter& w, bool controller);

base::Status validateMuxPath(std::string_view setting, std::string_view path);

std::string BearerFromAuthorization(std::string_view header);
Caller callerFromRequest(const httpserv::Request& r);
std::optional<Peer> peerFromRequest(const httpserv::Request& r);
// The certificates of a CA bundle (DER), or the start-up refusal.
base::Result<std::vector<std::string>> clientCAPool(const std::string& path);

// The admission context of a request (an empty one when admission put none).
const Context& ContextOf(const httpserv::Request& r);

}  // namespace mcp
