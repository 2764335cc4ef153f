// The streamable HTTP transport, the legacy SSE transport and the pieces they
// share (origin and Accept rules, JSON refusals, guarded event-stream writes).
#include <condition_variable>

#include "base/casefold.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "mcp/server.h"

namespace mcp {

namespace {

constexpr std::string_view kCapacityRefusal = "session capacity reached; retry shortly";

// Wakes an event stream's thread when any of the things it waits on moves.
// Shared with the observers so that a late observer never touches a dead
// stack frame.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;  // guarded by mu

  void Poke() {
    {
      std::lock_guard<std::mutex> lock(mu);
      poked = true;
    }
    cv.notify_one();
  }
  void WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, deadline, [this] { return poked; });
    poked = false;
  }
};

void setStreamHeaders(httpserv::ResponseWriter& w) {
  auto& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

bool idAbsent(const request& r) { return r.ID.empty() || r.ID == "null"; }

}  // namespace

const Context& ContextOf(const httpserv::Request& r) {
  static const Context kEmpty;
  const Context* c = std::any_cast<Context>(&r.context);
  return c ? *c : kEmpty;
}

bool Server::originOK(const httpserv::Request& r) const {
  std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  for (const auto& allowed : AllowedOrigins) {
    if (allowed == "*") return true;
    if (base::EqualFold(allowed, origin)) return true;
  }
  // Only a URI that parses names a host here; what a lenient reader would
  // take for the host of a malformed Origin does not count.
  auto parsed = base::URIReferenceHost(origin);
  if (!parsed) return false;
  const std::string host = base::ToLowerASCII(*parsed);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool acceptOK(const httpserv::Request& r) {
  std::string a = r.headers.Get("Accept");
  if (a.empty()) return true;
  return a.find("*/*") != std::string::npos || a.find("application/json") != std::string::npos ||
         a.find("text/event-stream") != std::string::npos;
}

void httpErr(httpserv::ResponseWriter& w, int status, std::string_view msg) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  json::Value v = json::Object();
  v["error"] = std::string(msg);
  w.Write(json::Write(v) + "\n");
}

bool sseWrite(httpserv::ResponseWriter& w, bool controller, std::string_view frame) {
  if (controller) w.SetWriteDeadline(Clock::now() + kWriteDeadline);
  return w.Write(frame);
}

bool ssePing(httpserv::ResponseWriter& w, bool controller) {
  return sseWrite(w, controller, ": ping\n\n");
}

void Server::streamLoop(httpserv::Request& r, httpserv::ResponseWriter& w, session& s,
                        bool numbered) {
  auto waker = std::make_shared<Waker>();
  const uint64_t onDone = s.done->OnRaise([waker] { waker->Poke(); });
  uint64_t onRequest = 0;
  if (r.done) onRequest = r.done->OnRaise([waker] { waker->Poke(); });
  s.events.SetNotify([waker] { waker->Poke(); });

  const Duration period = keepAlive();
  auto nextTick = Clock::now() + period;
  while (!s.done->Raised() && !(r.done && r.done->Raised())) {
    if (auto msg = s.events.TryPop()) {
      std::string frame =
          numbered ? base::Format("id: %d\nevent: message\ndata: %s\n\n", ++seq_, *msg)
                   : base::Format("event: message\ndata: %s\n\n", *msg);
      if (!sseWrite(w, true, frame) || !w.Flush()) break;
      touchSession(s.id);
      continue;
    }
    if (Clock::now() >= nextTick) {
      if (!ssePing(w, true) || !w.Flush()) break;
      touchSession(s.id);
      nextTick = Clock::now() + period;
      continue;
    }
    waker->WaitUntil(nextTick);
  }

  s.events.SetNotify(nullptr);
  s.done->RemoveObserver(onDone);
  if (r.done) r.done->RemoveObserver(onRequest);
}

// ------------------------------------------------------------ streamable HTTP

