// What the control-plane targets share: the lister's own control-plane client (apicall::BuildClient)
// over a transport that answers every request with status 200 and the bytes under test, so
// that those bytes take the path a real answer takes (answer reading, error forms, decoding),
// and the shared key the job secrets are enciphered under in the targets' corpora.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/fennic/transport.h"
#include "fuzz/answer.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/tools/aesTool/aes_tool.h"

namespace cx_fuzz {

// The key of the corpora's enciphered secrets: 7 bytes, as the deployments' key.
inline constexpr std::string_view kCipherKey = "fz7Key!";

// The lister's control-plane client, every call of it answered with `body`; the key set.
inline std::shared_ptr<lister::service::models::dravo::Client> ClientAnswering(std::string_view body) {
  static const bool keyed = (lister::tools::aesTool::SetDecryptKey(std::string(kCipherKey)), true);
  (void)keyed;
  lister::service::apicall::CloudSettings s{"AKIDfuzz", "fuzz-signing-key", "cp.fuzz.internal"};
  return lister::service::apicall::BuildClient(s, Answer(200, std::string(body)));
}

}  // namespace cx_fuzz
