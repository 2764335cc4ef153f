// The process entry of the ZFS agent, shared by the agent binary and its
// test build: reads the command line, answers -version and -help, logs the
// state of the mutation switch and runs the agent framework until a signal
// or a serving error. Returns the process's exit status.
#pragma once

namespace zfsagent {

int RunMain(int argc, char** argv);

}  // namespace zfsagent