void Server::handleStreamPost(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  if (!acceptOK(r)) return httpErr(w, 406, "Accept must allow application/json or text/event-stream");

  auto body = r.ReadBody(kMaxBody + 1);
  if (!body.ok()) return writeRPC(w, errorResponse("", -32700, "read body"));
  if (body->size() > kMaxBody) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(413);
    auto enc = encodeResponse(
        errorResponse("", -32600, base::Format("request body exceeds %d bytes", kMaxBody)));
    w.Write(*enc + "\n");
    return;
  }
  size_t i = body->find_first_not_of(" \t\r\n");
  if (i != std::string::npos && (*body)[i] == '[') {
    return writeRPC(w, errorResponse("", -32600,
                                     "JSON-RPC batching is not supported (removed in MCP revision "
                                     "2025-06-18)"));
  }
  auto decoded = decodeRequest(*body);
  if (!decoded.ok()) return writeRPC(w, errorResponse("", -32700, "invalid json"));
  const request& req = *decoded;
  const bool noID = idAbsent(req);
  const bool noMethod = req.Method.empty();
  if (noID && noMethod) return writeRPC(w, errorResponse("", -32600, "message has neither method nor id"));

  std::shared_ptr<session> s;
  const bool initialize = req.Method == "initialize";
  if (initialize) {
    if (noID) {
      return writeRPC(w, errorResponse("", -32600,
                                       "initialize requires an id (it is a request, not a "
                                       "notification)"));
    }
    std::string requested;
    if (!req.Params.empty()) {
      if (auto members = json::ParseRawMembers(req.Params); members.ok()) {
        if (auto raw = json::RawField(*members, "protocolVersion")) {
          if (auto v = json::Parse(*raw); v.ok() && v->is_string()) requested = v->get<std::string>();
        }
      }
    }
    s = newSessionCapped(negotiate(requested));
    if (!s) {
      w.header().Set("Retry-After", "5");
      return httpErr(w, 503, kCapacityRefusal);
    }
  } else {
    std::string id = r.headers.Get("Mcp-Session-Id");
    if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
    s = lookupStreamSession(id);
    if (!s) return httpErr(w, 404, "unknown or expired session");
    std::string version = r.headers.Get("MCP-Protocol-Version");
    if (version.empty()) version = std::string(kDefaultHeaderProtocol);
    if (!protocolSupported(version)) {
      return httpErr(w, 400, "unsupported MCP-Protocol-Version: " + version);
    }
  }

  if (noID) {  // notification: run it, drop the answer
    dispatch(ContextOf(r), req, s->proto);
    w.WriteHeader(202);
    return;
  }
  if (noMethod) {  // a client's response: nothing to run
    w.WriteHeader(202);
    return;
  }
  response resp = dispatch(ContextOf(r), req, s->proto);
  if (initialize) w.header().Set("Mcp-Session-Id", s->id);
  w.header().Set("MCP-Protocol-Version", s->proto);
  writeRPC(w, resp);
}

void Server::handleStreamGet(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  std::string accept = r.headers.Get("Accept");
  if (!accept.empty() && accept.find("text/event-stream") == std::string::npos &&
      accept.find("*/*") == std::string::npos) {
    return httpErr(w, 406, "Accept must include text/event-stream");
  }
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
  auto s = lookupStreamSession(id);
  if (!s) return httpErr(w, 404, "unknown or expired session");
  // Every writer of the platform can flush, so no connection is refused as
  // unable to stream.
  bool expected = false;
  if (!s->streaming.compare_exchange_strong(expected, true)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(keepAlive()).count();
    w.header().Set("Retry-After", std::to_string(secs + 11));
    return httpErr(w, 409, "a stream is already open for this session; retry shortly");
  }
  setStreamHeaders(w);
  w.WriteHeader(200);
  if (w.Flush()) streamLoop(r, w, *s, true);
  s->streaming.store(false);
}

void Server::handleStreamDelete(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
  auto [found, legacy] = dropStreamSession(id);
  if (!found || legacy) return httpErr(w, 404, "unknown or expired session");
  w.WriteHeader(204);
}

// ------------------------------------------------------------ legacy SSE

void Server::handleSSE(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  auto s = newLegacySessionCapped();
  if (!s) {
    w.header().Set("Retry-After", "5");
    return httpErr(w, 503, kCapacityRefusal);
  }
  struct Dropper {
    Server* srv;
    std::string id;
    ~Dropper() { srv->dropSession(id); }
  } dropper{this, s->id};

  setStreamHeaders(w);
  w.Write(base::Format("event: endpoint\ndata: %s\n\n",
                       base::Format("%s?sessionId=%s", messagePath(Path), s->id)));
  if (!w.Flush()) return;
  streamLoop(r, w, *s, false);
}

void Server::handleMessage(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  auto body = r.ReadBody(kMaxBody);
  if (!body.ok()) return writeRPC(w, errorResponse("", -32700, "read body"));
  auto decoded = decodeRequest(*body);
  if (!decoded.ok()) return writeRPC(w, errorResponse("", -32700, "invalid json"));
  response resp = dispatch(ContextOf(r), *decoded, kLegacyProtocol);
  auto enc = encodeResponse(resp);
  if (!enc.ok()) return writeRPC(w, errorResponse(decoded->ID, -32603, "response encoding failed"));
  std::string sid = r.Query("sessionId");
  if (!sid.empty()) {
    if (auto s = lookupLegacySession(sid)) s->events.TryPush(*enc);
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*enc + "\n");
}

void Server::handleHealth(httpserv::Request&, httpserv::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"status\":\"ok\"}");
}

}  // namespace mcp
