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
  explicit SignalQueue(size_t room) : room(room) {}

  void Offer(int sig) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (pending.size() >= room) return;
      pending.push_back(sig);
    }
    cv.notify_all();
  }

  // Takes one signal if there is one; the caller holds mu_.
  bool TryTake() {
    if (pending.empty()) return false;
    pending.erase(pending.begin());
    return true;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> pending;  // guarded by mu_
  // The serving worker's one result (the main queue only); guarded by mu_.
  std::optional<base::Status> result;
  const size_t room;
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
      std::lock_guard<std::mutex> lock(q_->mu);
      done_ = true;
    }
    q_->cv.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    int count = 0;
    std::unique_lock<std::mutex> lock(q_->mu);
    while (count < 2) {
      q_->cv.wait(lock, [this] { return done_ || !q_->pending.empty(); });
      if (q_->TryTake()) {
        ++count;
        continue;
      }
      if (done_) return;
    }
    lock.unlock();
    base::Logf("agentsvc: second signal, terminating immediately");
    TerminateSelf();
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
                     std::string_view service_paragraph) {
  std::map<std::string, std::string> info = agent::MCPServerInfo(id);
  info["instructions"] = ServiceInstructions(service_paragraph);
  options.server_info = std::move(info);
}

}  // namespace

void TerminateSelf() {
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

base::Status RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Error("getrlimit: " + base::ErrnoText(errno));
  if (lim.rlim_cur == lim.rlim_max) return base::Status::OK();
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Error("setrlimit: " + base::ErrnoText(errno));
  return base::Status::OK();
}

