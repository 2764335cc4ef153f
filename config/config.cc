#include "config/config.h"

#include <unistd.h>

#include <vector>

#include "base/file.h"

namespace config {
namespace {

constexpr const char* kFallbackListen = "127.0.0.1:9740";

// Reads each field of a section in turn, stopping at the first error.
class Decoder {
 public:
  explicit Decoder(const json::Value& obj) : obj_(obj) {}
  template <typename T>
  Decoder& Read(std::string_view name, T& out) {
    if (status_.ok()) status_ = json::ReadField(obj_, name, out);
    return *this;
  }
  base::Status status() const { return status_; }

 private:
  const json::Value& obj_;
  base::Status status_;
};

base::Status DecodeMCP(const json::Value& v, MCPConfig* m) {
  return Decoder(v)
      .Read("listen", m->Listen)
      .Read("path", m->Path)
      .Read("tlsCert", m->TLSCert)
      .Read("tlsKey", m->TLSKey)
      .Read("endpoint", m->Endpoint)
      .Read("streamPath", m->StreamPath)
      .Read("allowedOrigins", m->AllowedOrigins)
      .Read("auditTrail", m->AuditTrail)
      .Read("auditArgumentsFor", m->AuditArgumentsFor)
      .Read("sessionTtlSec", m->SessionTTLSec)
      .Read("keepAliveSec", m->KeepAliveSec)
      .Read("maxSessions", m->MaxSessions)
      .status();
}

base::Status DecodeAuth(const json::Value& v, AuthConfig* a) {
  return Decoder(v).Read("tokenFile", a->TokenFile).Read("token", a->Token).status();
}

// A nested section: absent or null leaves it as it is.
template <typename Section>
base::Status DecodeSection(const json::Value& parent, std::string_view name, std::string_view type,
                           Section* out,
                           base::Status (*decode)(const json::Value&, Section*)) {
  const json::Value* v = json::Field(parent, name);
  if (v == nullptr || v->is_null()) return base::Status();
  std::string target = "field ";
  target += name;
  target += " of type ";
  target += type;
  if (base::Status s = json::ExpectObject(*v, target); !s.ok()) return s;
  return decode(*v, out);
}

}  // namespace

std::optional<std::string> SystemHostname() {
  // The longest name the system allows; some systems leave the constant for
  // it undefined on purpose, so ask, with the POSIX bound when it will not say.
  long max = sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = 255;
  std::vector<char> buf(static_cast<size_t>(max) + 1, '\0');
  if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return std::string(buf.data());
}

std::string DefaultListenFor(std::string_view port) {
  if (port.empty()) return kFallbackListen;
  return "127.0.0.1:" + std::string(port);
}

AgentConfig DefaultAgent(const HostnameReader& read_hostname) {
  AgentConfig c;
  c.Hostname = read_hostname().value_or("");
  c.ListenAddr = "127.0.0.1";
  c.HeartbeatIntervalSec = 15;
  c.LogLevel = "info";
  c.MCP.Listen = kFallbackListen;
  c.MCP.Path = "/mcp/sse";
  return c;
}

void AgentConfig::Normalize(std::string_view defaultPort, const HostnameReader& read_hostname) {
  const AgentConfig defaults = DefaultAgent(read_hostname);
  if (Hostname.empty()) Hostname = defaults.Hostname;
  if (ListenAddr.empty()) ListenAddr = "127.0.0.1";
  if (HeartbeatIntervalSec <= 0) HeartbeatIntervalSec = 15;
  if (LogLevel.empty()) LogLevel = "info";
  if (MCP.Path.empty()) MCP.Path = "/mcp/sse";
  if (MCP.Listen.empty()) MCP.Listen = DefaultListenFor(defaultPort);
}

base::Status DecodeJSON(std::string_view text, AgentConfig* cfg) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;
  if (base::Status s = json::ExpectObject(v, "config.AgentConfig"); !s.ok()) return s;
  base::Status s = Decoder(v)
                       .Read("hostId", cfg->HostID)
                       .Read("hostname", cfg->Hostname)
                       .Read("fqdn", cfg->FQDN)
                       .Read("instanceId", cfg->InstanceID)
                       .Read("service", cfg->Service)
                       .Read("controlPlaneUrl", cfg->ControlPlaneURL)
                       .Read("listenAddr", cfg->ListenAddr)
                       .Read("listenPort", cfg->ListenPort)
                       .Read("heartbeatIntervalSec", cfg->HeartbeatIntervalSec)
                       .Read("dataDir", cfg->DataDir)
                       .Read("logLevel", cfg->LogLevel)
                       .Read("labels", cfg->Labels)
                       .status();
  if (!s.ok()) return s;
  s = DecodeSection(v, "mcp", "config.MCPConfig", &cfg->MCP, &DecodeMCP);
  if (!s.ok()) return s;
  return DecodeSection(v, "auth", "config.AuthConfig", &cfg->Auth, &DecodeAuth);
}

