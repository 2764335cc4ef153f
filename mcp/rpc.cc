/*
 * Decodes and encodes JSON-RPC messages and negotiates the protocol revision by membership in
 * kProtocolVersions. Decoding keeps id and params as raw JSON text and reads only method and
 * jsonrpc as strings. Encoding assembles the answer text by hand in a fixed member order: jsonrpc,
 * id, result, error.
 */
#include "mcp/rpc.h"

namespace mcp {

base::Status ReadText(std::string_view raw, std::string& out) {
  auto v = json::Parse(raw);
  if (!v.ok()) return v.error();
  // A JSON null leaves out untouched, so {"method":null} decodes with an empty method.
  if (v->is_null()) return base::Status();
  if (!v->is_string()) return base::Error("not a string");
  out = v->get<std::string>();
  return base::Status();
}

bool ProtocolSupported(std::string_view version) {
  for (auto p : kProtocolVersions) {
    if (p == version) return true;
  }
  return false;
}

std::string NegotiateProtocol(std::string_view requested) {
  // An unlisted revision yields kLatestProtocol; a listed one is echoed back.
  return std::string(ProtocolSupported(requested) ? requested : kLatestProtocol);
}

base::Result<RPCRequest> DecodeRequest(std::string_view body) {
  auto members = json::ParseRawMembers(body);
  if (!members.ok()) return members.error();
  RPCRequest req;
  if (auto raw = json::RawField(*members, "jsonrpc")) {
    if (auto st = ReadText(*raw, req.jsonrpc); !st.ok()) return st.error();
  }
  if (auto raw = json::RawField(*members, "method")) {
    if (auto st = ReadText(*raw, req.method); !st.ok()) return st.error();
  }
  // The id stays raw: a number 1 becomes "1", a string becomes "\"x\"" with its quotes, and null
  // becomes "null".
  if (auto raw = json::RawField(*members, "id")) req.id = std::string(*raw);
  if (auto raw = json::RawField(*members, "params")) req.params = std::string(*raw);
  return req;
}

base::Result<std::string> EncodeResponse(const RPCResponse& response) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  // An empty id means the member is absent, so no "id" is written.
  if (!response.id.empty()) {
    out += ",\"id\":";
    out += json::CompactRaw(response.id);
  }
  if (response.result) {
    auto enc = json::Encode(*response.result);
    if (!enc.ok()) return enc.error();
    out += ",\"result\":";
    out += *enc;
  }
  // When both result and error are set, both are written, result first.
  if (response.error) {
    json::Value e = json::Object();
    e["code"] = response.error->code;
    e["message"] = response.error->message;
    out += ",\"error\":";
    out += json::Write(e);
  }
  out += "}";
  return out;
}

RPCResponse ErrorResponse(std::string id, int64_t code, std::string message) {
  RPCResponse r;
  r.id = std::move(id);
  r.error = RPCError{code, std::move(message)};
  return r;
}

void WriteRPC(httpserv::ResponseWriter& w, const RPCResponse& response) {
  w.header().Set("Content-Type", "application/json");
  auto enc = EncodeResponse(response);
  // On an encoding failure the header has been set but no body is written.
  if (!enc.ok()) return;
  *enc += "\n";
  w.Write(*enc);
}

}  // namespace mcp
