#include "i18n/i18n.h"

namespace i18n {

json::Value Message::ToJSON() const {
  json::Value v = json::Object();
  v["key"] = Key;
  if (!Params.empty()) v["params"] = json::FromMap(Params);
  return v;
}

}  // namespace i18n
