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
  std::string ID;
  i18n::Message Message;
  std::optional<i18n::Message> Detail;
  std::optional<i18n::Message> Remediation;

  json::Value ToJSON() const;
};

struct Warning {
  std::string ID;
  i18n::Message Message;
  std::string Impact;

  json::Value ToJSON() const;
};

struct Check {
  std::string ID;
  std::string Status;
  i18n::Message Message;

  json::Value ToJSON() const;
};

struct Result {
  bool Viable = false;
  // Absent lists are written as null, empty ones as [].
  std::optional<std::vector<Blocker>> Blockers;
  std::optional<std::vector<Warning>> Warnings;
  std::optional<std::vector<Check>> Checks;
  int64_t TTLMs = 0;
  types::EpochMs FetchedAt = 0;

  json::Value ToJSON() const;
};

// The all-clear answer: viable, no blockers and no warnings (empty lists,
// never null), the one check "default" "PASS" "common.success", valid for 30
// seconds from now.
Result OK();

}  // namespace preflight
