// The monitor records of one upload of the "stat2Monitor" reporter, made from drained counters,
// and their text forms for the stat log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/vestrel/v1/request.pb.h"
#include "monitor/vestrel/v1/sdktoken.pb.h"
#include "vestrel/pkg/plugin/statreporter/monitor/api_counters.h"
#include "vestrel/pkg/plugin/statreporter/monitor/service_counters.h"

namespace vestrel::plugin::statreporter::monitor {

// Who reports: the client's own address as the connection manager learnt it, and its identity.
struct Reporter {
  std::string clientHost;
  v1::SDKToken token;
};

// One API record: id "sdk" followed by a fresh UUID; the key names the operation, the code with
// its kind of failure and the delay range (the outcome is not part of it: success follows the
// code).
v1::SDKAPIStatistics MakeApiRecord(const ApiCount& count, const Reporter& who);

// The records of one result code of one instance: one for the successful calls and one for the
// failed, each only when it has calls; ids "svc" followed by a fresh UUID, delays in whole
// milliseconds. The token's address is the client's own when the token carries none.
std::vector<v1::ServiceStatistics> MakeServiceRecords(const ServiceCallCount& count, const std::string& ns,
                                                      const std::string& service, const std::string& host, uint32_t port,
                                                      const Reporter& who);

// "uid: … | id: … | client_type: … | client_version: … | api: … | ret_code: … | success: … |
// result_type: … | delay_range: … | total_requests_in_minute: …".
std::string ApiRecordText(const v1::SDKAPIStatistics& record);
// "id: … | caller_host: … | namespace: … | service: … | instance_host: … | resCode: … |
// success: … | total_requests_in_minute: … | total_delay_in_minute: …ms".
std::string ServiceRecordText(const v1::ServiceStatistics& record);

}  // namespace vestrel::plugin::statreporter::monitor
