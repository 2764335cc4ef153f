// zfs_probe: runs one ZFS host-access operation over the real libraries and
// prints its outcome as one JSON line, for trying the shim on a host (or a
// test VM) with real pools. Changes obey QUARVEL_ZFS_ALLOW_MUTATIONS as in
// the agent.
//
//   zfs_probe pools | datasets [root] | snapshots [dataset] | details
//   zfs_probe create NAME | destroy NAME | destroy-snapshot DATASET SNAP
//   zfs_probe snapshot DATASET SNAP | clone ORIGIN TARGET | promote NAME
//   zfs_probe rollback DATASET SNAP | send SNAPSHOT BASE|"" DEST
//   zfs_probe receive SNAPSHOT SRC
//
// Output: {"result": ...} and exit status 0, or {"error": "..."} and 1;
// a usage error exits with 2.

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hostsys/zfs/changes.h"
#include "hostsys/zfs/listing.h"
#include "json/json.h"

namespace {

int Print(const json::Value& v, int status) {
  std::printf("%s\n", json::Write(v).c_str());
  return status;
}

int Fail(const base::Error& e) {
  json::Value v = json::Object();
  v["error"] = e.message();
  return Print(v, 1);
}

int Ok(json::Value result) {
  json::Value v = json::Object();
  v["result"] = std::move(result);
  return Print(v, 0);
}

template <typename T>
json::Value List(const std::vector<T>& items) {
  json::Value a = json::Array();
  for (const T& i : items) a.push_back(i.ToJSON());
  return a;
}

int Done(const base::Status& s) { return s.ok() ? Ok(nullptr) : Fail(s.error()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  using Op = std::function<int()>;
  // Each entry: number of arguments required and the call.
  const std::map<std::string, std::pair<size_t, Op>> ops = {
      {"pools", {0, [] {
         auto r = zfs::ListPools();
         return r.ok() ? Ok(List(*r)) : Fail(r.error());
       }}},
      {"datasets", {0, [&] {
         auto r = zfs::ListDatasets(arg(1));
         return r.ok() ? Ok(List(*r)) : Fail(r.error());
       }}},
      {"snapshots", {0, [&] {
         auto r = zfs::ListSnapshots(arg(1));
         if (!r.ok()) return Fail(r.error());
         return Ok(*r ? List(**r) : json::Value(nullptr));
       }}},
      {"details", {0, [] {
         auto r = zfs::ListDatasetDetails();
         return r.ok() ? Ok(r->ToJSON()) : Fail(r.error());
       }}},
      {"create", {1, [&] { return Done(zfs::CreateDataset(arg(1))); }}},
      {"destroy", {1, [&] { return Done(zfs::DestroyDataset(arg(1))); }}},
      {"destroy-snapshot", {2, [&] { return Done(zfs::DestroySnapshot(arg(1), arg(2))); }}},
      {"snapshot", {2, [&] { return Done(zfs::CreateSnapshot(arg(1), arg(2))); }}},
      {"clone", {2, [&] { return Done(zfs::CloneDataset(arg(1), arg(2))); }}},
      {"promote", {1, [&] { return Done(zfs::PromoteDataset(arg(1))); }}},
      {"rollback", {2, [&] { return Done(zfs::RollbackDataset(arg(1), arg(2))); }}},
      {"send", {3, [&] { return Done(zfs::SendSnapshot(arg(1), arg(2), arg(3))); }}},
      {"receive", {2, [&] { return Done(zfs::ReceiveSnapshot(arg(1), arg(2))); }}},
  };
  auto it = a.empty() ? ops.end() : ops.find(a[0]);
  if (it == ops.end() || a.size() < 1 + it->second.first) {
    std::fprintf(stderr, "usage: zfs_probe OPERATION [ARGS...]; operations:");
    for (const auto& [name, op] : ops) std::fprintf(stderr, " %s/%zu", name.c_str(), op.first);
    std::fprintf(stderr, "\n");
    return 2;
  }
  return it->second.second();
}
