// The process entry of the ZFS agent, shared by the agent binary and its
// test build: reads the command line, answers -version and -help, logs the
// state of the mutation switch and runs the agent framework until a signal
// or a serving error. Returns the process's exit status.
#pragma once

namespace zfsagent {

int RunMain(int argc, char** argv);

// Ends the process with the status after flushing standard output and
// error, without static destructors or exit handlers: after an orderly
// shut-down the server's threads may still be inside requests that use
// them (the TLS library, the ZFS listing state).
[[noreturn]] void ExitProcess(int status);

}  // namespace zfsagent
