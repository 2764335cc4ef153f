// A tiny server on the HTTP platform for load tests: GET /healthz answers
// {"status":"ok"}, POST /mcp reads the body and answers a fixed tools/call
// result (the same bytes the nginx anchor answers).
//
//   http_bench_server PLAIN_ADDR [TLS_ADDR CERT KEY]
//
// Prints "LISTENING http=HOST:PORT [https=HOST:PORT]" once both are open and
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "httpserv/http.h"

namespace {

constexpr std::string_view kHealth = R"({"status":"ok"})";
constexpr std::string_view kCallResult =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})"
    "\n";

httpserv::Handler App() {
  auto router = std::make_shared<httpserv::Router>();
  router->Handle("GET", "/healthz", [](httpserv::Request&, httpserv::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    w.Write(kHealth);
  });
  router->Handle("POST", "/mcp", [](httpserv::Request& r, httpserv::ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    if (!body.ok()) {
      httpserv::Error(w, "bad body", 400);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(kCallResult);
  });
  return [router](httpserv::Request& r, httpserv::ResponseWriter& w) { router->Serve(r, w); };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: %s PLAIN_ADDR [TLS_ADDR CERT KEY]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread
  std::signal(SIGPIPE, SIG_IGN);

  httpserv::Server plain(App());
  if (auto st = plain.Listen(argv[1]); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::unique_ptr<httpserv::Server> tls;
  std::string line = "LISTENING http=" + plain.Addr();
  if (argc == 5) {
    tls = std::make_unique<httpserv::Server>(App());
    if (auto st = tls->Listen(argv[2]); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.message().c_str());
      return 1;
    }
    line += " https=" + tls->Addr();
  }
  std::thread t1([&] { plain.Serve(); });
  std::thread t2;
  if (tls) {
    httpserv::TLSOptions o;
    o.cert_file = argv[3];
    o.key_file = argv[4];
    t2 = std::thread([&, o] {
      auto st = tls->ServeTLS(o);
      if (st.message() != "http: Server closed") std::fprintf(stderr, "%s\n", st.message().c_str());
    });
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  plain.Close();
  if (tls) tls->Close();
  t1.join();
  if (t2.joinable()) t2.join();
  return 0;
}
