#include "agentsvc/main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/build.h"
#include "agentsvc/tools.h"
#include "audit/sink.h"
#include "auth/auth.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "mcp/server.h"

namespace agentsvc {
namespace {

// A queue of signal numbers with fixed room; an offer to a full queue is
// dropped, so the signal watcher never blocks. Waiters use mu_ and cv_.
struct SignalQueue {
  explicit SignalQueue(size_t room) : room_(room) {}

  void Offer(int sig) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.size() >= room_) return;
      pending_.push_back(sig);
    }
    cv_.notify_all();
  }

  // Takes one signal if there is one; the caller holds mu_.
  bool TryTake() {
    if (pending_.empty()) return false;
    pending_.erase(pending_.begin());
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> pending_;  // guarded by mu_
  // The serving worker's one result (the main queue only); guarded by mu_.
  std::optional<base::Status> result_;
  const size_t room_;
};

// Waits for SIGINT and SIGTERM with sigwaitinfo on a thread of its own and
// offers each one to every subscribed queue. The signals are blocked in the
// calling thread for the watcher's life, so threads started meanwhile inherit
// the block and no thread takes a signal with its default action.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::vector<SignalQueue*> queues) : queues_(std::move(queues)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this] { Run(); });
  }

  ~SignalWatcher() {
    // Wakes the watcher with a signal meant for its thread alone; it stays
    // pending there until taken, so it cannot be missed, and no process-wide
    // signal is consumed for it.
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  void Run() {
    for (;;) {
      siginfo_t info{};
      const int sig = sigwaitinfo(&set_, &info);
      if (sig < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopping_) return;
      for (SignalQueue* q : queues_) q->Offer(sig);
    }
  }

  std::vector<SignalQueue*> queues_;
  sigset_t set_{}, old_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Counts signals; the second one ends the process. Ends quietly when the
// agent's life ends first.
class Escalation {
 public:
  explicit Escalation(SignalQueue* q) : q_(q), thread_([this] { Run(); }) {}

  ~Escalation() {
    {
      std::lock_guard<std::mutex> lock(q_->mu_);
      done_ = true;
    }
    q_->cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    int count = 0;
    std::unique_lock<std::mutex> lock(q_->mu_);
    while (count < 2) {
      q_->cv_.wait(lock, [this] { return done_ || !q_->pending_.empty(); });
      if (q_->TryTake()) {
        ++count;
        continue;
      }
      if (done_) return;
    }
    lock.unlock();
    base::Logf("agentsvc: second signal, terminating immediately");
    terminateSelf();
  }

  SignalQueue* q_;
  bool done_ = false;  // guarded by q_->mu_
  std::thread thread_;
};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void BuildServerInfo(mcp::ServerOptions& options, const agent::Identity& id,
                     std::string_view serviceParagraph) {
  std::map<std::string, std::string> info = agent::MCPServerInfo(id);
  info["instructions"] = serviceInstructions(serviceParagraph);
  options.server_info = std::move(info);
}

}  // namespace

void terminateSelf() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Directed at this thread, whose mask now lets it through, so the signal
  // watcher cannot take it first.
  pthread_kill(pthread_self(), SIGTERM);
  for (;;) pause();
}

base::Status raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Error("getrlimit: " + base::ErrnoText(errno));
  if (lim.rlim_cur == lim.rlim_max) return base::Status::OK();
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Error("setrlimit: " + base::ErrnoText(errno));
  return base::Status::OK();
}

base::Result<AuditSetting> resolveAuditTrail(std::string_view configured, std::string_view service) {
  std::string value(base::TrimSpace(configured));
  if (value.empty()) value = base::JoinPath({"/var/log/quarvel", service, "audit.jsonl"});
  const std::string lower = base::ToLowerASCII(value);
  if (lower == "off" || lower == "none" || lower == "false" || lower == "disabled") {
    return AuditSetting{true, ""};
  }
  if (!base::HasPrefix(value, "/")) {
    return base::Errorf("mcp.auditTrail %q is neither an absolute path nor a way of saying off", value);
  }
  return AuditSetting{false, value};
}

