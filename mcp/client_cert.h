// Client certificates: whether the options require one, the listener's TLS
// settings that ask for it, and the identity of the verified peer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserv/http.h"
#include "mcp/context.h"
#include "mcp/options.h"

namespace mcp {

bool RequiresClientCert(const ServerOptions& options);
// The certificates of a CA bundle (DER), or the start-up refusal.
base::Result<std::vector<std::string>> ClientCAPool(const std::string& path);
// TLS settings for the listener: nullopt when no client CA is set; a refusal
// when one is set without TLS or cannot be read.
base::Result<std::optional<httpserv::TLSOptions>> ClientCertTLSOptions(const ServerOptions& options);
// The identity of the verified leaf certificate; nullopt without one.
std::optional<Peer> PeerFromRequest(const httpserv::Request& r);

}  // namespace mcp
