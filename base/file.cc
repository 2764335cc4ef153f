#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace base {

const ErrorKind kNotExist{"not exist"};

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string s(desc);
  // "No such file" becomes "no such file"; "I/O error" keeps its capitals.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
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
