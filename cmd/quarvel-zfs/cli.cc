/*
 * Parses the agent's flags by hand into a CommandLine. Each argument loses one or two dashes, is
 * split at its first "=", and is matched against config, version or help. Any other name, or a
 * malformed flag, yields kError with a one-line message. Nothing is printed here; Usage supplies
 * the text that the entry point writes.
 */
#include "cmd/quarvel-zfs/cli.h"

#include <optional>

#include "base/format.h"

namespace zfsagent {

namespace {

// The words a switch value may take, as the usual boolean flag parsers
// accept them.
std::optional<bool> ParseBool(std::string_view v) {
  // Only these six spellings count as true and the six below as false; any other word, the empty
  // string included, gives nullopt.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

CommandLine Fail(std::string message) {
  CommandLine c;
  c.action = CommandLine::Action::kError;
  c.error = std::move(message);
  return c;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  std::string config;
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "" and "-" are not flags
    if (arg == "--") break;
    std::string_view body(arg);
    // Only one or two dashes are removed, so in "---config" a third dash stays in body and fails
    // the syntax check below.
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(base::Format("bad flag syntax: %s", arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "config") {
      if (!value) {
        // Without "=", the next argument is taken whole even if it starts with a dash, so "-config
        // -version" sets the path to "-version".
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -config");
        value = args[++i];
      }
      config = std::string(*value);
    } else if (name == "version") {
      // A bare -version sets the switch, while "-version=" has a present but empty value, which
      // ParseBool rejects.
      if (!value) {
        version = true;
      } else if (auto b = ParseBool(*value)) {
        version = *b;
      } else {
        return Fail(base::Format("invalid boolean value %q for -version: parse error", *value));
      }
    } else if (name == "h" || name == "help") {
      CommandLine c;
      c.action = CommandLine::Action::kHelp;
      return c;
    } else {
      return Fail(base::Format("flag provided but not defined: -%s", name));
    }
  }
  CommandLine c;
  c.action = version ? CommandLine::Action::kVersion : CommandLine::Action::kRun;
  c.config_path = std::move(config);
  return c;
}

std::string Usage(std::string_view program) {
  return base::Format(
      "Usage of %s:\n"
      "  -config string\n"
      "    \tpath to JSON config\n"
      "  -version\n"
      "    \tprint the version and exit\n",
      program);
}

}  // namespace zfsagent
