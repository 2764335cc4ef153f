/*
 * Builds the agent's configuration in layers. DefaultAgent supplies the built-in values. LoadJSON
 * and DecodeJSON then overwrite fields with the keys found in a JSON file, using a chained Decoder
 * that stops at the first error. Normalize refills values left empty, and LoadAgent runs these
 * steps in order for one service and finally swaps the fallback listen address for the service's
 * own port. The ToJSON methods write the records back out, leaving many empty optional members
 * out.
 */
#include "config/config.h"

#include "base/file.h"
#include "base/net.h"

namespace config {
namespace {

constexpr const char* kFallbackListen = "127.0.0.1:9740";

// Reads each field of a section in turn, stopping at the first error.
class Decoder {
 public:
  // Keeps a reference to obj, not a copy, so the decoder must not outlive the parsed value; each
  // caller uses it as a temporary within one expression.
  explicit Decoder(const json::Value& obj) : obj_(obj) {}
  template <typename T>
  Decoder& Read(std::string_view name, T& out) {
    // After the first failure every later Read is skipped. Fields read before it keep their new
    // values and fields after it keep their old ones: with {"hostId":"h1","listenPort":"80"},
    // host_id becomes "h1" and everything after listenPort is left alone.
    if (status_.ok()) status_ = json::ReadField(obj_, name, out);
    return *this;
  }
  base::Status status() const { return status_; }

