// References to resources: a kind and an id, written "kind:id" as text.
#pragma once

#include <string>

#include "json/json.h"

namespace resource {

// The kind of a resource; any text, not checked.
using Kind = std::string;
// The id of a resource; its text form is the id itself.
using ID = std::string;

struct Ref {
  resource::Kind kind;
  resource::ID id;

  // Kind, ":" and id; an empty kind gives ":" and the id.
  std::string String() const;
  // {"kind","id"}, both always written.
  json::Value ToJSON() const;
};

}  // namespace resource
