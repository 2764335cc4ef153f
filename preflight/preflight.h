// The answer of a pre-flight check: whether an operation may go ahead, what
// blocks it, what to beware of, and which checks ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "json/json.h"
#include "types/types.h"

namespace preflight {

struct Blocker {
  std::string id;
  i18n::Message message;
  std::optional<i18n::Message> detail;
  std::optional<i18n::Message> remediation;

  json::Value ToJSON() const;
};

struct Warning {
  std::string id;
  i18n::Message message;
  std::string impact;

  json::Value ToJSON() const;
};

struct Check {
  std::string id;
  std::string status;
  i18n::Message message;

  json::Value ToJSON() const;
};

struct Result {
  bool viable = false;
  // Absent lists are written as null, empty ones as [].
  std::optional<std::vector<Blocker>> blockers;
  std::optional<std::vector<Warning>> warnings;
  std::optional<std::vector<Check>> checks;
  int64_t ttl_ms = 0;
  types::EpochMs fetched_at = 0;

  json::Value ToJSON() const;
};

// The all-clear answer: viable, no blockers and no warnings (empty lists,
// never null), the one check "default" "PASS" "common.success", valid for 30
// seconds from now.
Result OK();

}  // namespace preflight
