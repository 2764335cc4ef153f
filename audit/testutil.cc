/*
 * Test helpers for the audit trail. ScratchDir makes a fresh directory with mkdtemp and deletes it
 * recursively when destroyed. ReadAll and WriteAll move whole files in binary mode, and Lines
 * splits text on line feeds. CheckChain parses each line as JSON, decodes it as an Entry, and
 * checks that its hash recomputes from the previous line's hash.
 */
#include "audit/testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "audit/entry.h"
#include "json/json.h"

namespace audit::testing {

ScratchDir::ScratchDir() : ScratchDir(::testing::TempDir()) {}

ScratchDir::ScratchDir(const std::string& parent) {
  std::string tmpl = parent;
  // A slash is added only when the parent lacks one, so "/tmp" and "/tmp/" both give
  // "/tmp/audit-XXXXXX".
  if (!tmpl.empty() && tmpl.back() != '/') tmpl += '/';
  tmpl += "audit-XXXXXX";
  // mkdtemp replaces the six X's in place. On failure the test is marked failed, but construction
  // goes on with the unreplaced template as the path.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and removal errors are ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line feed adds no empty line: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives
  // {"a","","b"}.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string CheckChain(const std::vector<std::string>& lines) {
  std::string prev;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    base::Result<json::Value> v = json::Parse(lines[i]);
    if (!v.ok()) return where + v.error().message();
    base::Result<Entry> e = Entry::FromJSON(*v);
    if (!e.ok()) return where + e.error().message();
    // prev starts empty, so the first line must carry an empty prevEntryHash.
    if (e->prev_entry_hash != prev) return where + "prevEntryHash does not follow the line before";
    const std::string noted = e->entry_hash;
    // The recorded hash is saved first because ComputeHash(prev) refills entry_hash. It must come
    // back equal to the saved hash and be 64 characters long.
    if (!e->ComputeHash(prev).ok() || e->entry_hash != noted || noted.size() != 64) {
      return where + "entryHash does not match";
    }
    prev = noted;
  }
  return "";
}

}  // namespace audit::testing
