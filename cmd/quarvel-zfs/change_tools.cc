#include "cmd/quarvel-zfs/change_tools.h"

namespace zfsagent {

base::Result<idArgs> idArgs::Decode(std::string_view raw) {
  auto id = agentsvc::RequireID(raw);
  if (!id.ok()) return id.error();
  return idArgs{std::move(*id)};
}

json::Value taskAnswer(agentsvc::Runtime& rt, const std::string& action, const std::string& note) {
  json::Value v = json::Object();
  v["agent"] = rt.ID().ToJSON();
  v["task"] = agentsvc::AcceptedTask(action, note).ToJSON();
  return v;
}

}  // namespace zfsagent
