/*
 * Table tests of CleanPath's lexical rules, and JoinPath cases showing that separators, empty
 * elements and dot elements inside the joined pieces are all cleaned.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/mcp/sse", "/mcp/sse"},
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"/a/...", "/a/..."},
      {"a/b", "/a/b"},  // read as rooted
      {"/a b/{c}", "/a b/{c}"},  // only slashes and dots matter
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath({"/var/log/quarvel", "zfs", "audit.jsonl"}),
            "/var/log/quarvel/zfs/audit.jsonl");
  EXPECT_EQ(JoinPath({"/var/log/quarvel/", "", "audit.jsonl"}), "/var/log/quarvel/audit.jsonl");
  // A ".." inside one piece removes the last element of the piece before it, here quarvel.
  EXPECT_EQ(JoinPath({"/var/log/quarvel", "../x", "./audit.jsonl"}), "/var/log/x/audit.jsonl");
  EXPECT_EQ(JoinPath({"/var", "a/b", ".."}), "/var/a");
  // No elements join to the empty text, which cleans to "/".
  EXPECT_EQ(JoinPath({}), "/");
}

}  // namespace
}  // namespace base