base::Status Main(const Options& opts) {
  // Steps in the order the agent's operators rely on: every refusal below
  // happens before anything listens.
  // The main queue is shared with the serving worker, which may still post
  // its result after Main has returned.
  auto mainQ = std::make_shared<SignalQueue>(1);
  SignalQueue escQ(2);
  SignalWatcher watcher({mainQ.get(), &escQ});
  Escalation escalation(&escQ);
  // Every connection costs a descriptor: serve as many as the host allows.
  // Running with the lower limit is no reason not to start.
  if (base::Status st = raiseOpenFileLimit(); !st.ok()) {
    base::Logf("agentsvc: cannot raise the open-file limit: %v", st);
  }

  auto [cfg, err] = config::LoadAgent(opts.ConfigPath, {opts.Service, opts.Profile.DefaultPort},
                                      opts.AllowMissingConfig || opts.ConfigPath.empty());
  if (!err.ok()) return err;

  if (cfg.Auth.Token.empty() && cfg.Auth.TokenFile.empty()) {
    if (!opts.DevToken.empty()) {
      cfg.Auth.Token = opts.DevToken;
      base::Logf("agentsvc: using DevToken (not for production)");
    } else if (std::string env = Getenv("QUARVEL_AGENT_TOKEN"); !env.empty()) {
      cfg.Auth.Token = env;
    } else {
      return base::Error("auth.token / auth.tokenFile / QUARVEL_AGENT_TOKEN required");
    }
  }
  auto validator = auth::NewValidatorFromConfig(cfg.Auth.Token, cfg.Auth.TokenFile);
  if (!validator.ok()) return validator.error();

  agent::IdentityInput in;
  in.Service = opts.Service;
  in.Version = opts.Version;
  in.HostID = cfg.HostID;
  in.Hostname = cfg.Hostname;
  in.FQDN = cfg.FQDN;
  in.InstanceID = cfg.InstanceID;
  in.Listen = cfg.MCP.Listen;
  in.Endpoint = cfg.MCP.Endpoint;
  in.MCPPath = cfg.MCP.Path;
  in.StreamPath = cfg.MCP.StreamPath;
  in.Capabilities = opts.Profile.Capabilities;
  in.ResourceKinds = opts.Profile.ResourceKinds;
  in.Labels = cfg.Labels ? &*cfg.Labels : nullptr;
  agent::Identity identity = agent::BuildIdentity(in);
  cfg.HostID = identity.HostID;
  cfg.Hostname = identity.Hostname;
  cfg.InstanceID = identity.InstanceID;

  // Resolved here so that the tools learn which files are the agent's own; a
  // refusal of the setting is still returned below, in its usual place.
  auto audit = resolveAuditTrail(cfg.MCP.AuditTrail, opts.Service);
  std::vector<std::string> ownFiles;
  if (audit.ok() && !audit->off) {
    // The key file lies beside the trail (audit/sink.h).
    ownFiles = {audit->path, audit->path + ".key"};
  }

  auto rt = std::make_shared<Runtime>(cfg, identity, opts.ResourceReporter, std::move(ownFiles));
  auto registry = std::make_shared<mcp::Registry>();
  RegisterAgentTools(rt, *registry, opts.Service, opts.Version);
  if (opts.RegisterTools) {
    if (base::Status st = opts.RegisterTools(*rt, *registry); !st.ok()) return st;
  }

  // The server's settings, fixed once the server is built below.
  mcp::ServerOptions options;
  options.addr = cfg.MCP.Listen;
  options.path = cfg.MCP.Path;
  options.validator = *validator;
  options.identify_agent = opts.IdentifyAgent;
  options.accept_shared_token = opts.AcceptSharedToken;
  BuildServerInfo(options, identity, opts.Profile.Instructions);
  if (!cfg.MCP.StreamPath.empty()) options.stream_path = cfg.MCP.StreamPath;
  if (!options.StreamEnabled()) {
    identity.MCPStreamPath.clear();
    identity.StreamEndpoint.clear();
    rt->SetIdentity(identity);
    BuildServerInfo(options, identity, opts.Profile.Instructions);
  }

  const std::string tlsCert = Getenv("QUARVEL_TLS_CERT"), tlsKey = Getenv("QUARVEL_TLS_KEY");
  if (tlsCert.empty() && tlsKey.empty()) {
    options.tls_cert_file = cfg.MCP.TLSCert;
    options.tls_key_file = cfg.MCP.TLSKey;
  } else if (!tlsCert.empty() && !tlsKey.empty()) {
    options.tls_cert_file = tlsCert;
    options.tls_key_file = tlsKey;
  } else {
    return base::Error(
        "QUARVEL_TLS_CERT and QUARVEL_TLS_KEY must be set together; only one was given, and half "
        "a TLS configuration is not TLS");
  }

  if (!audit.ok()) return audit.error();
  // Closed on every way out below, before the signal machinery goes.
  struct SinkCloser {
    std::shared_ptr<audit::Sink> sink;
    ~SinkCloser() {
      if (sink) sink->Close();
    }
  } closer;
  if (audit->off) {
    base::Logf("agentsvc: WARNING auditing is DISABLED by configuration");
  } else {
    auto sink = audit::Open(audit->path);
    if (!sink.ok()) {
      return base::Errorf("audit trail %s: %w (set mcp.auditTrail to \"off\" to run without one)",
                          audit->path, sink.error());
    }
    closer.sink = std::shared_ptr<audit::Sink>(std::move(*sink));
    options.audit = closer.sink;
    options.audit_arguments_for = cfg.MCP.AuditArgumentsFor.value_or(std::vector<std::string>{});
    base::Logf("agentsvc: audit trail %s (full arguments for %v)", audit->path,
               options.audit_arguments_for);
  }

  if (cfg.MCP.AllowedOrigins) options.allowed_origins = *cfg.MCP.AllowedOrigins;
  if (cfg.MCP.SessionTTLSec > 0) options.session_ttl = std::chrono::seconds(cfg.MCP.SessionTTLSec);
  if (cfg.MCP.KeepAliveSec > 0) options.keep_alive = std::chrono::seconds(cfg.MCP.KeepAliveSec);
  options.max_sessions = cfg.MCP.MaxSessions;

  base::Logf("agentsvc: systemId=%s agentId=%s host=%s service=%s listen=%s endpoint=%s",
             identity.SystemID, identity.AgentID, identity.Hostname, identity.Service,
             identity.Listen, identity.Endpoint);

  // The serving worker: nobody waits for it after a signal, so it owns a
  // share of the server and of the main queue it reports to.
  auto server = std::make_shared<mcp::Server>(std::move(options), registry);
  std::thread([server, mainQ] {
    base::Status st = server->ListenAndServe();
    {
      std::lock_guard<std::mutex> lock(mainQ->mu_);
      mainQ->result_ = std::move(st);
    }
    mainQ->cv_.notify_all();
  }).detach();

  // The main wait: the first of a signal and the server's end.
  {
    std::unique_lock<std::mutex> lock(mainQ->mu_);
    mainQ->cv_.wait(lock, [&] { return !mainQ->pending_.empty() || mainQ->result_.has_value(); });
    if (!mainQ->TryTake()) return *mainQ->result_;
  }
  base::Logf("agentsvc: signal, shutting down agentId=%s", identity.AgentID);
  server->Shutdown();
  // The trail closes on return: first let the tool calls already running
  // finish and write their records (a call that changed ZFS must leave one).
  // A call that never returns is left to the second signal.
  server->WaitForToolCalls();
  return base::Status::OK();
}

}  // namespace agentsvc