base::Status LoadJSON(const std::string& path, AgentConfig* cfg, bool missingOK) {
  if (path.empty()) return base::Status();
  auto content = base::ReadFile(path);
  if (!content.ok()) {
    if (missingOK && content.error().Is(base::kNotExist)) return base::Status();
    return content.error();
  }
  return DecodeJSON(*content, cfg);
}

std::pair<AgentConfig, base::Status> LoadAgent(const std::string& path,
                                               const ServiceDefaults& service, bool missingOK,
                                               const HostnameReader& read_hostname) {
  AgentConfig cfg = DefaultAgent(read_hostname);
  cfg.Service = service.Name;
  cfg.MCP.Listen = DefaultListenFor(service.DefaultPort);
  if (base::Status s = LoadJSON(path, &cfg, missingOK); !s.ok()) return {std::move(cfg), s};
  cfg.Service = service.Name;
  cfg.Normalize(service.DefaultPort, read_hostname);
  if (cfg.MCP.Listen.empty() || cfg.MCP.Listen == kFallbackListen) {
    cfg.MCP.Listen = DefaultListenFor(service.DefaultPort);
  }
  return {std::move(cfg), base::Status()};
}

json::Value MCPConfig::ToJSON() const {
  json::Value v = json::Object();
  v["listen"] = Listen;
  v["path"] = Path;
  if (!TLSCert.empty()) v["tlsCert"] = TLSCert;
  if (!TLSKey.empty()) v["tlsKey"] = TLSKey;
  v["endpoint"] = Endpoint;
  if (!StreamPath.empty()) v["streamPath"] = StreamPath;
  if (AllowedOrigins && !AllowedOrigins->empty()) v["allowedOrigins"] = json::FromStrings(*AllowedOrigins);
  if (!AuditTrail.empty()) v["auditTrail"] = AuditTrail;
  if (AuditArgumentsFor && !AuditArgumentsFor->empty()) {
    v["auditArgumentsFor"] = json::FromStrings(*AuditArgumentsFor);
  }
  if (SessionTTLSec != 0) v["sessionTtlSec"] = SessionTTLSec;
  if (KeepAliveSec != 0) v["keepAliveSec"] = KeepAliveSec;
  if (MaxSessions != 0) v["maxSessions"] = MaxSessions;
  return v;
}

json::Value AuthConfig::ToJSON() const {
  json::Value v = json::Object();
  v["tokenFile"] = TokenFile;
  v["token"] = Token;
  return v;
}

json::Value AgentConfig::ToJSON() const {
  json::Value v = json::Object();
  v["hostId"] = HostID;
  v["hostname"] = Hostname;
  v["fqdn"] = FQDN;
  v["instanceId"] = InstanceID;
  if (!Service.empty()) v["service"] = Service;
  v["controlPlaneUrl"] = ControlPlaneURL;
  v["listenAddr"] = ListenAddr;
  v["listenPort"] = ListenPort;
  v["heartbeatIntervalSec"] = HeartbeatIntervalSec;
  v["dataDir"] = DataDir;
  v["logLevel"] = LogLevel;
  if (Labels && !Labels->empty()) v["labels"] = json::FromMap(*Labels);
  v["mcp"] = MCP.ToJSON();
  v["auth"] = Auth.ToJSON();
  return v;
}

}  // namespace config
