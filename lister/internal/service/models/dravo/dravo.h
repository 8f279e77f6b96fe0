// The records that travel on the control plane's cloud API (service "dravo", version
// "2018-03-19", POST "/" with a JSON body) and Client, the lister's control-plane client with
// one method per action.
//
// JSON rules: an optional field is absent (nullopt), which is not the same as empty; request
// bodies leave out absent optional fields and, where a field is plain, empty texts and zero
// numbers. A job description (JobInfo) is the exception: it is encoded with every key, absent
// ones as null. Replies match keys exactly first and then without regard to case, leave
// missing keys absent and ignore keys they do not know; a member of the wrong JSON type fails
// the decoding, except inside one job of the job list, which fails only that job (RefusedJob).
//
// Records belong to the one call that made them. A Client is safe for concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "quenlorcloud/common/client.h"
#include "quenlorcloud/common/http/request.h"
#include "quenlorcloud/common/profile/profile.h"

namespace lister::service::models::dravo {

inline constexpr std::string_view kService = "dravo";
inline constexpr std::string_view kVersion = "2018-03-19";

// The control plane's job description; every field optional.
struct JobInfo {
  std::optional<std::string> AgentInfo, DirectConnectInfo, DstBucket, DstRegion, DstSecretID, DstSecretKey;
  std::optional<int32_t> FileEndTime;
  std::optional<int64_t> FileOverWrite;
  std::optional<int32_t> FileStartTime, HasFileTimeFilter;
  std::optional<std::string> JobID, JobProgress, JobStatus;
  std::optional<int64_t> LimitQPS, LimitSpeed;
  std::optional<std::string> SpeedLimitInfo, MigrationHeader;
  std::optional<int64_t> MigrationHeaderType;
  std::optional<std::string> MigrationRule;
  std::optional<int64_t> MigrationRuleType, PathConf, Priority, ChannelType;
  std::optional<std::string> SavePath, SrcBucket, SrcFileName, SrcFileURL, SrcRegion, SrcSecretID, SrcSecretKey,
      SrcService;
  std::optional<int64_t> Status, StorageType;
  std::optional<std::string> UserAppID, ManifestURL, BucketType, KodoEndpoint, IncrSrcInfo;
  std::optional<int64_t> IsIncrease;
  std::optional<std::string> NewHeaders, SrcPrefix;

