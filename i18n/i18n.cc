/*
 * Builds a message's JSON object, adding "params" only when there are any.
 */
#include "i18n/i18n.h"

namespace i18n {

json::Value Message::ToJSON() const {
  json::Value v = json::Object();
  v["key"] = key;
  if (!params.empty()) v["params"] = json::FromMap(params);
  return v;
}

}  // namespace i18n
