// Records per second through Sink::Write beside the raw rate of 4 KiB appends
// each followed by fsync, on the same file system in one run. Every record
// costs one flush, so the raw loop is the ceiling.
//
//   cmake --build build --target audit_bench
//   QV_AUDIT_BENCH_DIR=/var/tmp ./build/audit/audit_bench --benchmark_min_time=3
//
// QV_AUDIT_BENCH_DIR names the directory whose file system is measured
// (default /var/tmp); the files are made in a new directory under it and
// removed afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "audit/sink.h"
#include "json/json.h"

namespace {

class BenchDir {
 public:
  BenchDir() {
    const char* env = std::getenv("QV_AUDIT_BENCH_DIR");
    std::string tmpl = std::string(env && *env ? env : "/var/tmp") + "/audit-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_RawAppend4KiBWithFsync(benchmark::State& state) {
  BenchDir dir;
  const std::string file = dir.path() + "/raw";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::string block(4096, 'a');
  block.back() = '\n';
  for (auto _ : state) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

// A record as a tool call leaves it: actor, place and an argument summary.
// With pad > 0, "why" is filled so that the stored line is about 4 KiB.
void BM_SinkWrite(benchmark::State& state) {
  const bool pad = state.range(0) != 0;
  BenchDir dir;
  base::Result<std::unique_ptr<audit::Sink>> s = audit::Open(dir.path() + "/audit.jsonl");
  if (!s.ok()) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  audit::Sink& sink = **s;
  const std::string digest = sink.Digest(R"({"name":"tank/vol1","sizeBytes":1073741824})");
  for (auto _ : state) {
    audit::Entry e = audit::New("volume.create", {"tool", "volume.create"}, audit::kSuccess);
    e.Actor.APIKeyID = "quarvel_ops";
    e.Actor.ServiceName = "bearer-token";
    e.Actor.SourceIP = "127.0.0.1";
    e.Where = "127.0.0.1:9744";
    e.After["argsDigest"] = digest;
    e.After["argumentKeys"] = json::FromStrings({"name", "sizeBytes"});
    if (pad) e.Why = std::string(3500, 'w');
    if (base::Status st = sink.Write(e); !st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  (void)sink.Close();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawAppend4KiBWithFsync)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SinkWrite)->ArgName("pad4KiB")->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
