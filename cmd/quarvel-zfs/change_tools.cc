/*
 * Decodes the single id record used by promote and delete, and builds the accepted-task answer
 * that every change tool returns once its ZFS call has finished.
 */
#include "cmd/quarvel-zfs/change_tools.h"

namespace zfsagent {

base::Result<IdArgs> IdArgs::Decode(std::string_view raw) {
  auto id = agentsvc::RequireID(raw);
  if (!id.ok()) return id.error();
  return IdArgs{std::move(*id)};
}

json::Value TaskAnswer(agentsvc::Runtime& rt, const std::string& action, const std::string& note) {
  json::Value v = json::Object();
  v["agent"] = rt.ID().ToJSON();
  v["task"] = agentsvc::AcceptedTask(action, note).ToJSON();
  return v;
}

}  // namespace zfsagent
