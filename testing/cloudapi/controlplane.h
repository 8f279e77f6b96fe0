// The control plane as the lister sees it, on the signed stand-in Server: a job table served
// to "MAListMigrationJobsV2", job states for "MADescribeJobInfo", temporary credentials, the
// account area and channel addresses, and a record of every report the lister sends.
//
// Secrets in the job table are kept in clear and enciphered on every answer exactly as the real
// control plane does (zero-padded clear text, AES-128-ECB under the zero-padded shared key,
// standard Base64), so that the lister's decryption is exercised end to end.
//
// Safe for concurrent use: the table, the scripts and the records may change while it serves.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "testing/cloudapi/server.h"

namespace testing_cloudapi {

// The control plane's encipherment of one secret; the empty text stays empty.
std::string EncipherSecret(std::string_view clear, std::string_view key);

// One report as received: the action and its JSON body.
struct Report {
  std::string action;
  std::string body;
};

class ControlPlane {
 public:
  struct Options {
    std::map<std::string, std::string> secrets;  // signing credentials: secret id -> key
    std::string cipher_key;                      // the shared key of secret encipherment
    bool tls = false;
    std::string cert_file, key_file;
    int port = 0;  // 0: a free loopback port
  };

  explicit ControlPlane(Options options);
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  Server& server() { return *server_; }
  std::string endpoint() const { return server_->endpoint(); }

  // The job table: a JSON array of job descriptions under the control plane's keys, secrets
  // ("SrcSecretId", "SrcSecretKey", "DstSecretId", "DstSecretKey") in clear. A member
  // "Encrypted": {...} replaces an enciphered value by a text of the test's own (for texts that
  // must not decrypt); it is not sent.
  cx_common::Status SetJobs(std::string_view json_array);
  cx_common::Status LoadJobsFile(const std::string& path);  // a JSON array, as SetJobs takes

  // Answers of the other queries. Temporary credentials are given in clear.
  void SetTmpSecret(std::string id, std::string key, std::string token);
  void SetAccountArea(int64_t area);
  void SetChannelIps(std::string json_array);  // [{"Ip": ..., "ChannelType": ...}]

  // The next `count` calls of `action` get `answer` instead of the normal one.
  void FailNext(const std::string& action, int count, Answer answer);

  std::vector<Report> Reports() const;
  std::vector<Report> Reports(std::string_view action) const;
  // The state a "MAReportJobStatus" last set for the job ("" when none).
  std::string JobStatus(const std::string& job_id) const;

 private:
  Answer Serve(const std::string& action, const Call& call);

  Options opts_;
  std::unique_ptr<Server> server_;
  mutable std::mutex mu_;
  std::string jobs_;  // JSON array text
  std::string tmp_id_, tmp_key_, tmp_token_;
  int64_t account_area_ = 0;
  std::string channel_ips_ = "[]";
  std::map<std::string, std::pair<int, Answer>> failures_;
  std::vector<Report> reports_;
  std::map<std::string, std::string> statuses_;
};

}  // namespace testing_cloudapi
