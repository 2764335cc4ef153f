// The FreeBSD-specific part of the host id: the jail test and the kernel
// host uuid, both read from sysctl(8) in a child process. Elsewhere the
// program is missing or fails, which reads as "not in a jail" and "no uuid".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agent/hostid.h"
#include "base/format.h"
#include "base/strings.h"

namespace agent {

base::Result<std::string> RunForOutput(const std::string& path,
                                       const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Errorf("pipe: errno %d", errno);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(out[0]);
    close(out[1]);
    return base::Errorf("fork: errno %d", e);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return base::Errorf("wait %s: errno %d", path, errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Errorf("%s: exit status %d", path, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return output;
}

CommandOutput readJailed = [] {
  return RunForOutput("/sbin/sysctl", {"-n", "security.jail.jailed"});
};

CommandOutput readHostUUID = [] {
  return RunForOutput("/sbin/sysctl", {"-n", "kern.hostuuid"});
};

bool inJail() {
  auto out = readJailed();
  return out.ok() && base::TrimSpace(*out) == "1";
}

std::string detectPlatformHostID() {
  auto out = readHostUUID();
  if (!out.ok()) return "";
  std::string u(base::TrimSpace(*out));
  if (u == "00000000-0000-0000-0000-000000000000") return "";
  return u;
}

}  // namespace agent
