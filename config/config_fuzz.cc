// Decodes arbitrary bytes as a configuration file's content: whatever the
// input, the loader answers with a record or an error and never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

namespace {
std::optional<std::string> FixedHostname() { return "fuzz-host"; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::AgentConfig cfg = config::DefaultAgent(FixedHostname);
  cfg.service = "zfs";
  if (config::DecodeJSON(text, &cfg).ok()) {
    cfg.Normalize({}, FixedHostname);
    (void)json::Write(cfg.ToJSON());
  }
  return 0;
}
