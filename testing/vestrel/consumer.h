// The stand-in of the registry client's consumer for tests: it answers instance lookups from a
// table that the test fills (namespace and service name to instances), hands the instances of a
// one-instance lookup out in turn, and records every lookup request and every call result it is
// given, so that a test can judge what its caller asked for and reported.
//
// It checks what the registry client checks before answering: a request names a namespace and a
// service, a call result names an instance the registry handed out and has a status of success
// or failure and a delay that is not negative, and nothing is asked of a destroyed consumer.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vestrel/api/consumer.h"

namespace testing_vestrel {

class Consumer final : public vestrel::api::ConsumerAPI {
 public:
  struct Lookup {
    enum class Kind { kOne, kAll } kind;
    int64_t flowId;
    std::string ns;
    std::string service;
  };
  struct CallResult {
    std::string host;
    uint32_t port;
    int status;  // vestrel::api::kRetSuccess or kRetFail
    int32_t retCode;
    std::chrono::nanoseconds delay;
  };

  // The instances ("host", port) of a service, in the order the registry lists them, each with an
  // id of its own; an empty list is a registered service without instances. An unknown service
  // is a registry error.
  void SetInstances(const std::string& ns, const std::string& service,
                    std::vector<std::pair<std::string, uint32_t>> instances);
  // The next lookups of `service` fail with `error` (until cleared with nullopt).
  void SetLookupError(const std::string& service, std::optional<cx_common::Error> error);

  cx_common::Result<vestrel::api::InstancesResponse> GetOneInstance(
      const vestrel::api::GetOneInstanceRequest& request) override;
  cx_common::Result<vestrel::api::InstancesResponse> GetInstances(
      const vestrel::api::GetInstancesRequest& request) override;
  cx_common::Status UpdateServiceCallResult(const vestrel::api::ServiceCallResult& result) override;
  void Destroy() override;

  std::vector<Lookup> Lookups() const;
  std::vector<CallResult> CallResults() const;
  int Destroys() const;

 private:
  struct Entry {
    std::vector<vestrel::api::Instance> instances;
    size_t next = 0;  // the instance a one-instance lookup hands out next
  };
  cx_common::Result<Entry*> Find(const std::string& ns, const std::string& service);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> table_;
  std::map<std::string, cx_common::Error> lookupErrors_;
  // Every instance the table ever held, so that a result for one dropped since still counts.
  std::vector<vestrel::api::Instance> issued_;
  std::vector<Lookup> lookups_;
  std::vector<CallResult> results_;
  int destroys_ = 0;
};

}  // namespace testing_vestrel
