#include "resource/resource.h"

#include "base/format.h"

namespace resource {

std::string Ref::String() const { return base::Format("%s:%s", Kind, ID); }

json::Value Ref::ToJSON() const {
  json::Value v = json::Object();
  v["kind"] = Kind;
  v["id"] = ID;
  return v;
}

}  // namespace resource
