#include "mcp/streamable.h"

#include <chrono>
#include <string>

#include "base/format.h"
#include "json/json.h"
#include "mcp/admission.h"
#include "mcp/event_stream.h"

namespace mcp {

namespace {

bool IDAbsent(const RPCRequest& r) { return r.id.empty() || r.id == "null"; }

}  // namespace

StreamableTransport::StreamableTransport(SessionTable& sessions, Dispatcher& dispatcher,
                                         const OriginPolicy& origins, Duration keep_alive)
    : sessions_(sessions), dispatcher_(dispatcher), origins_(origins), keep_alive_(keep_alive) {}

void StreamableTransport::HandlePost(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!origins_.Allows(r)) return HttpError(w, 403, "origin not allowed");
  if (!AcceptOK(r)) return HttpError(w, 406, "Accept must allow application/json or text/event-stream");

  auto body = r.ReadBody(kMaxBody + 1);
  if (!body.ok()) return WriteRPC(w, ErrorResponse("", -32700, "read body"));
  if (body->size() > kMaxBody) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(413);
    auto enc = EncodeResponse(
        ErrorResponse("", -32600, base::Format("request body exceeds %d bytes", kMaxBody)));
    w.Write(*enc + "\n");
    return;
  }
  size_t i = body->find_first_not_of(" \t\r\n");
  if (i != std::string::npos && (*body)[i] == '[') {
    return WriteRPC(w, ErrorResponse("", -32600,
                                     "JSON-RPC batching is not supported (removed in MCP revision "
                                     "2025-06-18)"));
  }
  auto decoded = DecodeRequest(*body);
  if (!decoded.ok()) return WriteRPC(w, ErrorResponse("", -32700, "invalid json"));
  const RPCRequest& req = *decoded;
  const bool no_id = IDAbsent(req);
  const bool no_method = req.method.empty();
  if (no_id && no_method) return WriteRPC(w, ErrorResponse("", -32600, "message has neither method nor id"));

  std::shared_ptr<Session> s;
  const bool initialize = req.method == "initialize";
  if (initialize) {
    if (no_id) {
      return WriteRPC(w, ErrorResponse("", -32600,
                                       "initialize requires an id (it is a request, not a "
                                       "notification)"));
    }
    std::string requested;
    if (!req.params.empty()) {
      if (auto members = json::ParseRawMembers(req.params); members.ok()) {
        if (auto raw = json::RawField(*members, "protocolVersion")) {
          if (auto v = json::Parse(*raw); v.ok() && v->is_string()) requested = v->get<std::string>();
        }
      }
    }
    s = sessions_.MintStreamable(NegotiateProtocol(requested));
    if (!s) {
      w.header().Set("Retry-After", "5");
      return HttpError(w, 503, kCapacityRefusal);
    }
  } else {
    std::string id = r.headers.Get("Mcp-Session-Id");
    if (id.empty()) return HttpError(w, 400, "Mcp-Session-Id header required");
    s = sessions_.LookupStreamable(id);
    if (!s) return HttpError(w, 404, "unknown or expired session");
    std::string version = r.headers.Get("MCP-Protocol-Version");
    if (version.empty()) version = std::string(kDefaultHeaderProtocol);
    if (!ProtocolSupported(version)) {
      return HttpError(w, 400, "unsupported MCP-Protocol-Version: " + version);
    }
  }

  if (no_id) {  // notification: run it, drop the answer
    dispatcher_.Dispatch(ContextOf(r), req, s->proto);
    w.WriteHeader(202);
    return;
  }
  if (no_method) {  // a client's response: nothing to run
    w.WriteHeader(202);
    return;
  }
  RPCResponse resp = dispatcher_.Dispatch(ContextOf(r), req, s->proto);
  if (initialize) w.header().Set("Mcp-Session-Id", s->id);
  w.header().Set("MCP-Protocol-Version", s->proto);
  WriteRPC(w, resp);
}

void StreamableTransport::HandleGet(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!origins_.Allows(r)) return HttpError(w, 403, "origin not allowed");
  std::string accept = r.headers.Get("Accept");
  if (!accept.empty() && accept.find("text/event-stream") == std::string::npos &&
      accept.find("*/*") == std::string::npos) {
    return HttpError(w, 406, "Accept must include text/event-stream");
  }
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return HttpError(w, 400, "Mcp-Session-Id header required");
  auto s = sessions_.LookupStreamable(id);
  if (!s) return HttpError(w, 404, "unknown or expired session");
  // Every writer of the platform can flush, so no connection is refused as
  // unable to stream.
  bool expected = false;
  if (!s->streaming.compare_exchange_strong(expected, true)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(keep_alive_).count();
    w.header().Set("Retry-After", std::to_string(secs + 11));
    return HttpError(w, 409, "a stream is already open for this session; retry shortly");
  }
  SetStreamHeaders(w);
  w.WriteHeader(200);
  if (w.Flush()) RunEventStream(r, w, *s, sessions_, keep_alive_, &seq_);
  s->streaming.store(false);
}

void StreamableTransport::HandleDelete(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!origins_.Allows(r)) return HttpError(w, 403, "origin not allowed");
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return HttpError(w, 400, "Mcp-Session-Id header required");
  if (sessions_.DropStreamable(id) != SessionTable::DropResult::kDropped) {
    return HttpError(w, 404, "unknown or expired session");
  }
  w.WriteHeader(204);
}

}  // namespace mcp
