/*
 * Turns the server options into the listener's client-certificate settings, and turns each
 * request's verified leaf certificate into a Peer. ClientCertTLSOptions first checks that TLS is
 * configured, then loads the CA bundle through ClientCAPool. PeerFromRequest reads only what the
 * TLS layer has already verified.
 */
#include "mcp/client_cert.h"

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace mcp {

bool RequiresClientCert(const ServerOptions& options) {
  // A value made only of whitespace counts as unset here.
  return !base::TrimSpace(options.client_ca_file).empty();
}

base::Result<std::vector<std::string>> ClientCAPool(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return base::Errorf("mcp: client CA %s: %w", path, data.error());
  auto certs = httpserv::CertificatesFromPEM(*data);
  // A readable file with no PEM block is refused rather than giving an empty pool.
  if (certs.empty()) return base::Errorf("mcp: client CA %s contains no PEM certificates", path);
  return certs;
}

base::Result<std::optional<httpserv::TLSOptions>> ClientCertTLSOptions(const ServerOptions& options) {
  // With no client CA the result is nullopt, not an error, so the caller keeps its ordinary
  // listener settings.
  if (options.client_ca_file.empty()) return std::optional<httpserv::TLSOptions>();
  if (options.tls_cert_file.empty() || options.tls_key_file.empty()) {
    return base::Error(
        "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
        "  Client certificates are presented during a TLS handshake, so requiring\n"
        "  them without serving TLS would silently verify nothing.");
  }
  auto pool = ClientCAPool(options.client_ca_file);
  if (!pool.ok()) return pool.error();
  httpserv::TLSOptions opts;
  opts.client_cas = std::move(pool).value();
  return std::optional<httpserv::TLSOptions>(std::move(opts));
}

std::optional<Peer> PeerFromRequest(const httpserv::Request& r) {
  // Plain HTTP, or TLS without a verified chain, gives no identity. The front of the chain is the
  // leaf, and its SANs are appended DNS names first, then URIs, then e-mails.
  if (!r.tls || r.verified_chain.empty()) return std::nullopt;
  auto info = httpserv::DescribeCertificate(r.verified_chain.front());
  if (!info.ok()) return std::nullopt;
  Peer p;
  p.common_name = info->subject_cn;
  p.serial = info->serial;
  p.fingerprint = info->fingerprint;
  p.issuer = info->issuer_cn;
  for (const auto* group : {&info->dns_names, &info->uris, &info->emails}) {
    p.sans.insert(p.sans.end(), group->begin(), group->end());
  }
  return p;
}

}  // namespace mcp
