// Decodes one JSON-RPC message body the way both transports do, answers it
// through the method switch with one echoing tool, and checks
// that an answer always encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/dispatcher.h"
#include "mcp/options.h"

namespace {

mcp::Dispatcher& FuzzDispatcher() {
  static mcp::Dispatcher* d = [] {
    auto reg = mcp::NewRegistry();
    reg->Register(mcp::Tool{"echo", "", std::nullopt},
                  [](std::string_view raw) -> base::Result<json::Value> {
                    auto v = json::Parse(raw);
                    if (!v.ok()) return v.error();
                    return *v;
                  });
    return new mcp::Dispatcher(reg, mcp::ServerOptions().server_info,
                               mcp::CallAuditor(nullptr, {}, "127.0.0.1:0"));
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = mcp::DecodeRequest(body);
  if (!req.ok()) return 0;
  mcp::RPCResponse resp = FuzzDispatcher().Dispatch(mcp::Context{}, *req, "2025-06-18");
  auto enc = mcp::EncodeResponse(resp);
  // The echo tool's value went through the encoder already; nothing in an
  // answer can fail to encode.
  if (!enc.ok()) abort();
  if (!json::Parse(*enc).ok()) abort();
  return 0;
}
