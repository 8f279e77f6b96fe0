
#include "framework/cx_common/json.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_common/secret.h"

namespace cx_common::pbmask {
namespace {

using json = nlohmann::json;

void MaskMembers(json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A number or boolean under a secret name is a count or a switch, never a credential.
      if (IsSecretName(it.key()) && (it->is_string() || it->is_null())) {
        *it = std::string(kSecretMask);
      } else {
        MaskMembers(*it);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) MaskMembers(e);
  }
}

}  // namespace

std::string MaskedJsonText(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::string(kSecretMask);
  MaskMembers(j);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace cx_common::pbmask