 private:
  const json::Value& obj_;
  // Starts as a default Status, which this file treats as success.
  base::Status status_;
};

// Reads the section's keys in this order; keys absent from the section leave the matching member
// unchanged, so defaults survive.
base::Status DecodeMCP(const json::Value& v, MCPConfig* m) {
  return Decoder(v)
      .Read("listen", m->listen)
      .Read("path", m->path)
      .Read("tlsCert", m->tls_cert)
      .Read("tlsKey", m->tls_key)
      .Read("endpoint", m->endpoint)
      .Read("streamPath", m->stream_path)
      .Read("allowedOrigins", m->allowed_origins)
      .Read("auditTrail", m->audit_trail)
      .Read("auditArgumentsFor", m->audit_arguments_for)
      .Read("sessionTtlSec", m->session_ttl_sec)
      .Read("keepAliveSec", m->keep_alive_sec)
      .Read("maxSessions", m->max_sessions)
      .status();
}

base::Status DecodeAuth(const json::Value& v, AuthConfig* a) {
  return Decoder(v).Read("tokenFile", a->token_file).Read("token", a->token).status();
}

// A nested section: absent or null leaves it as it is.
template <typename Section>
base::Status DecodeSection(const json::Value& parent, std::string_view name, std::string_view type,
                           Section* out,
                           base::Status (*decode)(const json::Value&, Section*)) {
  // Absent and null are treated alike, so {"mcp":null} keeps every default of the section.
  const json::Value* v = json::Field(parent, name);
  if (v == nullptr || v->is_null()) return base::Status();
  // Names the section in the error text, for example "field mcp of type config.MCPConfig" when
  // "mcp" holds a string.
  std::string target = "field ";
  target += name;
  target += " of type ";
  target += type;
  if (base::Status s = json::ExpectObject(*v, target); !s.ok()) return s;
  return decode(*v, out);
}

}  // namespace

std::optional<std::string> SystemHostname() { return base::Hostname(); }

std::string DefaultListenFor(std::string_view port) {
  if (port.empty()) return kFallbackListen;
  return "127.0.0.1:" + std::string(port);
}

AgentConfig DefaultAgent(const HostnameReader& read_hostname) {
  AgentConfig c;
  // A failed read leaves the host name empty rather than failing the whole configuration.
  c.hostname = read_hostname().value_or("");
  c.listen_addr = "127.0.0.1";
  c.heartbeat_interval_sec = 15;
  c.log_level = "info";
  // The fallback listen address; LoadAgent replaces it with the service's own.
  c.mcp.listen = kFallbackListen;
  c.mcp.path = "/mcp/sse";
  return c;
}

void AgentConfig::Normalize(std::string_view default_port, const HostnameReader& read_hostname) {
  // A whole default record is built only to read the host name afresh, so read_hostname is called
  // once per Normalize.
  const AgentConfig defaults = DefaultAgent(read_hostname);
  if (hostname.empty()) hostname = defaults.hostname;
  if (listen_addr.empty()) listen_addr = "127.0.0.1";
  // Zero and negative values both fall back: -5 becomes 15.
  if (heartbeat_interval_sec <= 0) heartbeat_interval_sec = 15;
  if (log_level.empty()) log_level = "info";
  if (mcp.path.empty()) mcp.path = "/mcp/sse";
  if (mcp.listen.empty()) mcp.listen = DefaultListenFor(default_port);
}

base::Status DecodeJSON(std::string_view text, AgentConfig* cfg) {
  auto parsed = json::Parse(text);
  // Parse errors return before cfg is touched.
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;
  if (base::Status s = json::ExpectObject(v, "config.AgentConfig"); !s.ok()) return s;
  base::Status s = Decoder(v)
                       .Read("hostId", cfg->host_id)
                       .Read("hostname", cfg->hostname)
                       .Read("fqdn", cfg->fqdn)
                       .Read("instanceId", cfg->instance_id)
                       .Read("service", cfg->service)
                       .Read("controlPlaneUrl", cfg->control_plane_url)
                       .Read("listenAddr", cfg->listen_addr)
                       .Read("listenPort", cfg->listen_port)
                       .Read("heartbeatIntervalSec", cfg->heartbeat_interval_sec)
                       .Read("dataDir", cfg->data_dir)
                       .Read("logLevel", cfg->log_level)
                       .Read("labels", cfg->labels)
                       .status();
  // The sections are decoded only after every top-level key has succeeded.
  if (!s.ok()) return s;
  // "mcp" is decoded before "auth", so an error in mcp leaves auth unread.
  s = DecodeSection(v, "mcp", "config.MCPConfig", &cfg->mcp, &DecodeMCP);
  if (!s.ok()) return s;
  return DecodeSection(v, "auth", "config.AuthConfig", &cfg->auth, &DecodeAuth);
}

base::Status LoadJSON(const std::string& path, AgentConfig* cfg, bool missing_ok) {
  // An empty path means there is no file to read and is not an error.
  if (path.empty()) return base::Status();
  auto content = base::ReadFile(path);
  if (!content.ok()) {
    // Only a file that does not exist is forgiven; a directory or a path through a regular file
    // still fails.
    if (missing_ok && content.error().Is(base::kNotExist)) return base::Status();
    return content.error();
  }
  return DecodeJSON(*content, cfg);
}

std::pair<AgentConfig, base::Status> LoadAgent(const std::string& path,
                                               const ServiceDefaults& service, bool missing_ok,
                                               const HostnameReader& read_hostname) {
  // The service name and listen address are set before the file is read, so a failed load still
  // returns them.
  AgentConfig cfg = DefaultAgent(read_hostname);
  cfg.service = service.name;
  cfg.mcp.listen = DefaultListenFor(service.default_port);
  if (base::Status s = LoadJSON(path, &cfg, missing_ok); !s.ok()) return {std::move(cfg), s};
  // Set again after the load so that a "service" key in the file is overridden.
  cfg.service = service.name;
  cfg.Normalize(service.default_port, read_hostname);
  if (cfg.mcp.listen.empty() || cfg.mcp.listen == kFallbackListen) {
    cfg.mcp.listen = DefaultListenFor(service.default_port);
  }
  return {std::move(cfg), base::Status()};
}

// "listen", "path" and "endpoint" are always written; an empty allowedOrigins list is left out
// exactly like an absent one.
json::Value MCPConfig::ToJSON() const {
  json::Value v = json::Object();
  v["listen"] = listen;
  v["path"] = path;
  if (!tls_cert.empty()) v["tlsCert"] = tls_cert;
  if (!tls_key.empty()) v["tlsKey"] = tls_key;
  v["endpoint"] = endpoint;
  if (!stream_path.empty()) v["streamPath"] = stream_path;
  if (allowed_origins && !allowed_origins->empty()) v["allowedOrigins"] = json::FromStrings(*allowed_origins);
  if (!audit_trail.empty()) v["auditTrail"] = audit_trail;
  if (audit_arguments_for && !audit_arguments_for->empty()) {
    v["auditArgumentsFor"] = json::FromStrings(*audit_arguments_for);
  }
  if (session_ttl_sec != 0) v["sessionTtlSec"] = session_ttl_sec;
  if (keep_alive_sec != 0) v["keepAliveSec"] = keep_alive_sec;
  if (max_sessions != 0) v["maxSessions"] = max_sessions;
  return v;
}

json::Value AuthConfig::ToJSON() const {
  json::Value v = json::Object();
  v["tokenFile"] = token_file;
  v["token"] = token;
  return v;
}

// "service" is left out when empty and "labels" when absent or empty; "mcp" and "auth" are always
// written as nested objects.
json::Value AgentConfig::ToJSON() const {
  json::Value v = json::Object();
  v["hostId"] = host_id;
  v["hostname"] = hostname;
  v["fqdn"] = fqdn;
  v["instanceId"] = instance_id;
  if (!service.empty()) v["service"] = service;
  v["controlPlaneUrl"] = control_plane_url;
  v["listenAddr"] = listen_addr;
  v["listenPort"] = listen_port;
  v["heartbeatIntervalSec"] = heartbeat_interval_sec;
  v["dataDir"] = data_dir;
  v["logLevel"] = log_level;
  if (labels && !labels->empty()) v["labels"] = json::FromMap(*labels);
  v["mcp"] = mcp.ToJSON();
  v["auth"] = auth.ToJSON();
  return v;
}

}  // namespace config
