/*
 * Tests ReadFile and ErrnoText against real files in a fresh temporary directory, checking the
 * exact error texts and which failures carry kNotExist; the expected texts rest on the C library's
 * errno descriptions with their initial letter lowered.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace base {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_file_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unlink((dir_ + "/f").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ContentAndErrors) {
  {
    std::ofstream f(dir_ + "/f", std::ios::binary);
    // A NUL and a CR LF in the content check that the read is byte for byte and does not stop at
    // the NUL.
    f << std::string("a\0b\r\n", 5);
  }
  auto got = ReadFile(dir_ + "/f");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string("a\0b\r\n", 5));

  auto missing = ReadFile(dir_ + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none.json: no such file or directory");
  EXPECT_TRUE(missing.error().Is(kNotExist));

  // Opening a directory read-only succeeds, so the failure comes from read and carries the "read"
  // prefix.
  auto isdir = ReadFile(dir_);
  ASSERT_FALSE(isdir.ok());
  EXPECT_EQ(isdir.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(isdir.error().Is(kNotExist));

  // A path through a regular file fails at open with ENOTDIR, which does not carry kNotExist.
  auto notdir = ReadFile(dir_ + "/f/x");
  ASSERT_FALSE(notdir.ok());
  EXPECT_EQ(notdir.error().message(), "open " + dir_ + "/f/x: not a directory");
  EXPECT_FALSE(notdir.error().Is(kNotExist));
}

TEST(ErrnoTextTest, LowerCase) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

// None of these numbers has a description, so each is written as "errno" and the number.
TEST(ErrnoTextTest, NumberWithoutDescriptionKeepsTheNumber) {
  for (int err : {-1, 0x7fff, 1000000}) EXPECT_EQ(ErrnoText(err), "errno " + std::to_string(err));
}

}  // namespace
}  // namespace base
