/*
 * Implements the shared runtime that tool handlers read the identity and resource data from, plus
 * argument decoding and task helpers. The stored report is kept apart from the identity and is
 * laid onto each copy that ID hands out. Stamp and Envelope both go through ID, so they see the
 * latest report too. RefreshResources is the only path that stores a report, and DecodeArgs is the
 * base that RequireID builds on.
 */
#include "agentsvc/runtime.h"

#include <mutex>

#include "types/types.h"

namespace agentsvc {

Runtime::Runtime(config::AgentConfig cfg, agent::Identity identity, Reporter reporter,
                 std::vector<std::string> own_files)
    : cfg(std::move(cfg)),
      resource_reporter(std::move(reporter)),
      own_files(std::move(own_files)),
      identity_(std::move(identity)) {}

agent::Identity Runtime::ID() const {
  std::shared_lock lock(mu_);
  agent::Identity copy = identity_;
  // Overwriting resources from report_ keeps the report across SetIdentity, which replaces
  // identity_ whole.
  copy.resources = report_;
  return copy;
}

domain::HostStamp Runtime::Stamp() const {
  const agent::Identity id = ID();
  return domain::HostStamp{id.host_id, id.hostname, id.agent_id};
}

agent::ResourceReport Runtime::RefreshResources() {
  if (!resource_reporter) return agent::ResourceReport{};
  // Outside the lock: the reporter may read the identity, and its listings
  // must not hold up other readers.
  agent::ResourceReport report = resource_reporter(*this);
  std::unique_lock lock(mu_);
  report_ = report;
  identity_.resources = report;
  return report;
}

agent::InventoryEnvelope Runtime::Envelope(const std::string& kind, json::Value items,
                                           int64_t count) const {
  return agent::WrapInventory(ID(), kind, std::move(items), count);
}

void Runtime::SetIdentity(agent::Identity identity) {
  std::unique_lock lock(mu_);
  identity_ = std::move(identity);
}

base::Status DecodeArgs(std::string_view raw, std::string_view record,
                        const std::function<base::Status(const json::Value& obj)>& read) {
  // Only the exact text "null" is rewritten here; " null " parses to JSON null and is let through
  // by the check below.
  if (raw.empty() || raw == "null") raw = "{}";
  auto v = json::Parse(raw);
  if (!v.ok()) return v.error();
  if (auto st = json::ExpectObject(*v, record); !st.ok()) return st;
  if (v->is_null()) return base::Status::OK();  // null into a record changes nothing
  return read(*v);
}

namespace {

struct IdArgs {
  static constexpr std::string_view kRecordName = "agentsvc.idArgs";
  std::string id;
  base::Status ReadJSON(const json::Value& v) { return json::ReadField(v, "id", id); }
};

}  // namespace

base::Result<std::string> RequireID(std::string_view raw) {
  IdArgs args;
  if (auto st = DecodeArgs(raw, args); !st.ok()) return st.error();
  // The check is on emptiness only. An absent id and "" both fail here, while {"id":" "} yields "
  // ".
  if (args.id.empty()) return base::Error("id required");
  return args.id;
}

domain::Task AcceptedTask(const std::string& action, const std::string& note) {
  domain::Task t;
  t.id = types::NewULIDLike();
  t.started_at = types::NowEpochMs();
  t.action = action;
  t.status = "accepted";
  t.note = note;
  return t;
}

}  // namespace agentsvc
