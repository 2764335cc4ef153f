// Encode and parse costs of the texts every request carries: a tools/call
// body of about 1 KB and a listing answer of about 100 KB.
#include <string>

#include <benchmark/benchmark.h>

#include "json/json.h"

namespace {

// Builds a JSON-RPC tools/call request whose compact text is at least 1000 bytes. The reason text
// holds "<", ">" and "&", which the writer escapes, and non-ASCII UTF-8 bytes, so the timed encode
// goes through the escaping paths.
std::string ToolsCallBody() {
  json::Value args = json::Object();
  args["pool"] = "tank";
  args["dataset"] = "tank/home/alice/projects/website";
  args["snapshot"] = "autosnap_2024-05-01_00:00:00_daily";
  args["recursive"] = true;
  args["properties"] = json::FromMap(std::map<std::string, std::string>{
      {"compression", "lz4"}, {"atime", "off"}, {"recordsize", "128K"}, {"quota", "none"}});
  args["destination"] = "/var/backups/zfs/tank-home-alice-projects-website.zstream";
  args["reason"] = "Nightly copy requested by the backup agent <ops> & \xe2\x80\x9c" "daily\xe2\x80\x9d";
  args["tags"] = json::FromStrings(std::vector<std::string>{"backup", "nightly", "website", "alice"});
  json::Value params = json::Object();
  params["name"] = "zfs_snapshot_send";
  params["arguments"] = args;
  // A braced list of key/value pairs becomes an object here, giving {"progressToken":12345}.
  params["_meta"] = {{"progressToken", 12345}};
  json::Value req = json::Object();
  req["jsonrpc"] = "2.0";
  req["id"] = 42;
  req["method"] = "tools/call";
  req["params"] = params;
  std::string s = json::Write(req);
  // Each round appends " again" (6 bytes) to the reason and writes the whole request again. It
  // stops at the first text of 1000 bytes or more.
  while (s.size() < 1000) {  // pad to the typical size with a longer reason
    req["params"]["arguments"]["reason"] = req["params"]["arguments"]["reason"].get<std::string>() + " again";
    s = json::Write(req);
  }
  return s;
}

// Adds one dataset record at a time and writes the array after each push. It stops once that text
// reaches 100000 bytes, so the record that crosses the limit is kept, or once there are 10000
// records.
json::Value Listing() {
  json::Value items = json::Array();
  for (int i = 0; items.size() < 10000; ++i) {
    json::Value d = json::Object();
    d["name"] = "tank/home/user" + std::to_string(i) + "/data";
    d["type"] = "filesystem";
    d["used"] = int64_t{1234567890} + i;
    d["available"] = int64_t{987654321098};
    d["referenced"] = 4096 * i;
    // The fraction makes most ratios non-integral floats, for example i=1 gives 1.501, so the
    // writer's shortest round-trip float form is part of the cost.
    d["compressratio"] = 1.5 + i / 1000.0;
    d["mountpoint"] = "/home/user" + std::to_string(i) + "/data";
    d["createdMs"] = int64_t{1714521600000} + i;
    d["readonly"] = (i % 7) == 0;
    items.push_back(std::move(d));
    if (json::Write(items).size() >= 100000) break;
  }
  json::Value env = json::Object();
  env["kind"] = "datasets";
  env["count"] = items.size();
  env["items"] = std::move(items);
  env["truncated"] = false;
  return env;
}

void BM_Encode1K(benchmark::State& state) {
  // The value is the one the reader gives back for the body, so the timed Write encodes exactly
  // what a parsed request holds.
  const json::Value v = *json::Parse(ToolsCallBody());
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(v));
  // The byte count comes from one Write outside the timed loop. This is valid because v never
  // changes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json::Write(v).size()));
}

void BM_Parse1K(benchmark::State& state) {
  const std::string s = ToolsCallBody();
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_RawMembers1K(benchmark::State& state) {
  const std::string s = ToolsCallBody();
  // ParseRawMembers keeps the raw text of each top-level member; here those are jsonrpc, id,
  // method and params.
  for (auto _ : state) benchmark::DoNotOptimize(json::ParseRawMembers(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_Encode100K(benchmark::State& state) {
  const json::Value v = Listing();
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json::Write(v).size()));
}

void BM_Parse100K(benchmark::State& state) {
  // This is the same text that BM_Encode100K produces, so parse and encode throughput compare on
  // equal input.
  const std::string s = json::Write(Listing());
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_Encode1K);
BENCHMARK(BM_Parse1K);
BENCHMARK(BM_RawMembers1K);
BENCHMARK(BM_Encode100K);
BENCHMARK(BM_Parse100K);

}  // namespace

// Supplies main, which runs the five registered benchmarks.
BENCHMARK_MAIN();
