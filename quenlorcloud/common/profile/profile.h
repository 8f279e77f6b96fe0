// Settings of the cloud API client: the HTTP settings and the client settings. Plain values,
// written while a client is set up and only read afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quenlorcloud::common::profile {

using Duration = std::chrono::steady_clock::duration;
// Maps a retry index (0 for the first retry) to the time to wait before it.
using DurationFunc = std::function<Duration(int index)>;

// 2 to the power of the index, in seconds: 1 s, 2 s, 4 s, ...
Duration ExponentialBackoff(int index);

struct HttpProfile {
  std::string ReqMethod = "POST";
  int ReqTimeout = 60;  // seconds for the whole exchange, reading the answer included; 0: none
  std::string Scheme = "HTTPS";
  std::string RootDomain;
  std::string Endpoint;  // fixed host for every request
  std::string Protocol;
  std::string Proxy;  // URL of an HTTP proxy; empty: none
};

struct ClientProfile {
  std::shared_ptr<profile::HttpProfile> HttpProfile = std::make_shared<profile::HttpProfile>();
  std::string SignMethod = "HALVERN-HMAC-SHA256";
  bool UnsignedPayload = false;
  std::string Language = "zh-CN";
  bool Debug = false;
  bool DisableRegionBreaker = true;
  std::string BackupEndPoint;  // older name of BackupEndpoint
  std::string BackupEndpoint;
  int NetworkFailureMaxRetries = 0;
  DurationFunc NetworkFailureRetryDuration;
  int RateLimitExceededMaxRetries = 0;
  DurationFunc RateLimitExceededRetryDuration;
};

std::shared_ptr<HttpProfile> NewHttpProfile();
std::shared_ptr<ClientProfile> NewClientProfile();

// The lister's fixed profile: POST over HTTPS to `endpoint`, 60 s per exchange, the
// HALVERN-HMAC-SHA256 signature, language "zh-CN", no retries and no region breaker.
std::shared_ptr<ClientProfile> ListerProfile(std::string endpoint);

}  // namespace quenlorcloud::common::profile
