// Decodes one JSON-RPC message body the way both transports do, answers it
// through the method switch of a server with one echoing tool, and checks
// that an answer always encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/server.h"

namespace {

mcp::Server& FuzzServer() {
  static mcp::Server* s = [] {
    auto reg = mcp::NewRegistry();
    reg->Register(mcp::Tool{"echo", "", std::nullopt},
                  [](std::string_view raw) -> base::Result<json::Value> {
                    auto v = json::Parse(raw);
                    if (!v.ok()) return v.error();
                    return *v;
                  });
    return new mcp::Server("127.0.0.1:0", "", nullptr, reg);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = mcp::decodeRequest(body);
  if (!req.ok()) return 0;
  mcp::response resp = FuzzServer().dispatch(mcp::Context{}, *req, "2025-06-18");
  auto enc = mcp::encodeResponse(resp);
  // The echo tool's value went through the encoder already; nothing in an
  // answer can fail to encode.
  if (!enc.ok()) abort();
  if (!json::Parse(*enc).ok()) abort();
  return 0;
}
