/*
 * Creates the client's settings objects and computes the wait before a retry.
 */
#include "quenlorcloud/common/profile/profile.h"

namespace quenlorcloud::common::profile {

Duration ExponentialBackoff(int index) {
  if (index < 0) index = 0;
  if (index > 30) index = 30;  // beyond this the wait would overflow long before it mattered
  // Index 3 gives 8 s, a negative index counts as 0 and gives 1 s.
  return std::chrono::seconds(int64_t{1} << index);
}

std::shared_ptr<HttpProfile> NewHttpProfile() { return std::make_shared<HttpProfile>(); }

std::shared_ptr<ClientProfile> NewClientProfile() { return std::make_shared<ClientProfile>(); }

// Fields are set even where they equal the struct's defaults, so changing a default does not
// change the lister. Those not set here, such as Proxy, do follow the defaults.
std::shared_ptr<ClientProfile> ListerProfile(std::string endpoint) {
  auto p = NewClientProfile();
  p->HttpProfile->ReqMethod = "POST";
  p->HttpProfile->ReqTimeout = 60;
  p->HttpProfile->Scheme = "HTTPS";
  p->HttpProfile->RootDomain = "";
  p->HttpProfile->Endpoint = std::move(endpoint);
  p->SignMethod = "HALVERN-HMAC-SHA256";
  p->UnsignedPayload = false;
  p->Language = "zh-CN";
  p->Debug = false;
  p->DisableRegionBreaker = true;
  p->NetworkFailureMaxRetries = 0;
  p->RateLimitExceededMaxRetries = 0;
  return p;
}

}  // namespace quenlorcloud::common::profile
