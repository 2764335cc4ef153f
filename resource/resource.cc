/*
 * Gives a Ref its "kind:id" text form and a JSON object holding both fields.
 */
#include "resource/resource.h"

#include "base/format.h"

namespace resource {

std::string Ref::String() const { return base::Format("%s:%s", kind, id); }

json::Value Ref::ToJSON() const {
  json::Value v = json::Object();
  v["kind"] = kind;
  v["id"] = id;
  return v;
}

}  // namespace resource
