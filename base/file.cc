#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"

namespace base {

const ErrorKind kNotExist{"not exist"};

namespace {

// strerror_r comes in two shapes and the C library declares one of them. The
// POSIX one returns 0 and fills the buffer, or an error number for a number
// it does not know. The GNU one returns the text (not always in the buffer),
// which for a number it does not know begins "Unknown error". Both unknown
// cases read as no description.
[[maybe_unused]] const char* Description(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* Description(const char* text, const char* /*buf*/) {
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return nullptr;
  return text;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256] = {};
  const char* desc = Description(strerror_r(err, buf, sizeof buf), buf);
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  return LowerInitial(desc);
}

namespace {

Error PathError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err),
               err == ENOENT ? &kNotExist : nullptr);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);

  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace base
