// Message keys with text parameters. The texts behind the keys belong to the
// clients that show them, not to this agent.
#pragma once

#include <map>
#include <string>

#include "json/json.h"

namespace i18n {

// A message key ("common.success"); its text form is the key itself.
using Key = std::string;

struct Message {
  i18n::Key key;
  std::map<std::string, std::string> params;

  // {"key","params"}: "params" (keys sorted) only when it has entries.
  json::Value ToJSON() const;
};

}  // namespace i18n
