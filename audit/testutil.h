// Helpers shared by the trail's tests: a scratch directory, whole-file reads
// and a check of a whole chain.
#pragma once

#include <string>
#include <vector>

namespace audit::testing {

// A new empty directory under parent (by default the test's temporary
// directory), removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  explicit ScratchDir(const std::string& parent);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// The lines of a text, without their line feeds; a last line without a line
// feed is included.
std::vector<std::string> Lines(const std::string& text);

// Checks every line of a trail: each decodes, its hash recomputes to its
// "entryHash", and its "prevEntryHash" is the line before's "entryHash" (empty
// for the first). Returns "" when the chain holds, else what broke.
std::string CheckChain(const std::vector<std::string>& lines);

}  // namespace audit::testing
