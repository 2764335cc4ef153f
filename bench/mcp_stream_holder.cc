// mcp_stream_holder: opens one GET event stream per MCP session and holds them
// open, for the memory figure of bench/mcp_bench.sh.
//
//   mcp_stream_holder URL TOKEN SESSION_IDS_FILE h1|h2
//
// Over h2 every stream waits for and shares one connection (as many as the
// server's concurrent-stream limit needs). Prints "OPEN <n> <failed>" once every
// stream has its 200 head (or has failed), then holds the streams until SIGTERM.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

struct Stream {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  long status = 0;
  bool head = false;
  bool done = false;
};

size_t OnHeader(char* p, size_t, size_t n, void* u) {
  auto* s = static_cast<Stream*>(u);
  std::string line(p, n);
  if (line.rfind("HTTP/", 0) == 0) s->status = std::stol(line.substr(line.find(' ') + 1, 3));
  if (line == "\r\n" || line == "\n") s->head = true;
  return n;
}
size_t Discard(char*, size_t, size_t n, void*) { return n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL TOKEN SESSION_IDS_FILE h1|h2\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  const std::string url = argv[1], auth = std::string("Authorization: Bearer ") + argv[2];
  const bool h2 = std::string(argv[4]) == "h2";
  std::vector<std::string> ids;
  std::ifstream in(argv[3]);
  for (std::string id; in >> id;) ids.push_back(id);

  curl_global_init(CURL_GLOBAL_ALL);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // libcurl stops at 100 streams a connection unless told; the server allows 250.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 250L);
  std::vector<Stream> streams(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    Stream& s = streams[i];
    s.easy = curl_easy_init();
    curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(s.easy, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(s.easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(s.easy, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
    s.headers = curl_slist_append(s.headers, auth.c_str());
    s.headers = curl_slist_append(s.headers, ("Mcp-Session-Id: " + ids[i]).c_str());
    s.headers = curl_slist_append(s.headers, "Accept: text/event-stream");
    curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers);
    curl_multi_add_handle(multi, s.easy);
  }
  bool reported = false;
  while (!stop) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Stream* s = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
      s->done = true;
    }
    if (!reported) {
      size_t open = 0, failed = 0;
      for (const auto& s : streams) {
        if (s.head && s.status == 200 && !s.done) ++open;
        else if (s.done || (s.head && s.status != 200)) ++failed;
      }
      if (open + failed == streams.size()) {
        long conns = 0;
        for (const auto& s : streams) {
          long c = 0;
          curl_easy_getinfo(s.easy, CURLINFO_NUM_CONNECTS, &c);
          conns += c;
        }
        std::printf("OPEN %zu %zu %ld\n", open, failed, conns);
        std::fflush(stdout);
        reported = true;
      }
    }
    curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  for (auto& s : streams) {
    curl_multi_remove_handle(multi, s.easy);
    curl_easy_cleanup(s.easy);
    curl_slist_free_all(s.headers);
  }
  curl_multi_cleanup(multi);
  return 0;
}
