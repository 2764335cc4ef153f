/*
 * Table-tests ParseCommandLine. Each case gives the argument list, the expected action and,
 * depending on the action, the expected config path or a fragment of the error line. A second test
 * checks that Usage names each flag with its help text and ends with a newline.
 */
#include "cmd/quarvel-zfs/cli.h"

#include <gtest/gtest.h>

namespace zfsagent {
namespace {

using Action = CommandLine::Action;

struct Case {
  std::vector<std::string> args;
  Action action;
  std::string config;
  std::string error;  // a part of the error line, for kError
};

TEST(CommandLineTest, Table) {
  // The cases cover both dash counts, both value forms, repeated flags keeping the last value, the
  // switch's boolean spellings, the stops at a non-flag, at "-" and after "--", and each kind of
  // error message.
  const Case cases[] = {
      {{}, Action::kRun, "", ""},
      {{"-config", "/etc/a.json"}, Action::kRun, "/etc/a.json", ""},
      {{"--config", "/etc/a.json"}, Action::kRun, "/etc/a.json", ""},
      {{"-config=/etc/a.json"}, Action::kRun, "/etc/a.json", ""},
      {{"--config=/etc/a.json"}, Action::kRun, "/etc/a.json", ""},
      {{"-config=a=b"}, Action::kRun, "a=b", ""},
      {{"-config="}, Action::kRun, "", ""},
      {{"-config", "a", "-config", "b"}, Action::kRun, "b", ""},
      // A value that looks like a flag is still the value.
      {{"-config", "-version"}, Action::kRun, "-version", ""},
      {{"-version"}, Action::kVersion, "", ""},
      {{"--version"}, Action::kVersion, "", ""},
      {{"-version=true"}, Action::kVersion, "", ""},
      {{"-version=1"}, Action::kVersion, "", ""},
      {{"-version=false"}, Action::kRun, "", ""},
      {{"-version", "-version=false"}, Action::kRun, "", ""},
      {{"-version", "-config", "/x"}, Action::kVersion, "/x", ""},
      {{"-config", "/x", "-version"}, Action::kVersion, "/x", ""},
      // The switch takes no separate value: "false" ends the flags.
      {{"-version", "false"}, Action::kVersion, "", ""},
      // Parsing stops at the first non-flag and after "--".
      {{"serve", "-bogus"}, Action::kRun, "", ""},
      {{"-config", "a", "--", "-bogus"}, Action::kRun, "a", ""},
      {{"-", "-bogus"}, Action::kRun, "", ""},
      {{"-h"}, Action::kHelp, "", ""},
      {{"-help"}, Action::kHelp, "", ""},
      {{"--help"}, Action::kHelp, "", ""},
      {{"-config", "a", "-h"}, Action::kHelp, "", ""},
      {{"-bogus"}, Action::kError, "", "-bogus"},
      {{"-version", "-bogus"}, Action::kError, "", "-bogus"},
      {{"-config"}, Action::kError, "", "-config"},
      {{"-version=maybe"}, Action::kError, "", "maybe"},
      {{"-version="}, Action::kError, "", "-version"},
      {{"---config", "a"}, Action::kError, "", "---config"},
      {{"-=x"}, Action::kError, "", "-=x"},
      {{"-Config", "a"}, Action::kError, "", "-Config"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The label joins the arguments in brackets, e.g. [-config][a], so a failing expectation names
    // the case it came from.
    for (const auto& a : c.args) label += "[" + a + "]";
    const CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.action, c.action) << label;
    // For errors only a substring is checked, and the message must be a single line because the
    // entry point appends a newline and the usage after it.
    if (c.action == Action::kError) {
      EXPECT_NE(got.error.find(c.error), std::string::npos) << label << ": " << got.error;
      EXPECT_EQ(got.error.find('\n'), std::string::npos) << label;
    } else if (c.action != Action::kHelp) {
      EXPECT_EQ(got.config_path, c.config) << label;
    }
  }
}

TEST(CommandLineTest, UsageNamesEachFlagWithItsHelp) {
  const std::string u = Usage("quarvel-zfs");
  EXPECT_NE(u.find("-config"), std::string::npos);
  EXPECT_NE(u.find("path to JSON config"), std::string::npos);
  EXPECT_NE(u.find("-version"), std::string::npos);
  EXPECT_NE(u.find("print the version and exit"), std::string::npos);
  // The last character must be a newline, so the usage printed after an error line ends its own
  // line cleanly; back() also requires a non-empty text.
  EXPECT_EQ(u.back(), '\n');
}

}  // namespace
}  // namespace zfsagent
