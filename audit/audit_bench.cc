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

void BmRawAppend4KiBWithFsync(benchmark::State& state) {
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
audit::Entry ToolCall(const std::string& digest, size_t why_bytes) {
  audit::Entry e = audit::New("volume.create", {"tool", "volume.create"}, audit::kSuccess);
  e.actor.api_key_id = "quarvel_ops";
  e.actor.service_name = "bearer-token";
  e.actor.source_ip = "127.0.0.1";
  e.where = "127.0.0.1:9744";
  e.after["argsDigest"] = digest;
  e.after["argumentKeys"] = json::FromStrings({"name", "sizeBytes"});
  e.why = std::string(why_bytes, 'w');
  return e;
}

// The "why" length that makes a record's stored line, line feed included,
// exactly 4096 bytes (ids and times have fixed widths).
size_t WhyFor4KiB(const std::string& digest, bool chained) {
  audit::Entry e = ToolCall(digest, 1);
  if (chained) e.prev_entry_hash = std::string(64, '0');
  e.entry_hash = std::string(64, '0');
  return 1 + 4095 - json::Write(e.ToJSON()).size();
}

// Typical records, or records padded to 4 KiB lines so that they land on the
// page boundaries of the raw loop's appends.
void BmSinkWrite(benchmark::State& state) {
  const bool pad = state.range(0) != 0;
  BenchDir dir;
  base::Result<std::unique_ptr<audit::Sink>> s = audit::Open(dir.path() + "/audit.jsonl");
  if (!s.ok()) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  audit::Sink& sink = **s;
  const std::string digest = sink.Digest(R"({"name":"tank/vol1","sizeBytes":1073741824})");
  // The first record of a trail has no "prevEntryHash"; it is written before
  // the clock starts.
  audit::Entry first = ToolCall(digest, pad ? WhyFor4KiB(digest, false) : 0);
  if (base::Status st = sink.Write(first); !st.ok()) {
    state.SkipWithError(st.message().c_str());
    return;
  }
  const size_t why = pad ? WhyFor4KiB(digest, true) : 0;
  for (auto _ : state) {
    audit::Entry e = ToolCall(digest, why);
    if (base::Status st = sink.Write(e); !st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  (void)sink.Close();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BmRawAppend4KiBWithFsync)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BmSinkWrite)->ArgName("pad4KiB")->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