  bool operator==(const JobInfo&) const = default;
};

// Every key, absent fields as null, in the control plane's order. A field that is not UTF-8 text
// (a secret that deciphered to other bytes) cannot be written as JSON: an error, never a throw.
cx_common::Result<std::string> EncodeJobInfo(const JobInfo& job);
cx_common::Result<JobInfo> DecodeJobInfo(std::string_view json);
// The JSON of the description for a log line: the four credentials masked, and the secret
// members of the incremental source (its queue token) masked inside "IncrSrcInfo". Bytes that
// are not UTF-8 are replaced, so that a log line never fails.
std::string MaskedJobInfo(const JobInfo& job);

struct WorkerSummary {
  std::optional<int64_t> FileSuccessNumTotal, FileSuccessSizeTotal, FileFailNumTotal, FileFailSizeTotal;
};

// A worker entry of progress and heart reports (the agent schema's WorkerInfo): every key is
// left out when empty or zero.
struct AgentWorkerInfo {
  std::string Ip, Port;
  int32_t IsLeader = 0, AgentStatus = 0;
  int64_t LimitSpeed = 0;
  int32_t IsNew = 0;
  int64_t FileSuccessNumTotal = 0, FileSuccessSizeTotal = 0, FileFailNumTotal = 0, FileFailSizeTotal = 0;
};

// A worker entry of the job-info answer; the numbers other than the flags arrive as JSON strings.
struct WorkerInfo {
  std::optional<std::string> Ip;
  std::optional<int64_t> IsLeader, AgentStatus, LimitSpeed;
  std::optional<std::string> Port;
  std::optional<int64_t> IsNew, FileSuccessNumTotal, FileSuccessSizeTotal, FileFailNumTotal, FileFailSizeTotal;
};

struct MAJobAgentInfo {
  std::optional<std::string> Status, JobId;
  std::vector<WorkerInfo> WorkersInfo;
  std::optional<std::string> JobProgress;
};

struct ChannelIp {
  std::string Ip;
  int64_t ChannelType = 0;
};

struct ReportResult {
  std::optional<std::string> Code, Message;
};

// ---- request bodies (one per action) ----

struct MAReportJobProgressFields {
  static constexpr std::string_view kAction = "MAReportJobProgress";
  std::optional<std::string> JobId;
  std::optional<WorkerSummary> Summary;
  std::vector<AgentWorkerInfo> WorkersInfo;
};
struct MAReportJobResultStoreStatusFields {
  static constexpr std::string_view kAction = "MAReportJobResultStoreStatus";
  std::string JobId, Status;
};
struct MAListMigrationJobsV2Fields {
  static constexpr std::string_view kAction = "MAListMigrationJobsV2";
  std::optional<std::string> JobId;
};
struct MADescribeChannelIpFields {
  static constexpr std::string_view kAction = "MADescribeChannelIp";
};
struct MAReportJobStatusFields {
  static constexpr std::string_view kAction = "MAReportJobStatus";
  std::optional<std::string> JobId, Status;
};
struct MADescribeJobInfoFields {
  static constexpr std::string_view kAction = "MADescribeJobInfo";
  std::optional<std::string> JobId;
};
struct MAReportJobSliceInfoFields {
  static constexpr std::string_view kAction = "MAReportJobSliceInfo";
  std::optional<std::string> JobId;
  std::string JobName, PidNum, FileNum, Size;
};
struct MAReportJobScanInfoFields {
  static constexpr std::string_view kAction = "MAReportJobScanInfo";
  std::string JobId, FitNum, ScanNum;
};
struct ReportJobStopReasonFields {
  static constexpr std::string_view kAction = "ReportJobStopReason";
  std::optional<std::string> JobId, StopReason;
};
struct DescribeTmpSecretFields {
  static constexpr std::string_view kAction = "MADescribeTmpSecret";
  std::optional<std::string> JobId;
};
struct DescribeAccountInfoFields {
  static constexpr std::string_view kAction = "DescribeAccountInfo";
};
struct MAReportJobHeartFields {
  static constexpr std::string_view kAction = "MAReportJobHeart";
  std::optional<std::string> JobId;
  std::vector<AgentWorkerInfo> WorkersInfo;
};

#define CX_DRAVO_FIELDS_CODEC(T)                      \
  cx_common::Result<std::string> EncodeFields(const T&); \
  cx_common::Status DecodeFields(std::string_view, T&);
CX_DRAVO_FIELDS_CODEC(MAReportJobProgressFields)
CX_DRAVO_FIELDS_CODEC(MAReportJobResultStoreStatusFields)
CX_DRAVO_FIELDS_CODEC(MAListMigrationJobsV2Fields)
CX_DRAVO_FIELDS_CODEC(MADescribeChannelIpFields)
CX_DRAVO_FIELDS_CODEC(MAReportJobStatusFields)
CX_DRAVO_FIELDS_CODEC(MADescribeJobInfoFields)
CX_DRAVO_FIELDS_CODEC(MAReportJobSliceInfoFields)
CX_DRAVO_FIELDS_CODEC(MAReportJobScanInfoFields)
CX_DRAVO_FIELDS_CODEC(ReportJobStopReasonFields)
CX_DRAVO_FIELDS_CODEC(DescribeTmpSecretFields)
CX_DRAVO_FIELDS_CODEC(DescribeAccountInfoFields)
CX_DRAVO_FIELDS_CODEC(MAReportJobHeartFields)
#undef CX_DRAVO_FIELDS_CODEC

// A request record: the request base filled for the action (service, version, action, path
// "/", no domain, empty parameter maps) and the action's body fields.
template <typename Fields>
class RequestRecord : public quenlorcloud::common::http::BaseRequest, public Fields {
 public:
  RequestRecord() {
    Init();
    WithApiInfo(std::string(kService), std::string(kVersion), std::string(Fields::kAction));
  }
  cx_common::Result<std::string> ToJson() const override { return EncodeFields(static_cast<const Fields&>(*this)); }
  std::string ToJsonString() const {
    auto r = ToJson();
    return r ? *r : std::string();
  }
  cx_common::Status FromJsonString(std::string_view json) { return DecodeFields(json, static_cast<Fields&>(*this)); }
};

using MAReportJobProgressRequest = RequestRecord<MAReportJobProgressFields>;
using MAReportJobResultStoreStatusReq = RequestRecord<MAReportJobResultStoreStatusFields>;
using MAListMigrationJobsV2Request = RequestRecord<MAListMigrationJobsV2Fields>;
using MADescribeChannelIpRequest = RequestRecord<MADescribeChannelIpFields>;
using MAReportJobStatusRequest = RequestRecord<MAReportJobStatusFields>;
using MADescribeJobInfoRequest = RequestRecord<MADescribeJobInfoFields>;
using MAReportJobSliceInfoRequest = RequestRecord<MAReportJobSliceInfoFields>;
using MAReportJobScanInfoReq = RequestRecord<MAReportJobScanInfoFields>;
using ReportJobStopReasonReq = RequestRecord<ReportJobStopReasonFields>;
using DescribeTmpSecretReq = RequestRecord<DescribeTmpSecretFields>;
using DescribeAccountInfoReq = RequestRecord<DescribeAccountInfoFields>;
using MAReportJobHeartRequest = RequestRecord<MAReportJobHeartFields>;

// ---- result objects (inside "Response") ----

struct ReportResultObject {  // the report actions that answer with "Result"
  std::optional<ReportResult> Result;
  std::optional<std::string> RequestId;
};
// A listed job whose description does not decode (an element that is no object, a member of
// the wrong type): it is left out of JobsInfo and kept here, so that the other jobs are taken.
struct RefusedJob {
  size_t Index = 0;                  // the element's place in the answer's "JobsInfo"
  std::optional<std::string> JobId;  // the element's "JobId", when it is a text
  cx_common::Error Error;
};
struct ListJobsResult {
  std::vector<JobInfo> JobsInfo;
  std::vector<RefusedJob> Refused;  // left out of the record's JSON
  std::optional<std::string> RequestId;
};
struct ChannelIpResult {
  std::vector<ChannelIp> Ips;
  std::optional<std::string> RequestId;
};
struct DescribeJobInfoResult {
  std::optional<MAJobAgentInfo> JobInfo;
  std::optional<std::string> RequestId;
};
struct RequestIdResult {
  std::optional<std::string> RequestId;
};
struct TmpSecretResult {
  std::optional<std::string> RequestId, JobId;
  std::string TmpSecretId, TmpSecretKey, SessionToken;  // enciphered as received
};
struct AccountInfoResult {
  std::optional<std::string> RequestId;
  int64_t AccountArea = 0;
};

#define CX_DRAVO_RESULT_CODEC(T)                                             \
  cx_common::Status DecodeResponse(std::string_view, std::optional<T>&); \
  std::string EncodeResponse(const std::optional<T>&);
CX_DRAVO_RESULT_CODEC(ReportResultObject)
CX_DRAVO_RESULT_CODEC(ListJobsResult)
CX_DRAVO_RESULT_CODEC(ChannelIpResult)
CX_DRAVO_RESULT_CODEC(DescribeJobInfoResult)
CX_DRAVO_RESULT_CODEC(RequestIdResult)
CX_DRAVO_RESULT_CODEC(TmpSecretResult)
CX_DRAVO_RESULT_CODEC(AccountInfoResult)
#undef CX_DRAVO_RESULT_CODEC

// A response record: `Response` is absent when the reply has no "Response" object.
template <typename Result>
class ResponseRecord : public quenlorcloud::common::http::BaseResponse {
 public:
  std::optional<Result> Response;
  cx_common::Status FromJson(std::string_view body) override { return DecodeResponse(body, Response); }
  cx_common::Status FromJsonString(std::string_view body) { return FromJson(body); }
  // The record's JSON; secrets (job credentials, temporary credentials) are masked, so that
  // it is fit for a log line.
  std::string ToJsonString() const { return EncodeResponse(Response); }
};

using MAReportJobProgressResponse = ResponseRecord<ReportResultObject>;
using MAReportJobResultStoreStatusResponse = ResponseRecord<ReportResultObject>;
using MAListMigrationJobsV2Response = ResponseRecord<ListJobsResult>;
using MADescribeChannelIpResponse = ResponseRecord<ChannelIpResult>;
using MAReportJobStatusResponse = ResponseRecord<ReportResultObject>;
using MADescribeJobInfoResponse = ResponseRecord<DescribeJobInfoResult>;
using MAReportJobSliceInfoResponse = ResponseRecord<RequestIdResult>;
using MAReportJobScanInfoResp = ResponseRecord<RequestIdResult>;
using ReportJobStopReasonResp = ResponseRecord<RequestIdResult>;
using DescribeTmpSecretResp = ResponseRecord<TmpSecretResult>;
using DescribeAccountInfoResp = ResponseRecord<AccountInfoResult>;
using MAReportJobHeartResponse = ResponseRecord<ReportResultObject>;

template <typename Resp>
using Reply = cx_common::Result<std::shared_ptr<Resp>>;

// The lister's control-plane client. Methods never retry.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  quenlorcloud::common::Client& Common() { return common_; }

