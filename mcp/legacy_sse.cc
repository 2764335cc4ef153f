/*
 * Serves both halves of the legacy SSE transport. HandleStream checks the origin, mints a session,
 * sends the message URL as the first event and hands the connection to RunEventStream.
 * HandleMessage decodes a POSTed JSON-RPC request and dispatches it. It writes the encoded reply
 * as its HTTP response and, when sessionId names a live session, also onto that session's event
 * queue. The session table is the only state the two share, and a session is dropped when its GET
 * handler returns.
 */
#include "mcp/legacy_sse.h"

#include "base/format.h"
#include "mcp/admission.h"
#include "mcp/event_stream.h"

namespace mcp {

LegacySSETransport::LegacySSETransport(SessionTable& sessions, Dispatcher& dispatcher,
                                       const OriginPolicy& origins, Duration keep_alive,
                                       std::string message_path)
    : sessions_(sessions),
      dispatcher_(dispatcher),
      origins_(origins),
      keep_alive_(keep_alive),
      message_path_(std::move(message_path)) {}

void LegacySSETransport::HandleStream(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!origins_.Allows(r)) return HttpError(w, 403, "origin not allowed");
  auto s = sessions_.MintLegacy();
  // A null session means the table refused a new one, so the client is told to retry in five
  // seconds.
  if (!s) {
    w.header().Set("Retry-After", "5");
    return HttpError(w, 503, kCapacityRefusal);
  }
  // The session lives as long as its stream.
  struct Dropper {
    SessionTable& sessions;
    std::string id;
    // Runs on every return after minting, including the early one when the first flush fails, so
    // no path leaves the session in the table.
    ~Dropper() { sessions.Drop(id); }
  } dropper{sessions_, s->id};

  // The endpoint frame follows the stream headers: with message_path_ "/mcp/message" and id "abc"
  // it reads "event: endpoint\ndata: /mcp/message?sessionId=abc\n\n".
  SetStreamHeaders(w);
  // Under the write deadline like every later frame: a client that never
  // takes it (over HTTP/2, one whose window stays shut) ends the stream.
  SSEWrite(w, true, base::Format("event: endpoint\ndata: %s\n\n",
                                 base::Format("%s?sessionId=%s", message_path_, s->id)));
  if (!w.Flush()) return;
  RunEventStream(r, w, *s, sessions_, keep_alive_, nullptr);
}

void LegacySSETransport::HandleMessage(httpserv::Request& r, httpserv::ResponseWriter& w) {
  if (!origins_.Allows(r)) return HttpError(w, 403, "origin not allowed");
  auto body = r.ReadBody(kMaxBody);
  // Read and decode failures are answered as JSON-RPC parse errors with an empty id, since no
  // request id is known yet.
  if (!body.ok()) return WriteRPC(w, ErrorResponse("", -32700, "read body"));
  auto decoded = DecodeRequest(*body);
  if (!decoded.ok()) return WriteRPC(w, ErrorResponse("", -32700, "invalid json"));
  RPCResponse resp = dispatcher_.Dispatch(ContextOf(r), *decoded, kLegacyProtocol);
  auto enc = EncodeResponse(resp);
  if (!enc.ok()) return WriteRPC(w, ErrorResponse(decoded->id, -32603, "response encoding failed"));
  std::string sid = r.Query("sessionId");
  // An absent or unknown sessionId does not fail the POST: the reply still goes back in the HTTP
  // response, and only a live session gets the copy.
  if (!sid.empty()) {
    if (auto s = sessions_.LookupLegacy(sid)) s->events.TryPush(*enc);
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*enc + "\n");
}

}  // namespace mcp
