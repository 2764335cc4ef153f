// The agent's command line: -config PATH and -version.
//
// A flag takes one or two leading dashes; a value follows as the next
// argument or after "=". The switch -version is set alone or by
// -version=true and cleared by -version=false; it never takes a separate
// argument. Parsing stops at the first argument that is not a flag, or
// after "--"; a repeated flag keeps its last value. -h and -help ask for the
// usage. Nothing here exits or prints: the entry point does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zfsagent {

struct CommandLine {
  enum class Action {
    kRun,      // start the agent
    kVersion,  // print the version and exit 0
    kHelp,     // usage on standard error, exit 0
    kError,    // Error and the usage on standard error, exit 2
  };
  Action action = Action::kRun;
  std::string config_path;
  std::string error;  // one line, for kError
};

// args: the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text, naming each flag with its help text; ends with a newline.
std::string Usage(std::string_view program);

}  // namespace zfsagent
