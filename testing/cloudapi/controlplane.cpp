/*
 * Plays the control plane on top of the signed Server: the constructor registers one handler per
 * known action, and all of them lead to Serve. Serve first uses up scripted failures, then answers
 * queries from the configured state, and records what remains as reports. A reported job status
 * feeds back into later answers, where it overrides the status in the job table. Setters, readers
 * and Serve take the same mutex, so tests can change the script or read the records while calls
 * come in.
 */
#include "testing/cloudapi/controlplane.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "framework/cx_common/json.h"

namespace testing_cloudapi {
namespace {

// SUCCESS, FAILURE, DELETION and STOP.
bool EndedState(const std::string& status) {
  return status == "9" || status == "10" || status == "13" || status == "101";
}

// The constructor registers exactly these names; a branch in Serve for a new action is not reached
// until its name is added here.
constexpr const char* kActions[] = {
    "MAReportJobProgress", "MAReportJobResultStoreStatus", "MAListMigrationJobsV2", "MADescribeChannelIp",
    "MAReportJobStatus",   "MADescribeJobInfo",            "MAReportJobSliceInfo",  "MAReportJobScanInfo",
    "ReportJobStopReason", "MADescribeTmpSecret",          "DescribeAccountInfo",   "MAReportJobHeart"};

constexpr const char* kJobSecrets[] = {"SrcSecretId", "SrcSecretKey", "DstSecretId", "DstSecretKey"};

std::string Base64(std::string_view bytes) {
  // Four characters for every three bytes, rounded up: 16 bytes need 4 * 6 = 24. EVP_EncodeBlock
  // also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string ResultOk() { return R"("Result":{"Code":"0","Message":"success"})"; }

}  // namespace

std::string EncipherSecret(std::string_view clear, std::string_view key) {
  if (clear.empty()) return "";
  std::string k(key);
  // Appends at least one zero: a key of 5 bytes gets 11 and reaches 16, while one of 16 bytes
  // grows to 32. The test below therefore lets through only keys of up to 15 bytes, and others
  // give an empty result.
  k.append(16 - k.size() % 16, '\0');
  if (k.size() != 16) return "";  // the control plane's keys are short
  std::string data(clear);
  // Unlike the key, text that already fills whole blocks is left alone: 16 bytes stay 16, and 17
  // become 32.
  if (data.size() % 16 != 0) data.append(16 - data.size() % 16, '\0');
  std::string out(data.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(k.data()), nullptr);
  // The data is already whole blocks, so with OpenSSL's own padding off EVP_EncryptUpdate writes
  // all of the output and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n);
  return Base64(out);
}

ControlPlane::ControlPlane(Options options) : opts_(std::move(options)) {
  Server::Options so;
  so.secrets = opts_.secrets;
  so.tls = opts_.tls;
  so.cert_file = opts_.cert_file;
  so.key_file = opts_.key_file;
  so.port = opts_.port;
  server_ = std::make_unique<Server>(so);
  jobs_ = "[]";
  for (const char* action : kActions) {
    std::string a = action;
    // The action name is captured by value because the local string ends with each turn of the
    // loop, while the handler lives on in the server.
    server_->Handle(a, [this, a](const Call& call) { return Serve(a, call); });
  }
}

ControlPlane::~ControlPlane() = default;

cx_common::Status ControlPlane::SetJobs(std::string_view json_array) {
  // The false argument turns parse errors into a discarded value instead of an exception. A bad
  // table returns before the lock is taken and leaves the previous one in force.
  auto j = nlohmann::json::parse(json_array, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return cx_common::Fail("job table: not a JSON array");
  std::lock_guard lock(mu_);
  // Only text that has parsed as an array is stored, which lets Serve parse jobs_ again without
  // checking.
  jobs_ = j.dump();
  return cx_common::Ok();
}

cx_common::Status ControlPlane::LoadJobsFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return cx_common::Fail("job table: cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return SetJobs(ss.str());
}

void ControlPlane::SetTmpSecret(std::string id, std::string key, std::string token) {
  std::lock_guard lock(mu_);
  tmp_id_ = std::move(id);
  tmp_key_ = std::move(key);
  tmp_token_ = std::move(token);
}

void ControlPlane::SetAccountArea(int64_t area) {
  std::lock_guard lock(mu_);
  account_area_ = area;
}

void ControlPlane::SetChannelIps(std::string json_array) {
  std::lock_guard lock(mu_);
  channel_ips_ = std::move(json_array);
}

void ControlPlane::FailNext(const std::string& action, int count, Answer answer) {
  std::lock_guard lock(mu_);
  // Replaces what was left of an earlier script for the same action; the counts do not add up.
  failures_[action] = {count, std::move(answer)};
}

std::vector<Report> ControlPlane::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<Report> ControlPlane::Reports(std::string_view action) const {
  std::vector<Report> out;
  // Filters the copy made by the other overload and takes no lock itself, since mu_ is not
  // recursive and that overload locks it.
  for (auto& r : Reports()) {
    if (r.action == action) out.push_back(r);
  }
  return out;
}

std::string ControlPlane::JobStatus(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(job_id);
  return it == statuses_.end() ? "" : it->second;
}

// Holds the lock for the whole call, so calls are answered one at a time and each sees a
// consistent state.
Answer ControlPlane::Serve(const std::string& action, const Call& call) {
  std::lock_guard lock(mu_);
  // Comes before the body is parsed or recorded, so a call that is made to fail leaves no report
  // and changes no job status.
  if (auto f = failures_.find(action); f != failures_.end() && f->second.first > 0) {
    --f->second.first;
    return f->second.second;
  }
  auto body = nlohmann::json::parse(call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Answer::ServiceError("InvalidParameter", "The request body is not a JSON object.");
  }
  // A member that is missing or not a string reads as the empty text.
  auto text = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };

  if (action == "MAListMigrationJobsV2") {
    auto jobs = nlohmann::json::parse(jobs_);
    nlohmann::json out = nlohmann::json::array();
    // Each job is a copy taken from a fresh parse, so enciphering and overriding do not touch the
    // stored table.
    for (auto job : jobs) {
      for (const char* k : kJobSecrets) {
        if (job.contains(k) && job[k].is_string()) job[k] = EncipherSecret(job[k].get<std::string>(), opts_.cipher_key);
      }
      if (job.contains("Encrypted") && job["Encrypted"].is_object()) {
        // Runs after the loop that enciphers, so the test's own text replaces the enciphered
        // value.
        for (auto& [k, v] : job["Encrypted"].items()) job[k] = v;
        job.erase("Encrypted");
      }
      if (job.contains("JobId") && job["JobId"].is_string()) {
        if (auto s = statuses_.find(job["JobId"].get<std::string>()); s != statuses_.end()) {
          // A job the lister reported ended is no longer one to run: it stays described, not listed.
          if (EndedState(s->second)) continue;
          job["JobStatus"] = s->second;
        }
      }
      out.push_back(job);
    }
    return Answer::Ok("\"JobsInfo\":" + out.dump());
  }
  if (action == "MADescribeJobInfo") {
    std::string id = text("JobId");
    nlohmann::json info = {{"JobId", id}};
    for (auto& job : nlohmann::json::parse(jobs_)) {
      if (job.value("JobId", "") == id && job.contains("JobStatus")) info["Status"] = job["JobStatus"];
    }
    // Applied after the table lookup so that the reported state wins. The answer has no Status
    // when neither source knows one.
    if (auto s = statuses_.find(id); s != statuses_.end()) info["Status"] = s->second;
    return Answer::Ok("\"JobInfo\":" + info.dump());
  }
  if (action == "MADescribeTmpSecret") {
    nlohmann::json r = {{"JobId", text("JobId")},
                        {"TmpSecretId", EncipherSecret(tmp_id_, opts_.cipher_key)},
                        {"TmpSecretKey", EncipherSecret(tmp_key_, opts_.cipher_key)},
                        {"SessionToken", EncipherSecret(tmp_token_, opts_.cipher_key)}};
    std::string members = r.dump();
    // Answer::Ok is given members without an enclosing object, so the outer braces are cut off:
    // {"JobId":"1"} becomes "JobId":"1".
    return Answer::Ok(members.substr(1, members.size() - 2));
  }
  if (action == "DescribeAccountInfo") return Answer::Ok("\"AccountArea\":" + std::to_string(account_area_));
  if (action == "MADescribeChannelIp") return Answer::Ok("\"Ips\":" + channel_ips_);

  // Only report actions get this far, as each query above has returned; the body is kept as
  // received, not as parsed.
  reports_.push_back({action, call.body});
  if (action == "MAReportJobStatus") statuses_[text("JobId")] = text("Status");
  // These three actions are answered without the Result member that the other reports get.
  if (action == "MAReportJobSliceInfo" || action == "MAReportJobScanInfo" || action == "ReportJobStopReason") {
    return Answer::Ok();
  }
  return Answer::Ok(ResultOk());
}

}  // namespace testing_cloudapi
