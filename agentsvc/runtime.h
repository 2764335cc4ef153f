// The one object every tool handler of a host agent closes over: the
// configuration, the agent identity and the latest resource report, plus the
// small helpers handlers use for their arguments and answers.
//
// Thread-safety: ID, Stamp and Envelope take the read lock for the copy
// only; RefreshResources runs the reporter outside any lock and stores its
// result under the write lock (the last store wins). cfg and own_files are
// read-only after creation. Copies handed out share nothing that anyone
// changes later.
#pragma once

#include <concepts>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/identity.h"
#include "base/error.h"
#include "config/config.h"
#include "domain/domain.h"
#include "json/json.h"

namespace agentsvc {

class Runtime {
 public:
  // The service's resource reporter; it may call ID() on the runtime.
  using Reporter = std::function<agent::ResourceReport(Runtime&)>;

  Runtime(config::AgentConfig cfg, agent::Identity identity, Reporter reporter,
          std::vector<std::string> own_files = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A copy of the identity carrying the latest report.
  agent::Identity ID() const;
  // The identity's host id, host name and agent id.
  domain::HostStamp Stamp() const;
  // Asks the reporter for a new report and stores it; without a reporter an
  // empty report comes back and nothing is stored.
  agent::ResourceReport RefreshResources();
  // The inventory envelope of a listing, timed now.
  agent::InventoryEnvelope Envelope(const std::string& kind, json::Value items, int64_t count) const;
  // Replaces the identity (start-up only: the streamable transport is off).
  void SetIdentity(agent::Identity identity);

  // The loaded configuration with the identity's ids written back.
  const config::AgentConfig cfg;
  const Reporter resource_reporter;
  // Paths of the files the agent keeps for itself (its audit trail and the
  // trail's key file), which no tool may write into.
  const std::vector<std::string> own_files;

 private:
  mutable std::shared_mutex mu_;
  agent::Identity identity_;       // guarded by mu_; Resources follows report_
  agent::ResourceReport report_;   // guarded by mu_
};

// Decodes a tool's raw arguments: empty text or exactly "null" count as {};
// any other value must be an object (or null), whose members read() takes
// with json::ReadField (unknown keys ignored, key names in any letter case,
// absent members leave the target as it was). The reader's error comes back
// unchanged; record names the target in "cannot unmarshal" errors.
base::Status DecodeArgs(std::string_view raw, std::string_view record,
                        const std::function<base::Status(const json::Value& obj)>& read);

// An argument record: a name for errors and a reader of its members.
template <typename T>
concept ArgsRecord = requires(T t, const json::Value& v) {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  { t.ReadJSON(v) } -> std::same_as<base::Status>;
};

template <ArgsRecord T>
base::Status DecodeArgs(std::string_view raw, T& target) {
  return DecodeArgs(raw, T::kRecordName, [&target](const json::Value& v) { return target.ReadJSON(v); });
}

// The "id" argument: a decoding error unchanged, "id required" when empty.
// Nothing is trimmed: a blank id is returned as it is.
base::Result<std::string> RequireID(std::string_view raw);

// A new task with status "accepted", started now.
domain::Task AcceptedTask(const std::string& action, const std::string& note);

}  // namespace agentsvc
