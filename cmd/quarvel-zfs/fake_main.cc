// The agent over the in-memory ZFS shim, for black-box tests only: the host
// it serves is read at start from the JSON file named by
// QUARVEL_ZFS_FAKE_MODEL (absent: a host without pools), e.g.
//   {"pools":[{"name":"tank","size":10,"allocated":4,"free":6,
//              "datasets":[{"name":"tank"},{"name":"tank@s","kind":"snapshot"}]}]}
// and an optional "changeDelayMs" that makes every ZFS change that slow.
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "cmd/quarvel-zfs/entry.h"
#include "hostsys/zfs/shim_fake.h"
#include "json/json.h"

namespace {

namespace fake = zfs::fake;

template <typename T>
void Take(const json::Value& obj, const char* key, T& out) {
  if (obj.contains(key) && !obj[key].is_null()) out = obj[key].get<T>();
}

bool LoadModel(const char* path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    std::fprintf(stderr, "fake model: %s\n", text.error().message().c_str());
    return false;
  }
  auto v = json::Parse(*text);
  if (!v.ok() || !v->is_object()) {
    std::fprintf(stderr, "fake model: %s is not a JSON object\n", path);
    return false;
  }
  fake::Model m;
  Take(*v, "changeDelayMs", m.change_delay_ms);
  for (const auto& p : (*v)["pools"]) {
    fake::Pool pool;
    Take(p, "name", pool.name);
    if (p.contains("state")) {
      pool.state = p["state"].is_null() ? std::nullopt : std::optional(p["state"].get<std::string>());
    }
    Take(p, "size", pool.size);
    Take(p, "allocated", pool.allocated);
    Take(p, "free", pool.free);
    if (p.contains("datasets")) {
      for (const auto& d : p["datasets"]) {
        fake::Dataset ds;
        Take(d, "name", ds.name);
        Take(d, "kind", ds.kind);
        Take(d, "used", ds.used);
        Take(d, "available", ds.available);
        Take(d, "referenced", ds.referenced);
        Take(d, "quota", ds.quota);
        Take(d, "mountpoint", ds.mountpoint);
        Take(d, "compression", ds.compression);
        Take(d, "encryption", ds.encryption);
        Take(d, "origin", ds.origin);
        pool.datasets.push_back(std::move(ds));
      }
    }
    m.pools.push_back(std::move(pool));
  }
  fake::SetModel(std::move(m));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("QUARVEL_ZFS_FAKE_MODEL"); path != nullptr && *path != '\0') {
    if (!LoadModel(path)) return 3;
  }
  zfsagent::ExitProcess(zfsagent::RunMain(argc, argv));
}