base::Result<AuditSetting> ResolveAuditTrail(std::string_view configured, std::string_view service) {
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
  auto main_q = std::make_shared<SignalQueue>(1);
  SignalQueue esc_q(2);
  SignalWatcher watcher({main_q.get(), &esc_q});
  Escalation escalation(&esc_q);
  // Every connection costs a descriptor: serve as many as the host allows.
  // Running with the lower limit is no reason not to start.
  if (base::Status st = RaiseOpenFileLimit(); !st.ok()) {
    base::Logf("agentsvc: cannot raise the open-file limit: %v", st);
  }

  auto [cfg, err] = config::LoadAgent(opts.config_path, {opts.service, opts.profile.default_port},
                                      opts.allow_missing_config || opts.config_path.empty());
  if (!err.ok()) return err;

  if (cfg.auth.token.empty() && cfg.auth.token_file.empty()) {
    if (!opts.dev_token.empty()) {
      cfg.auth.token = opts.dev_token;
      base::Logf("agentsvc: using DevToken (not for production)");
    } else if (std::string env = Getenv("QUARVEL_AGENT_TOKEN"); !env.empty()) {
      cfg.auth.token = env;
    } else {
      return base::Error("auth.token / auth.tokenFile / QUARVEL_AGENT_TOKEN required");
    }
  }
  auto validator = auth::NewValidatorFromConfig(cfg.auth.token, cfg.auth.token_file);
  if (!validator.ok()) return validator.error();

  agent::IdentityInput in;
  in.service = opts.service;
  in.version = opts.version;
  in.host_id = cfg.host_id;
  in.hostname = cfg.hostname;
  in.fqdn = cfg.fqdn;
  in.instance_id = cfg.instance_id;
  in.listen = cfg.mcp.listen;
  in.endpoint = cfg.mcp.endpoint;
  in.mcp_path = cfg.mcp.path;
  in.stream_path = cfg.mcp.stream_path;
  in.capabilities = opts.profile.capabilities;
  in.resource_kinds = opts.profile.resource_kinds;
  in.labels = cfg.labels ? &*cfg.labels : nullptr;
  agent::Identity identity = agent::BuildIdentity(in);
  cfg.host_id = identity.host_id;
  cfg.hostname = identity.hostname;
  cfg.instance_id = identity.instance_id;

  // Resolved here so that the tools learn which files are the agent's own; a
  // refusal of the setting is still returned below, in its usual place.
  auto audit = ResolveAuditTrail(cfg.mcp.audit_trail, opts.service);
  std::vector<std::string> own_files;
  if (audit.ok() && !audit->off) {
    // The key file lies beside the trail (audit/sink.h).
    own_files = {audit->path, audit->path + ".key"};
  }

  auto rt = std::make_shared<Runtime>(cfg, identity, opts.resource_reporter, std::move(own_files));
  auto registry = std::make_shared<mcp::Registry>();
  RegisterAgentTools(rt, *registry, opts.service, opts.version);
  if (opts.register_tools) {
    if (base::Status st = opts.register_tools(*rt, *registry); !st.ok()) return st;
  }

  // The server's settings, fixed once the server is built below.
  mcp::ServerOptions options;
  options.addr = cfg.mcp.listen;
  options.path = cfg.mcp.path;
  options.validator = *validator;
  options.identify_agent = opts.identify_agent;
  options.accept_shared_token = opts.accept_shared_token;
  BuildServerInfo(options, identity, opts.profile.instructions);
  if (!cfg.mcp.stream_path.empty()) options.stream_path = cfg.mcp.stream_path;
  if (!options.StreamEnabled()) {
    identity.mcp_stream_path.clear();
    identity.stream_endpoint.clear();
    rt->SetIdentity(identity);
    BuildServerInfo(options, identity, opts.profile.instructions);
  }

  const std::string tls_cert = Getenv("QUARVEL_TLS_CERT"), tls_key = Getenv("QUARVEL_TLS_KEY");
  if (tls_cert.empty() && tls_key.empty()) {
    options.tls_cert_file = cfg.mcp.tls_cert;
    options.tls_key_file = cfg.mcp.tls_key;
  } else if (!tls_cert.empty() && !tls_key.empty()) {
    options.tls_cert_file = tls_cert;
    options.tls_key_file = tls_key;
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
    options.audit_arguments_for = cfg.mcp.audit_arguments_for.value_or(std::vector<std::string>{});
    base::Logf("agentsvc: audit trail %s (full arguments for %v)", audit->path,
               options.audit_arguments_for);
  }

  if (cfg.mcp.allowed_origins) options.allowed_origins = *cfg.mcp.allowed_origins;
  if (cfg.mcp.session_ttl_sec > 0) options.session_ttl = std::chrono::seconds(cfg.mcp.session_ttl_sec);
  if (cfg.mcp.keep_alive_sec > 0) options.keep_alive = std::chrono::seconds(cfg.mcp.keep_alive_sec);
  options.max_sessions = cfg.mcp.max_sessions;

  base::Logf("agentsvc: systemId=%s agentId=%s host=%s service=%s listen=%s endpoint=%s",
             identity.system_id, identity.agent_id, identity.hostname, identity.service,
             identity.listen, identity.endpoint);

  // The serving worker: nobody waits for it after a signal, so it owns a
  // share of the server and of the main queue it reports to.
  auto server = std::make_shared<mcp::Server>(std::move(options), registry);
  std::thread([server, main_q] {
    base::Status st = server->ListenAndServe();
    {
      std::lock_guard<std::mutex> lock(main_q->mu);
      main_q->result = std::move(st);
    }
    main_q->cv.notify_all();
  }).detach();

  // The main wait: the first of a signal and the server's end.
  {
    std::unique_lock<std::mutex> lock(main_q->mu);
    main_q->cv.wait(lock, [&] { return !main_q->pending.empty() || main_q->result.has_value(); });
    if (!main_q->TryTake()) return *main_q->result;
  }
  base::Logf("agentsvc: signal, shutting down agentId=%s", identity.agent_id);
  server->Shutdown();
  // The trail closes on return: first let the tool calls already running
  // finish and write their records (a call that changed ZFS must leave one).
  // A call that never returns is left to the second signal.
  server->WaitForToolCalls();
  return base::Status::OK();
}

}  // namespace agentsvc
