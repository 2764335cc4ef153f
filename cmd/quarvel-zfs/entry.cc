/*
 * Runs the agent process. It parses the command line and answers help, errors and -version
 * directly. It then logs the state of the mutation switch and fills agentsvc::Options with the ZFS
 * service's name, version, profile, tools and reporter before handing control to agentsvc::Main.
 * The exit status is 0 for help, version and a clean run, 2 for a bad command line, and 1 when
 * Main fails.
 */
#include "cmd/quarvel-zfs/entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agentsvc/main.h"
#include "base/log.h"
#include "cmd/quarvel-zfs/cli.h"
#include "cmd/quarvel-zfs/service.h"
#include "cmd/quarvel-zfs/tools.h"
#include "hostsys/zfs/changes.h"

namespace zfsagent {

int RunMain(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "quarvel-zfs";
  // argv[0] is skipped when present; with argc of 0 the vector is empty and the run uses the
  // defaults.
  const CommandLine cl = ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (cl.action) {
    case CommandLine::Action::kHelp:
      std::fputs(Usage(program).c_str(), stderr);
      return 0;
    case CommandLine::Action::kError:
      std::fputs((cl.error + "\n" + Usage(program)).c_str(), stderr);
      return 2;
    case CommandLine::Action::kVersion:
      // Nothing is logged and no environment variable is read before this.
      std::fputs((std::string(kVersion) + "\n").c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case CommandLine::Action::kRun:
      break;
  }

  // Only a report of the switch: the gate reads the variable at every change.
  if (zfs::MutationsAllowed()) {
    base::LogLine(
        "WARNING: ZFS mutations ENABLED (QUARVEL_ZFS_ALLOW_MUTATIONS=1) \u2014 use only in disposable VMs");
  } else {
    base::LogLine("zfs: mutations disabled (read-only tools; enable only in a VM for tests)");
  }
  const char* dev_token = std::getenv("QUARVEL_DEV_TOKEN");

  agentsvc::Options opts;
  opts.service = kServiceName;
  opts.version = kVersion;
  opts.profile = Profile();
  opts.register_tools = RegisterTools;
  opts.config_path = cl.config_path;
  opts.allow_missing_config = true;
  // An unset QUARVEL_DEV_TOKEN becomes an empty dev token.
  opts.dev_token = dev_token != nullptr ? dev_token : "";
  opts.accept_shared_token = false;
  opts.resource_reporter = ReportResources;

  // Main runs the agent until it stops; any failure message is logged as one line and mapped to
  // exit status 1.
  if (base::Status st = agentsvc::Main(opts); !st.ok()) {
    base::LogLine(st.message());
    return 1;
  }
  return 0;
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace zfsagent
