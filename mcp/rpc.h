// The JSON-RPC 2.0 messages of MCP: the supported protocol revisions, one
// decoded request, one answer, and their text forms. Nothing here knows a
// session or a tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserv/http.h"
#include "json/json.h"

namespace mcp {

// Supported protocol revisions, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocol = "2025-06-18";
// The revision of a streamable request that names none.
inline constexpr std::string_view kDefaultHeaderProtocol = "2025-03-26";
inline constexpr std::string_view kLegacyProtocol = "2024-11-05";
// The largest message body either transport reads.
inline constexpr size_t kMaxBody = 1048576;

bool ProtocolSupported(std::string_view version);
// The requested revision when supported, else the latest.
std::string NegotiateProtocol(std::string_view requested);

// One decoded JSON-RPC message. id and params stay raw JSON text; an absent
// member is "", a JSON null id is "null".
struct RPCRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
};

struct RPCError {
  int64_t code = 0;
  std::string message;
};

struct RPCResponse {
  std::string id;  // raw; omitted when empty
  std::optional<json::Value> result;
  std::optional<RPCError> error;
};

// Decodes one message body with the classic rules: member names in any letter
// case, unknown members ignored, "method"/"jsonrpc" must be texts (or null).
base::Result<RPCRequest> DecodeRequest(std::string_view body);
// The answer as compact JSON, no trailing newline. Fails only when the result
// holds a value the writer cannot encode.
base::Result<std::string> EncodeResponse(const RPCResponse& response);
RPCResponse ErrorResponse(std::string id, int64_t code, std::string message);
// The text of a raw JSON value that must be a text; null leaves out unchanged.
base::Status ReadText(std::string_view raw, std::string& out);
// Content-Type "application/json", the answer and one "\n"; status left to
// the writer (200). An encoding failure writes nothing.
void WriteRPC(httpserv::ResponseWriter& w, const RPCResponse& response);

}  // namespace mcp
