// Whole-file reads whose failures read the way the system reports them:
// the operation, the path and the cause in lower case, e.g.
//   "open /etc/quarvel/agent.json: no such file or directory"
//   "read /etc/quarvel: is a directory"
// Callers pass these texts on unchanged.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Kind of the error ReadFile returns when the file does not exist (ENOENT),
// so that callers for whom a missing file is acceptable can tell.
extern const ErrorKind kNotExist;

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// The system's description of an errno value, in lower case as error texts
// carry it ("no such file or directory", "permission denied").
std::string ErrnoText(int err);

}  // namespace base
