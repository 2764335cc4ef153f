/*
 * Table-driven tests for the token validator and the token identity helpers. TokenFileTest makes a
 * fresh directory under /tmp for each test, writes a single token file into it and removes both in
 * TearDown. The other tests build validators from in-memory text. Together they cover trimming of
 * ASCII and multi-byte white space, which source wins between file and text, exact error messages,
 * checks from many threads, and parsing of structured ids and fingerprints.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace auth {
namespace {

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/auth_testXXXXXX";
    // An ASSERT failing in SetUp stops the test before its body runs.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The directory holds only the one token file, so unlinking it lets rmdir succeed.
    unlink(Path().c_str());
    rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/token"; }
  void Write(const std::string& content) {
    // trunc lets each case fully replace the previous case's content in the same file.
    std::ofstream f(Path(), std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::string dir_;
};

TEST_F(TokenFileTest, FirstNonBlankLineTrimmed) {
  struct Case {
    const char* name;
    std::string content, want;
  } cases[] = {
      {"plain", "s3cret", "s3cret"},
      {"trailing newline", "s3cret\n", "s3cret"},
      {"crlf line ends", "s3cret\r\nsecond\r\n", "s3cret"},
      {"leading blank lines", "\n \n\t\r\n  s3cret  \nother\n", "s3cret"},
      {"several lines", "first\nsecond\nthird", "first"},
      {"inner blanks kept", " a b \n", "a b"},
      {"unicode space around", "\xc2\xa0tok\xe3\x80\x80\n", "tok"},
  };
  for (const auto& c : cases) {
    Write(c.content);
    auto v = NewValidatorFromFile(Path());
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
    // want is the trimmed first non-blank line; Valid trims the presented text as well.
    EXPECT_TRUE(Validator::Valid(v->get(), c.want)) << c.name;
    // Nothing but that line is the token.
    EXPECT_FALSE(Validator::Valid(v->get(), "second")) << c.name;
    // Only the first line is kept, so the whole two-line text must not validate.
    EXPECT_FALSE(Validator::Valid(v->get(), "first\nsecond")) << c.name;
  }
}

TEST_F(TokenFileTest, BlankFileAndReadErrors) {
  // Empty text, ASCII white space only, and a lone multi-byte space are all blank after trimming.
  // Each is refused as an empty token, not as a read error.
  for (const std::string content : {"", " \n\r\n\t", "\xc2\xa0\n"}) {
    Write(content);
    auto v = NewValidatorFromFile(Path());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "auth: empty token");
  }
  auto missing = NewValidatorFromFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  // The expected message mirrors the read error's "open <path>: <reason>" text unchanged.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(TokenFileTest, FromConfig) {
  Write("from-file\n");
  // The file wins over the token text.
  auto v = NewValidatorFromConfig("from-text", Path());
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(Validator::Valid(v->get(), "from-file"));
  EXPECT_FALSE(Validator::Valid(v->get(), "from-text"));

  // An unreadable file does not fall back to the token text.
  auto missing = NewValidatorFromConfig("from-text", dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");

  // The path is used as given, not trimmed.
  auto padded = NewValidatorFromConfig("from-text", " " + Path());
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(padded.error().message(), "open  " + Path() + ": no such file or directory");

  // A blank path means no file: the token text is used.
  auto blank_path = NewValidatorFromConfig(" from-text ", "  \t");
  ASSERT_TRUE(blank_path.ok());
  EXPECT_TRUE(Validator::Valid(blank_path->get(), "from-text"));

  // A blank path with a blank token fails on the token, not on any file.
  for (const std::string path : {"", "   "}) {
    auto empty = NewValidatorFromConfig("", path);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "auth: empty token");
  }
}

TEST(ValidatorTest, FromString) {
  // The last value is a multi-byte white-space character, which the trimming treats as blank.
  for (const std::string token : {"", "   ", "\t\r\n", "\xe2\x80\x80"}) {
    auto v = NewValidatorFromString(token);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "auth: empty token");
  }
  auto v = NewValidatorFromString("  s3cret\n");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(Validator::Valid(v->get(), "s3cret"));
}

TEST(ValidatorTest, Valid) {
  auto v = NewValidatorFromString("S3cret-Token");
  ASSERT_TRUE(v.ok());
  struct Case {
    std::string presented;
    bool want;
  } cases[] = {
      {"S3cret-Token", true},
      {"  S3cret-Token\t\r\n", true},
      {"\xc2\xa0S3cret-Token", true},
      {"s3cret-token", false},
      {"S3cret-Toke", false},
      {"S3cret-Token2", false},
      {"S3cret Token", false},
      {"Bearer S3cret-Token", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Validator::Valid(v->get(), c.presented), c.want) << c.presented;

  EXPECT_FALSE(Validator::Valid(nullptr, "S3cret-Token"));
  // Built directly, bypassing the builders, to reach the empty-expected branch.
  Validator empty_expected("");
  EXPECT_FALSE(Validator::Valid(&empty_expected, ""));
  EXPECT_FALSE(Validator::Valid(&empty_expected, "x"));
}

TEST(ValidatorTest, ConcurrentChecks) {
  auto v = NewValidatorFromString("tok");
  ASSERT_TRUE(v.ok());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread alternates on the parity of i+t, where odd sends "tok" and expects true. This
    // makes 8 × 2000 = 16000 checks that must all agree.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (Validator::Valid(v->get(), (i + t) % 2 ? "tok" : "bad") != ((i + t) % 2 == 1)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TokenIdentityTest, IDAndFingerprint) {
  struct Case {
    std::string header, id, fingerprint;
  } cases[] = {
      {"Bearer quarvel_abc.secret", "quarvel_abc", "05a3ddfddc5a"},
      {"quarvel_abc.secret", "quarvel_abc", "05a3ddfddc5a"},
      {"Bearer   quarvel_abc.secret \r\n", "quarvel_abc", "05a3ddfddc5a"},
      {"Bearer zqv_k1.s", "zqv_k1", "7d173a14e23e"},
      {"zqv_k1.s.more.dots", "zqv_k1", ""},
      // Another letter case of the scheme word, or blanks before it, stay part
      // of the text.
      {"bearer quarvel_abc.secret", "", "b7db2640cb72"},
      {" Bearer quarvel_abc.secret", "", ""},
      {"Bearer quarvel_nodot", "", "4f95766f7988"},
      {"Bearer quarvel_.x", "", "e2bd351f3f8a"},
      {"Bearer tok", "", "1a7674eb4ee7"},
      {"Bearer quarvel", "", ""},
      {"Bearer zqv_", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"Bearer ", "", ""},
      {"Bearer \t ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenID(c.header), c.id) << "[" << c.header << "]";
    // An empty fingerprint in the table means "not checked", not "expected empty".
    if (!c.fingerprint.empty()) {
      EXPECT_EQ(TokenFingerprint(c.header), c.fingerprint) << "[" << c.header << "]";
    }
  }
  for (const std::string h : {"", "   ", "Bearer ", "Bearer  \t"}) {
    EXPECT_EQ(TokenFingerprint(h), "") << "[" << h << "]";
  }
  // Every non-blank token has a 12-digit lower-case fingerprint.
  for (const std::string h : {" Bearer quarvel_abc.secret", "Bearer quarvel", "zqv_k1.s.more.dots", "x"}) {
    const std::string fp = TokenFingerprint(h);
    EXPECT_EQ(fp.size(), 12u) << h;
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // With a leading blank the text hashed is "Bearer quarvel_abc.secret", so the fingerprint
  // differs from that of the bare token.
  EXPECT_NE(TokenFingerprint(" Bearer quarvel_abc.secret"), "05a3ddfddc5a");
}

}  // namespace
}  // namespace auth
