// mcp_bench_server: the MCP server with one trivial tool, for bench/mcp_bench.sh.
//
//   mcp_bench_server HTTP_ADDR HTTPS_ADDR CERT KEY
//
// Serves the streamable and legacy transports on HTTP_ADDR (HTTP/1.1) and on
// HTTPS_ADDR (HTTP/1.1 and HTTP/2), both in this one process, with the bearer
// token from $MCP_BEARER (default "x") and the tool "agent.ping" answering
// {"ok":true}. Prints "LISTENING <http port> <https port>" once both listen,
// and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "json/json.h"
#include "mcp/server.h"

namespace {

std::unique_ptr<mcp::Server> Make(const std::string& addr, std::shared_ptr<auth::Validator> v,
                                  std::shared_ptr<mcp::Registry> reg, std::string cert = "",
                                  std::string key = "") {
  mcp::ServerOptions o;
  o.addr = addr;
  o.validator = std::move(v);
  o.tls_cert_file = std::move(cert);
  o.tls_key_file = std::move(key);
  // Room for the open-stream measurement (256 sessions) and the load's own.
  o.max_sessions = 4096;
  return std::make_unique<mcp::Server>(std::move(o), std::move(reg));
}

std::string Port(const mcp::Server& s) {
  std::string a = s.ListenAddr();
  return a.substr(a.rfind(':') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HTTP_ADDR HTTPS_ADDR CERT KEY\n", argv[0]);
    return 2;
  }
  const char* token = std::getenv("MCP_BEARER");
  auto v = auth::NewValidatorFromString(token != nullptr && *token != '\0' ? token : "x");
  if (!v.ok()) {
    std::fprintf(stderr, "token: %s\n", v.error().message().c_str());
    return 1;
  }
  auto reg = mcp::NewRegistry();
  json::Value ok = json::Object();
  ok["ok"] = true;
  reg->Register(mcp::Tool{"agent.ping", "Answers {\"ok\":true}.", std::nullopt},
                [ok](std::string_view) -> base::Result<json::Value> { return ok; });

  auto plain = Make(argv[1], *v, reg);
  auto tls = Make(argv[2], *v, reg, argv[3], argv[4]);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the serving threads inherit the mask

  base::Status plain_result, tls_result;
  std::thread a([&] { plain_result = plain->ListenAndServe(); });
  std::thread b([&] { tls_result = tls->ListenAndServe(); });
  for (int i = 0; i < 500 && (plain->ListenAddr().empty() || tls->ListenAddr().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (plain->ListenAddr().empty() || tls->ListenAddr().empty()) {
    std::fprintf(stderr, "listen failed\n");
    std::_Exit(1);
  }
  std::printf("LISTENING %s %s\n", Port(*plain).c_str(), Port(*tls).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  plain->Shutdown();
  tls->Shutdown();
  a.join();
  b.join();
  return 0;
}
