// The nine tools that act on the host: eight change ZFS, and volume.send
// writes a snapshot's stream into a host file. They share one road, built by
// ChangeHandler: decode the arguments, make one call into
// hostsys/zfs/changes.h (whose mutation gate decides whether anything may
// change), and answer {"agent": identity, "task": a task of status
// "accepted"} once the call has returned, so the work is done when a client
// reads "accepted". Every failure comes back unchanged, a decoding error
// before the ZFS call is made; nothing is logged or retried.
//
// A tool differs from the others only in its argument record (the members it
// reads and what its task's note names) and in its ZFS call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agentsvc/runtime.h"
#include "base/error.h"
#include "json/json.h"
#include "mcp/registry.h"

namespace zfsagent {

// ------------------------------------------------------------ argument records
// Members absent from the arguments stay empty; the ZFS rules refuse them.
// kRecordName is what decoding errors call the record.

struct CreateArgs {
  static constexpr std::string_view kRecordName = "main.volumeCreateArgs";
  std::string name;
  base::Status ReadJSON(const json::Value& v) { return json::ReadField(v, "name", name); }
  std::string Note() const { return name; }
};

struct CloneArgs {
  static constexpr std::string_view kRecordName = "main.volumeCloneArgs";
  std::string origin;
  std::string target;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "origin", origin); !st.ok()) return st;
    return json::ReadField(v, "target", target);
  }
  std::string Note() const { return target; }
};

struct RollbackArgs {
  static constexpr std::string_view kRecordName = "main.volumeRollbackArgs";
  std::string dataset;
  std::string snap;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "dataset", dataset); !st.ok()) return st;
    return json::ReadField(v, "snap", snap);
  }
  std::string Note() const { return dataset; }
};

struct SendArgs {
  static constexpr std::string_view kRecordName = "main.volumeSendArgs";
  std::string snapshot;
  std::string from;
  std::string dest;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "snapshot", snapshot); !st.ok()) return st;
    if (auto st = json::ReadField(v, "from", from); !st.ok()) return st;
    return json::ReadField(v, "dest", dest);
  }
  std::string Note() const { return snapshot; }
};

struct ReceiveArgs {
  static constexpr std::string_view kRecordName = "main.volumeReceiveArgs";
  std::string snapshot;
  std::string src;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "snapshot", snapshot); !st.ok()) return st;
    return json::ReadField(v, "src", src);
  }
  std::string Note() const { return snapshot; }
};

struct SnapshotArgs {
  static constexpr std::string_view kRecordName = "main.snapshotArgs";
  std::string dataset;
  std::string name;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "dataset", dataset); !st.ok()) return st;
    return json::ReadField(v, "name", name);
  }
  std::string Note() const { return dataset + "@" + name; }
};

// The one member "id", read with agentsvc::RequireID: unlike the records
// above, an empty id fails ("id required") before the ZFS call.
struct IdArgs {
  std::string id;
  static base::Result<IdArgs> Decode(std::string_view raw);
  std::string Note() const { return id; }
};

// --------------------------------------------------------------- the handler

// {"agent": identity, "task": a new accepted task of action and note}.
// Built after the ZFS call has returned, so the task's start time is never
// before the change.
json::Value TaskAnswer(agentsvc::Runtime& rt, const std::string& action, const std::string& note);

// An argument record either reads itself with agentsvc::DecodeArgs or
// brings its own Decode.
template <typename Args>
base::Result<Args> DecodeChangeArgs(std::string_view raw) {
  if constexpr (agentsvc::ArgsRecord<Args>) {
    Args args;
    if (auto st = agentsvc::DecodeArgs(raw, args); !st.ok()) return st.error();
    return args;
  } else {
    return Args::Decode(raw);
  }
}

// The ZFS call of one tool; the runtime is there for volume.send, which must
// not write the agent's own files.
template <typename Args>
using ChangeCall = base::Status (*)(agentsvc::Runtime& rt, const Args& args);

// The handler of the change tool named action (the task's action).
template <typename Args>
mcp::ToolHandler ChangeHandler(agentsvc::Runtime& rt, std::string action, ChangeCall<Args> call) {
  return [rt = &rt, action = std::move(action),
          call](std::string_view raw) -> base::Result<json::Value> {
    auto args = DecodeChangeArgs<Args>(raw);
    if (!args.ok()) return args.error();
    if (auto st = call(*rt, *args); !st.ok()) return st.error();
    return TaskAnswer(*rt, action, args->Note());
  };
}

}  // namespace zfsagent
