/*
 * Picks a host id that should stay stable across restarts and differ between machines. Inside a
 * jail it always derives a "jail-" hash from the parent's kernel uuid and the host name. Outside a
 * jail it tries the host id file, then the platform uuid, and finally a "host-" hash of the host
 * name. UsableHostId screens every file or uuid candidate. RunForOutput runs a program and returns
 * its standard output.
 */
#include "agent/hostid.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace agent {
namespace {

// Firmware placeholder uuids that many machines share, lower case.
const std::set<std::string, std::less<>>& HostIdDenylist() {
  // Compared after trimming and lowering, so differently cased forms of these values are rejected
  // too. The transparent comparator permits heterogeneous lookup.
  static const std::set<std::string, std::less<>> kList = {
      "00000000-0000-0000-0000-000000000000", "00020003-0004-0005-0006-000700080009",
      "03000200-0400-0500-0006-000700080009", "07090201-0103-0301-0807-060504030201",
      "11111111-1111-1111-1111-111111111111", "11111111-2222-3333-4444-555555555555",
      "12345678-1234-5678-90ab-cddeefaabbcc", "4c4c4544-0000-2010-8020-80c04f202020",
      "58585858-5858-5858-5858-585858585858", "890e2d14-cacd-45d1-ae66-bc80e8bfeb0f",
      "8e275844-178f-44a8-aceb-a7d7e5178c63", "dc698397-fa54-4cf2-82c8-b1b5307a6a7f",
      "fefefefe-fefe-fefe-fefe-fefefefefefe", "01010101-0101-0101-0101-010101010101",
  };
  return kList;
}

// A blank host name is replaced with the platform's, so the fallback hashes always include a name.
std::string HostnameForHash(const Platform& platform, std::string_view hostname) {
  return hostname.empty() ? platform.hostname() : std::string(hostname);
}

// The first 8 bytes of the SHA-256 of data as 16 lower-case hex digits.
std::string ShortHash(const std::string& data) {
  const crypto::Digest d = crypto::Sha256(data);
  // Keeps 8 of the 32 digest bytes, giving a 16-character id suffix.
  return crypto::Hex(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  // An empty file still returns true with empty content, which UsableHostId then rejects.
  if (f.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

bool UsableHostId(std::string_view candidate) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(candidate));
  if (t.empty()) return false;
  // A host id ends up in every identity document and label: raw bytes (the
  // binary /etc/hostid that sethostid writes on Linux) are not an id.
  for (unsigned char c : t) {
    // Any byte outside printable ASCII rejects the candidate, including tabs and non-ASCII UTF-8.
    if (c < 0x20 || c > 0x7e) return false;
  }
  // Rejects values whose last five groups follow that all-f pattern, whatever their first group.
  if (t.size() >= 28 && base::HasSuffix(t, "-ffff-ffff-ffff-ffffffffffff")) return false;
  return HostIdDenylist().count(t) == 0;
}

std::string DetectHostID(const Platform& platform, std::string_view hostname) {
  if (InJail(platform)) {
    // Neither /etc/hostid nor anything else of the jail itself is trusted:
    // jails cloned from one template share them.
    const std::string u = DetectPlatformHostId(platform);
    // An unusable uuid only triggers a warning; the jail still gets a hash, which then depends
    // mainly on the host name.
    if (!UsableHostId(u)) {
      base::Logf(
          "agent: WARNING parent kern.hostuuid %q is unset or a known-duplicate value, so this "
          "jail's systemId may not be distinct per host. Jails with the same name on different "
          "hosts can collide. Set hostId in the agent config. (hostname=%q)",
          u, hostname);
    }
    // The fixed prefixes keep jail and host hashes apart even for identical inputs.
    return "jail-" + ShortHash("quarvel-jail:" + u + ":" + HostnameForHash(platform, hostname));
  }
  std::string content;
  if (ReadWholeFile(platform.host_id_file, content)) {
    std::string id(base::TrimSpace(content));
    // The file content is trimmed before use, so "file-id\n" yields "file-id".
    if (UsableHostId(id)) return id;
  }
  const std::string u = DetectPlatformHostId(platform);
  if (UsableHostId(u)) return u;
  return "host-" + ShortHash("quarvel-host:" + HostnameForHash(platform, hostname));
}

base::Result<std::string> RunForOutput(const std::string& path,
                                       const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both ends of the pipe out of the executed program; dup2 gives it a fresh,
  // inheritable stdout.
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
  // The parent must close its write end, or read would never see end-of-file after the child
  // exits.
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
  // A signal death or a non-zero exit is an error; -1 stands for "did not exit normally".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Errorf("%s: exit status %d", path, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return output;
}

bool InJail(const Platform& platform) {
  auto out = platform.read_jailed();
  // Only a trimmed "1" means jailed; a read failure counts as not jailed.
  return out.ok() && base::TrimSpace(*out) == "1";
}

std::string DetectPlatformHostId(const Platform& platform) {
  auto out = platform.read_host_uuid();
  if (!out.ok()) return "";
  std::string u(base::TrimSpace(*out));
  // A read failure and this one literal both come back as "", so UsableHostId rejects them and the
  // caller falls back.
  if (u == "00000000-0000-0000-0000-000000000000") return "";
  return u;
}

}  // namespace agent