  Reply<MAReportJobProgressResponse> MAReportJobProgress(std::shared_ptr<MAReportJobProgressRequest> req);
  Reply<MAReportJobResultStoreStatusResponse> MAReportJobResultStoreStatus(
      std::shared_ptr<MAReportJobResultStoreStatusReq> req);
  Reply<MAListMigrationJobsV2Response> MAListMigrationJobsV2(std::shared_ptr<MAListMigrationJobsV2Request> req);
  Reply<MADescribeChannelIpResponse> MADescribeChannelIp(std::shared_ptr<MADescribeChannelIpRequest> req);
  Reply<MAReportJobStatusResponse> MAReportJobStatus(std::shared_ptr<MAReportJobStatusRequest> req);
  Reply<MADescribeJobInfoResponse> MADescribeJobInfo(std::shared_ptr<MADescribeJobInfoRequest> req);
  Reply<MAReportJobSliceInfoResponse> MAReportJobSliceInfo(std::shared_ptr<MAReportJobSliceInfoRequest> req);
  Reply<MAReportJobScanInfoResp> MAReportJobScanInfo(std::shared_ptr<MAReportJobScanInfoReq> req);
  Reply<ReportJobStopReasonResp> ReportJobStopReason(std::shared_ptr<ReportJobStopReasonReq> req);
  Reply<DescribeTmpSecretResp> DescribeTmpSecret(std::shared_ptr<DescribeTmpSecretReq> req);
  Reply<DescribeAccountInfoResp> DescribeAccountInfo(std::shared_ptr<DescribeAccountInfoReq> req);
  Reply<MAReportJobHeartResponse> MAReportJobHeart(std::shared_ptr<MAReportJobHeartRequest> req);

 private:
  template <typename Req, typename Resp>
  Reply<Resp> Call(std::shared_ptr<Req> req);
  quenlorcloud::common::Client common_;
};

// The credential (secret id and key, no token), an empty region in the lister's use, the profile
// applied; `transport` replaces the lister's own pool of up to 2000 connections per host (tests
// pass one that trusts their CA). The error is always empty.
cx_common::Result<std::shared_ptr<Client>> NewClient(const quenlorcloud::common::Credential& credential,
                                                     std::string region,
                                                     std::shared_ptr<quenlorcloud::common::profile::ClientProfile> profile,
                                                     fennic::TransportPtr transport = nullptr);

}  // namespace lister::service::models::dravo
