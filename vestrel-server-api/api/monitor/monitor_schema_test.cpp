// The monitor schema judged against field tables written out from the monitor's record
// descriptions (notation in schema_table_testing.h), the service's calls with their kinds and full
// method paths, the JSON names a monitor reads, and the acceptance rule of its answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/vestrel/v1/circuitbreak.pb.h"
#include "monitor/vestrel/v1/grpcapi.grpc.pb.h"
#include "monitor/vestrel/v1/plugininfo.pb.h"
#include "monitor/vestrel/v1/request.pb.h"
#include "monitor/vestrel/v1/response.pb.h"
#include "monitor/vestrel/v1/sdkcache.pb.h"
#include "monitor/vestrel/v1/sdkconfiguration.pb.h"
#include "monitor/vestrel/v1/sdkloadbalance.pb.h"
#include "monitor/vestrel/v1/sdktoken.pb.h"
#include "monitor/vestrel/v1/serviceratelimit.pb.h"
#include "monitor/vestrel/v1/serviceroute.pb.h"
#include "monitor/vestrel/v1/signature.pb.h"
#include "vestrel-server-api/api/monitor/result.h"
#include "vestrel-server-api/api/schema_table_testing.h"
#include "vestrel-server-api/codec/json.h"

namespace {

using namespace schema_table;

// These are import names that several rows of Files() share, spelled as protobuf reports them, by
// the path a file is imported under. They view string literals, so a row may keep them without
// owning any text.
constexpr std::string_view kWrappers = "google/protobuf/wrappers.proto";
constexpr std::string_view kTimestamp = "google/protobuf/timestamp.proto";
// This path and kSignature play two parts in the table: each names a row of its own and also
// stands among the imports of other rows.
constexpr std::string_view kToken = "monitor/vestrel/v1/sdktoken.proto";
constexpr std::string_view kSignature = "monitor/vestrel/v1/signature.proto";

// Each row gives a schema file's path, its package, its imports and an anchor, the descriptor of
// one record through which the file itself can be reached. The row of grpcapi.proto must stay
// last, because FilesHaveTheirPackagesAndImports takes it with Files().back(), and it must remain
// the one with a null anchor, because the tests filter on that.
const std::vector<FileRow>& Files() {
  // The list is built on the first call and shared after that, so the descriptor() calls run when
  // a test asks for them and not during static initialisation. The order of the imports is not
  // uniform: circuitbreak.proto has the signature before the timestamp, serviceratelimit.proto has
  // it after. Keep each list as it stands when adding to it, since the last row at least is
  // compared in order.
  static const std::vector<FileRow> files = {
      {"monitor/vestrel/v1/response.proto", "v1", {kWrappers}, v1::StatResponse::descriptor()},
      {kToken, "v1", {}, v1::SDKToken::descriptor()},
      {kSignature, "v1", {}, v1::MonitorSignature::descriptor()},
      {"monitor/vestrel/v1/request.proto", "v1", {kWrappers, kToken, kSignature}, v1::SDKAPIStatistics::descriptor()},
      {"monitor/vestrel/v1/sdkconfiguration.proto", "v1", {kToken, kSignature, kTimestamp}, v1::SDKConfig::descriptor()},
      {"monitor/vestrel/v1/sdkcache.proto", "v1", {kToken, kSignature, kTimestamp}, v1::ServiceInfo::descriptor()},
      {"monitor/vestrel/v1/circuitbreak.proto", "v1", {kToken, kSignature, kTimestamp},
       v1::ServiceCircuitbreak::descriptor()},
      {"monitor/vestrel/v1/serviceratelimit.proto", "v1", {kToken, kTimestamp, kSignature},
       v1::RateLimitRecord::descriptor()},
      {"monitor/vestrel/v1/serviceroute.proto", "v1", {kToken, kTimestamp, kSignature},
       v1::ServiceRouteRecord::descriptor()},
      {"monitor/vestrel/v1/plugininfo.proto", "v1", {kToken, kSignature}, v1::PluginAPIStatistics::descriptor()},
      {"monitor/vestrel/v1/sdkloadbalance.proto", "v1", {kToken, kSignature}, v1::ServiceLoadBalanceInfo::descriptor()},
      {"monitor/vestrel/v1/grpcapi.proto", "v1",
       {"monitor/vestrel/v1/request.proto", "monitor/vestrel/v1/response.proto", "monitor/vestrel/v1/sdkconfiguration.proto",
        "monitor/vestrel/v1/sdkcache.proto", "monitor/vestrel/v1/circuitbreak.proto", "monitor/vestrel/v1/plugininfo.proto",
        "monitor/vestrel/v1/sdkloadbalance.proto", "monitor/vestrel/v1/serviceratelimit.proto",
        "monitor/vestrel/v1/serviceroute.proto"},
       // The service file declares no record; the service's descriptor reaches its file.
       nullptr},
  };
  // The reference is const and the list is shared by the tests, so a test that wants fewer rows
  // copies it and erases from the copy.
  return files;
}

// clang-format off
const std::vector<FieldRow> kFields = {
    {"v1.StatResponse", 1, "id", "StringValue", "", ""},
    {"v1.StatResponse", 2, "code", "UInt32Value", "", ""},
    {"v1.StatResponse", 3, "info", "StringValue", "", ""},
    {"v1.SDKToken", 1, "ip", "string", "", ""},
    {"v1.SDKToken", 2, "pid", "uint32", "", ""},
    {"v1.SDKToken", 3, "uid", "string", "", ""},
    {"v1.SDKToken", 4, "client", "string", "", ""},
    {"v1.SDKToken", 5, "version", "string", "", ""},
    {"v1.SDKToken", 6, "pod_name", "string", "", ""},
    {"v1.SDKToken", 7, "host_name", "string", "", ""},
    {"v1.MonitorSignature", 1, "app_id", "string", "", "app_id"},
    {"v1.MonitorSignature", 2, "id", "string", "", ""},
    {"v1.MonitorSignature", 3, "signature", "string", "", ""},
    {"v1.MonitorSignature", 4, "timestamp", "int64", "", ""},
    {"v1.SDKAPIStatistics", 1, "id", "StringValue", "", ""},
    {"v1.SDKAPIStatistics", 2, "key", "v1.SDKAPIStatisticsKey", "", ""},
    {"v1.SDKAPIStatistics", 3, "value", "v1.Indicator", "", ""},
    {"v1.SDKAPIStatistics", 4, "signature", "v1.MonitorSignature", "", ""},
    {"v1.SDKAPIStatisticsKey", 1, "client_host", "StringValue", "", ""},
    {"v1.SDKAPIStatisticsKey", 2, "sdk_api", "StringValue", "", ""},
    {"v1.SDKAPIStatisticsKey", 3, "res_code", "StringValue", "", ""},
    {"v1.SDKAPIStatisticsKey", 4, "success", "BoolValue", "", ""},
    {"v1.SDKAPIStatisticsKey", 5, "delay_range", "StringValue", "", ""},
    {"v1.SDKAPIStatisticsKey", 6, "client_version", "StringValue", "", ""},
    {"v1.SDKAPIStatisticsKey", 7, "client_type", "StringValue", "", ""},
    {"v1.SDKAPIStatisticsKey", 8, "result", "v1.APIResultType", "", ""},
    {"v1.SDKAPIStatisticsKey", 9, "uid", "string", "", ""},
    {"v1.Indicator", 1, "total_request_per_minute", "UInt32Value", "", ""},
    {"v1.ServiceStatistics", 1, "id", "StringValue", "", ""},
    {"v1.ServiceStatistics", 2, "key", "v1.ServiceStatisticsKey", "", ""},
    {"v1.ServiceStatistics", 3, "value", "v1.ServiceIndicator", "", ""},
    {"v1.ServiceStatistics", 4, "sdk_token", "v1.SDKToken", "", ""},
    {"v1.ServiceStatistics", 5, "signature", "v1.MonitorSignature", "", ""},
    {"v1.ServiceStatisticsKey", 1, "caller_host", "StringValue", "", ""},
    {"v1.ServiceStatisticsKey", 2, "namespace", "StringValue", "", ""},
    {"v1.ServiceStatisticsKey", 3, "service", "StringValue", "", ""},
    {"v1.ServiceStatisticsKey", 4, "instance_host", "StringValue", "", ""},
    {"v1.ServiceStatisticsKey", 5, "success", "BoolValue", "", ""},
    {"v1.ServiceStatisticsKey", 6, "res_code_int32", "int32", "", ""},
    {"v1.ServiceStatisticsKey", 7, "res_code_string", "StringValue", "", ""},
    {"v1.ServiceIndicator", 1, "total_request_per_minute", "UInt32Value", "", ""},
    {"v1.ServiceIndicator", 2, "total_delay_per_minute", "UInt64Value", "", ""},
    {"v1.ServerStatistics", 1, "id", "StringValue", "", ""},
    {"v1.ServerStatistics", 2, "key", "v1.ServerStatisticsKey", "", ""},
    {"v1.ServerStatistics", 3, "value", "v1.Indicator", "", ""},
    {"v1.ServerStatistics", 4, "signature", "v1.MonitorSignature", "", ""},
    {"v1.ServerStatisticsKey", 1, "server_host", "StringValue", "", ""},
    {"v1.ServerStatisticsKey", 2, "resource", "StringValue", "", ""},
    {"v1.ServerStatisticsKey", 3, "operation", "StringValue", "", ""},
    {"v1.ServerStatisticsKey", 4, "code", "StringValue", "", ""},
    {"v1.ServerStatisticsKey", 5, "success", "BoolValue", "", ""},
    {"v1.ServerStatisticsKey", 6, "delay_range", "StringValue", "", ""},
    {"v1.BatchServiceStatistics", 1, "statistics", "v1.ServiceStatistics", "repeated", ""},
    {"v1.SDKConfig", 1, "token", "v1.SDKToken", "", ""},
    {"v1.SDKConfig", 2, "config", "string", "", ""},
    {"v1.SDKConfig", 3, "take_effect_time", "Timestamp", "", ""},
    {"v1.SDKConfig", 4, "location", "string", "", ""},
    {"v1.SDKConfig", 5, "version", "string", "", ""},
    {"v1.SDKConfig", 6, "client", "string", "", ""},
    {"v1.SDKConfig", 7, "plugins", "string", "", ""},
    {"v1.SDKConfig", 8, "init_finish_time", "Timestamp", "", ""},
    {"v1.SDKConfig", 9, "report_time", "Timestamp", "", ""},
    {"v1.SDKConfig", 10, "signature", "v1.MonitorSignature", "", ""},
    {"v1.CircuitbreakChange", 1, "time", "Timestamp", "", ""},
    {"v1.CircuitbreakChange", 2, "change_seq", "uint32", "", ""},
    {"v1.CircuitbreakChange", 3, "change", "v1.StatusChange", "", ""},
    {"v1.CircuitbreakChange", 4, "reason", "string", "", ""},
    {"v1.CircuitbreakHistory", 1, "ip", "string", "", ""},
    {"v1.CircuitbreakHistory", 2, "port", "uint32", "", ""},
    {"v1.CircuitbreakHistory", 3, "vpc_id", "string", "", ""},
    {"v1.CircuitbreakHistory", 4, "changes", "v1.CircuitbreakChange", "repeated", ""},
    {"v1.CircuitbreakHistory", 5, "labels", "string", "", ""},
    {"v1.CircuitbreakHistory", 6, "ruleId", "string", "", ""},
    {"v1.SubsetCbHistory", 1, "subset", "string", "", ""},
    {"v1.SubsetCbHistory", 2, "labels", "string", "", ""},
    {"v1.SubsetCbHistory", 3, "ruleId", "string", "", ""},
    {"v1.SubsetCbHistory", 4, "changes", "v1.CircuitbreakChange", "repeated", ""},
    {"v1.RecoverAllChange", 1, "time", "Timestamp", "", ""},
    {"v1.RecoverAllChange", 2, "instance_info", "string", "", ""},
    {"v1.RecoverAllChange", 3, "change", "v1.RecoverAllStatus", "", ""},
    {"v1.RecoverAllChange", 4, "reason", "string", "", ""},
    {"v1.ServiceCircuitbreak", 1, "id", "string", "", ""},
    {"v1.ServiceCircuitbreak", 2, "sdk_token", "v1.SDKToken", "", ""},
    {"v1.ServiceCircuitbreak", 3, "namespace", "string", "", ""},
    {"v1.ServiceCircuitbreak", 4, "service", "string", "", ""},
    {"v1.ServiceCircuitbreak", 5, "recover_all", "v1.RecoverAllChange", "repeated", ""},
    {"v1.ServiceCircuitbreak", 6, "instance_circuitbreak", "v1.CircuitbreakHistory", "repeated", ""},
    {"v1.ServiceCircuitbreak", 7, "subset_circuitbreak", "v1.SubsetCbHistory", "repeated", ""},
    {"v1.ServiceCircuitbreak", 8, "signature", "v1.MonitorSignature", "", ""},
    {"v1.RevisionHistory", 1, "time", "Timestamp", "", ""},
    {"v1.RevisionHistory", 2, "change_seq", "uint32", "", ""},
    {"v1.RevisionHistory", 3, "revision", "string", "", ""},
    {"v1.RevisionHistory", 4, "instance_change", "v1.InstancesChange", "", ""},
    {"v1.RevisionHistory", 5, "mesh_service_change", "v1.MeshServicesChange", "", ""},
    {"v1.ChangeInstance", 1, "vpc_id", "string", "", ""},
    {"v1.ChangeInstance", 2, "host", "string", "", ""},
    {"v1.ChangeInstance", 3, "port", "uint32", "", ""},
    {"v1.ChangeInstance", 4, "info", "string", "", ""},
    {"v1.InstancesChange", 1, "old_count", "uint32", "", ""},
    {"v1.InstancesChange", 2, "new_count", "uint32", "", ""},
    {"v1.InstancesChange", 3, "modified_instances", "v1.ChangeInstance", "repeated", ""},
    {"v1.InstancesChange", 4, "added_instances", "v1.ChangeInstance", "repeated", ""},
    {"v1.InstancesChange", 5, "deleted_instances", "v1.ChangeInstance", "repeated", ""},
    {"v1.InstancesHistory", 1, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.RoutingHistory", 1, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.RateLimitHistory", 1, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.MeshServicesHistory", 1, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.SingleRateLimitRuleHistory", 1, "rule_id", "string", "", ""},
    {"v1.SingleRateLimitRuleHistory", 2, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.ServiceInfo", 1, "id", "string", "", ""},
    {"v1.ServiceInfo", 2, "sdk_token", "v1.SDKToken", "", ""},
    {"v1.ServiceInfo", 3, "namespace", "string", "", ""},
    {"v1.ServiceInfo", 4, "service", "string", "", ""},
    {"v1.ServiceInfo", 5, "instances_history", "v1.InstancesHistory", "", ""},
    {"v1.ServiceInfo", 6, "instance_eliminated", "bool", "", ""},
    {"v1.ServiceInfo", 7, "routing_history", "v1.RoutingHistory", "", ""},
    {"v1.ServiceInfo", 8, "routing_eliminated", "bool", "", ""},
    {"v1.ServiceInfo", 9, "rate_limit_history", "v1.RateLimitHistory", "", ""},
    {"v1.ServiceInfo", 10, "single_rate_limit_histories", "v1.SingleRateLimitRuleHistory", "repeated", ""},
    {"v1.ServiceInfo", 11, "rate_limit_eliminated", "bool", "", ""},
    {"v1.ServiceInfo", 12, "signature", "v1.MonitorSignature", "", ""},
    {"v1.SingleMeshResourceRuleHistory", 1, "name", "string", "", ""},
    {"v1.SingleMeshResourceRuleHistory", 2, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.SingleMeshResourceRuleHistory", 3, "mesh_resource_deleted", "bool", "", ""},
    {"v1.MeshResourceInfo", 1, "id", "string", "", ""},
    {"v1.MeshResourceInfo", 2, "sdk_token", "v1.SDKToken", "", ""},
    {"v1.MeshResourceInfo", 3, "mesh_id", "string", "", ""},
    {"v1.MeshResourceInfo", 4, "type_url", "string", "", ""},
    {"v1.MeshResourceInfo", 5, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.MeshResourceInfo", 6, "mesh_config_deleted", "bool", "", ""},
    {"v1.MeshResourceInfo", 7, "single_mesh_resource_history", "v1.SingleMeshResourceRuleHistory", "repeated", ""},
    {"v1.MeshResourceInfo", 8, "signature", "v1.MonitorSignature", "", ""},
    {"v1.ChangeMeshService", 1, "mesh_namespace", "string", "", ""},
    {"v1.ChangeMeshService", 2, "mesh_service", "string", "", ""},
    {"v1.ChangeMeshService", 3, "info", "string", "", ""},
    {"v1.MeshServicesChange", 1, "old_count", "uint32", "", ""},
    {"v1.MeshServicesChange", 2, "new_count", "uint32", "", ""},
    {"v1.MeshServicesChange", 3, "modified_services", "v1.ChangeMeshService", "repeated", ""},
    {"v1.MeshServicesChange", 4, "added_services", "v1.ChangeMeshService", "repeated", ""},
    {"v1.MeshServicesChange", 5, "deleted_services", "v1.ChangeMeshService", "repeated", ""},
    {"v1.SingleMeshServiceHistory", 1, "mesh_namespace", "string", "", ""},
    {"v1.SingleMeshServiceHistory", 2, "mesh_service", "string", "", ""},
    {"v1.SingleMeshServiceHistory", 3, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.SingleMeshServiceHistory", 4, "mesh_service_deleted", "bool", "", ""},
    {"v1.MeshInfo", 1, "id", "string", "", ""},
    {"v1.MeshInfo", 2, "sdk_token", "v1.SDKToken", "", ""},
    {"v1.MeshInfo", 3, "mesh_id", "string", "", ""},
    {"v1.MeshInfo", 4, "revision", "v1.RevisionHistory", "repeated", ""},
    {"v1.MeshInfo", 5, "mesh_deleted", "bool", "", ""},
    {"v1.MeshInfo", 6, "mesh_services_history", "v1.MeshServicesHistory", "", ""},
    {"v1.MeshInfo", 7, "single_mesh_service_history", "v1.SingleMeshServiceHistory", "repeated", ""},
    {"v1.MeshInfo", 8, "signature", "v1.MonitorSignature", "", ""},
    {"v1.RateLimitRecord", 1, "id", "string", "", ""},
    {"v1.RateLimitRecord", 2, "sdk_token", "v1.SDKToken", "", ""},
    {"v1.RateLimitRecord", 3, "namespace", "string", "", ""},
    {"v1.RateLimitRecord", 4, "service", "string", "", ""},
    {"v1.RateLimitRecord", 5, "rule_id", "string", "", ""},
    {"v1.RateLimitRecord", 6, "subset", "string", "", ""},
    {"v1.RateLimitRecord", 7, "rate_limiter", "string", "", ""},
    {"v1.RateLimitRecord", 8, "labels", "string", "", ""},
    {"v1.RateLimitRecord", 9, "limit_stats", "v1.LimitStat", "repeated", ""},
    {"v1.RateLimitRecord", 10, "threshold_changes", "v1.ThresholdChange", "repeated", ""},
    {"v1.RateLimitRecord", 11, "requests_count", "v1.LimitRequestsCount", "", ""},
    {"v1.RateLimitRecord", 12, "request_counts", "v1.LimitRequestsCount", "repeated", ""},
    {"v1.RateLimitRecord", 13, "signature", "v1.MonitorSignature", "", ""},
    {"v1.LimitStat", 1, "time", "Timestamp", "", ""},
    {"v1.LimitStat", 2, "period_times", "uint32", "", ""},
    {"v1.LimitStat", 3, "reason", "string", "", ""},
    {"v1.LimitStat", 4, "mode", "v1.LimitMode", "", ""},
    {"v1.LimitStat", 5, "pass", "uint32", "", ""},
    {"v1.LimitStat", 6, "limit_duration", "uint32", "", ""},
    {"v1.LimitRequestsCount", 1, "time", "Timestamp", "", ""},
    {"v1.LimitRequestsCount", 2, "total_requests", "uint32", "", ""},
    {"v1.LimitRequestsCount", 3, "pass_requests", "uint32", "", ""},
    {"v1.LimitRequestsCount", 4, "reject_requests", "uint32", "", ""},
    {"v1.LimitRequestsCount", 5, "mode", "v1.LimitMode", "", ""},
    {"v1.ThresholdChange", 1, "time", "Timestamp", "", ""},
    {"v1.ThresholdChange", 2, "oldThreshold", "string", "", ""},
    {"v1.ThresholdChange", 3, "newThreshold", "string", "", ""},
    {"v1.ThresholdChange", 4, "reason", "string", "", ""},
    {"v1.ServiceRouteRecord", 1, "id", "string", "", ""},
    {"v1.ServiceRouteRecord", 2, "sdk_token", "v1.SDKToken", "", ""},
    {"v1.ServiceRouteRecord", 3, "namespace", "string", "", ""},
    {"v1.ServiceRouteRecord", 4, "service", "string", "", ""},
    {"v1.ServiceRouteRecord", 5, "time", "Timestamp", "", ""},
    {"v1.ServiceRouteRecord", 6, "records", "v1.RouteRecord", "repeated", ""},
    {"v1.ServiceRouteRecord", 7, "signature", "v1.MonitorSignature", "", ""},
    {"v1.RouteRecord", 1, "plugin_name", "string", "", ""},
    {"v1.RouteRecord", 2, "results", "v1.RouteResult", "repeated", ""},
    {"v1.RouteRecord", 3, "src_namespace", "string", "", ""},
    {"v1.RouteRecord", 4, "src_service", "string", "", ""},
    {"v1.RouteRecord", 5, "rule_type", "v1.RouteRecord.RuleType", "", ""},
    {"v1.RouteResult", 1, "ret_code", "string", "", ""},
    {"v1.RouteResult", 2, "period_times", "uint32", "", ""},
    {"v1.RouteResult", 3, "route_status", "string", "", ""},
    {"v1.RouteResult", 4, "cluster", "string", "", ""},
    {"v1.PluginAPIStatistics", 1, "id", "string", "", ""},
    {"v1.PluginAPIStatistics", 2, "token", "v1.SDKToken", "", ""},
    {"v1.PluginAPIStatistics", 3, "plugin_api", "v1.PluginAPIKey", "", ""},
    {"v1.PluginAPIStatistics", 4, "results", "v1.PluginAPIResult", "repeated", ""},
    {"v1.PluginAPIStatistics", 5, "signature", "v1.MonitorSignature", "", ""},
    {"v1.PluginAPIKey", 1, "plugin_type", "string", "", ""},
    {"v1.PluginAPIKey", 2, "plugin_name", "string", "", ""},
    {"v1.PluginAPIKey", 3, "plugin_method", "string", "", ""},
    {"v1.PluginAPIResult", 1, "ret_code", "string", "", ""},
    {"v1.PluginAPIResult", 2, "total_requests_per_minute", "uint32", "", ""},
    {"v1.PluginAPIResult", 3, "type", "v1.PluginAPIResultType", "", ""},
    {"v1.PluginAPIResult", 4, "delay_range", "string", "", ""},
    {"v1.ServiceLoadBalanceInfo", 1, "id", "string", "", ""},
    {"v1.ServiceLoadBalanceInfo", 2, "token", "v1.SDKToken", "", ""},
    {"v1.ServiceLoadBalanceInfo", 3, "namespace", "string", "", ""},
    {"v1.ServiceLoadBalanceInfo", 4, "service", "string", "", ""},
    {"v1.ServiceLoadBalanceInfo", 5, "loadbalancer", "string", "", ""},
    {"v1.ServiceLoadBalanceInfo", 6, "total_choose_num", "uint32", "", ""},
    {"v1.ServiceLoadBalanceInfo", 7, "instance_info", "v1.InstanceLoadBalanceInfo", "repeated", ""},
    {"v1.ServiceLoadBalanceInfo", 8, "signature", "v1.MonitorSignature", "", ""},
    {"v1.InstanceLoadBalanceInfo", 1, "ip", "string", "", ""},
    {"v1.InstanceLoadBalanceInfo", 2, "port", "uint32", "", ""},
    {"v1.InstanceLoadBalanceInfo", 3, "vpc_id", "string", "", ""},
    {"v1.InstanceLoadBalanceInfo", 4, "choose_num", "uint32", "", ""},
};

// Each row is the enum's full name, a value's name and its number. Protobuf puts value names in
// the scope around the enum and not inside it, so two enums directly in v1 could not both declare
// Unknown. StatusChange has that name in v1, while RuleType may use it again because it is nested
// in RouteRecord, which is also why its full name is v1.RouteRecord.RuleType. Each enum here
// starts with a value numbered 0, which proto3 requires and which a reader gets when the field is
// absent.
const std::vector<EnumRow> kEnums = {
    {"v1.APIResultType", "UnknownType", 0},
    {"v1.APIResultType", "Success", 1},
    {"v1.APIResultType", "UserFail", 2},
    {"v1.APIResultType", "VestrelFail", 3},
    {"v1.StatusChange", "Unknown", 0},
    {"v1.StatusChange", "CloseToOpen", 1},
    {"v1.StatusChange", "OpenToHalfOpen", 2},
    {"v1.StatusChange", "HalfOpenToOpen", 3},
    {"v1.StatusChange", "HalfOpenToClose", 4},
    {"v1.StatusChange", "CloseToPreserved", 5},
    {"v1.StatusChange", "PreservedToClose", 6},
    {"v1.StatusChange", "PreservedToOpen", 7},
    {"v1.RecoverAllStatus", "Invalid", 0},
    {"v1.RecoverAllStatus", "Start", 1},
    {"v1.RecoverAllStatus", "End", 2},
    {"v1.LimitMode", "UnknownMode", 0},
    {"v1.LimitMode", "GlobalMode", 1},
    {"v1.LimitMode", "LocalMode", 2},
    {"v1.LimitMode", "DegradeMode", 3},
    {"v1.RouteRecord.RuleType", "Unknown", 0},
    {"v1.RouteRecord.RuleType", "DestRule", 1},
    {"v1.RouteRecord.RuleType", "SrcRule", 2},
    {"v1.PluginAPIResultType", "UnknownResult", 0},
    {"v1.PluginAPIResultType", "APISuccess", 1},
    {"v1.PluginAPIResultType", "APIFail", 2},
};
// clang-format on

// The service file declares no record to name, and the gRPC code names none of its descriptors:
// naming its table links it in.
const google::protobuf::ServiceDescriptor* GrpcApi() {
  // The pointer itself is volatile, so the compiler has to store and read it and cannot drop the
  // reference to the symbol. That reference makes the linker take the generated object out of a
  // static library, and its start-up code then registers the file in the generated pool. The
  // symbol spells the schema's path with _2f for a slash and _2e for a dot, so moving or renaming
  // grpcapi.proto changes it and this line must follow.
  const void* volatile anchor = &descriptor_table_monitor_2fvestrel_2fv1_2fgrpcapi_2eproto;
  // The address of a table that is linked in is not null; the comparison is there to give the
  // volatile pointer a read.
  if (anchor == nullptr) return nullptr;
  // The lookup goes by full name, v1.GrpcAPI, and gives null when no registered file declares that
  // service. Callers therefore assert on the result before they follow it to methods or to the
  // file.
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(v1::GrpcAPI::service_full_name());
}

// Two routes lead to the schema files here. Rows with an anchor go to CheckFiles, while the
// service file is reached from the service's descriptor and compared by hand below.
TEST(MonitorSchema, FilesHaveTheirPackagesAndImports) {
  std::vector<FileRow> files = Files();
  // The service file's row is judged through the service.
  EXPECT_STREQ(v1::GrpcAPI::service_full_name(), "v1.GrpcAPI");
  const auto* sd = GrpcApi();
  ASSERT_NE(sd, nullptr);
  // A null anchor offers no descriptor to follow to a file, so that row is taken out before the
  // shared check sees it. Only the copy shrinks; Files() still holds the row that is read further
  // down.
  std::erase_if(files, [](const FileRow& f) { return f.anchor == nullptr; });
  CheckFiles(files);
  const google::protobuf::FileDescriptor* fd = sd->file();
  EXPECT_EQ(fd->name(), "monitor/vestrel/v1/grpcapi.proto");
  std::vector<std::string> imports;
  // Dependencies come in the order of the import statements, so the collected list can be compared
  // with the row position by position.
  for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
  // This reads the full list and not the filtered copy, whose last row would now be that of
  // sdkloadbalance.proto.
  const FileRow& row = Files().back();
  // The row holds string views and protobuf gives strings, so the views are turned into strings
  // first. Whole lists are compared: a missing, an additional or a moved import among the nine
  // fails alike.
  EXPECT_EQ(imports, std::vector<std::string>(row.imports.begin(), row.imports.end()));
}

// A row of kFields holds the record's full name, the field's number, its name, its type, a label
// and a JSON name. Google's wrapper and timestamp types appear by their short names, the monitor's
// own types by their full ones. The label is either empty or "repeated". The JSON name is filled
// in for a single field, app_id of MonitorSignature, which keeps its underscore in JSON where
// pod_name of SDKToken becomes podName. Numbers are the wire contract: a renumbered field would be
// misread by a peer built on the old schema, even with its name unchanged.
TEST(MonitorSchema, EveryFieldRowMatchesTheSchema) { CheckFieldRows(kFields); }

// The test above starts from the rows and looks for them in the schema; this one starts from the
// schema and looks for rows. Both directions are needed: a field newly added to a record leaves
// each existing row true, and only the search from the schema's side can notice that the tables
// lack it. Whoever adds a field or an enum value adds its row too.
TEST(MonitorSchema, EveryDeclaredFieldAndValueHasARow) {
  std::vector<FileRow> files = Files();
  // Leaving out the service file loses nothing here, as it declares no record and so has no fields
  // to look up.
  std::erase_if(files, [](const FileRow& f) { return f.anchor == nullptr; });
  // This is the one place where kEnums is used, so a wrong name or number in that table can show
  // up only through this call.
  CheckEveryDeclaredHasARow(files, kFields, kEnums);
}

// One flag is enough for both directions, because a call here streams both ways or not at all.
// There is no column for the answer either, since the test expects v1.StatResponse from each call.
// A call that streamed one way, or answered with another record, would need a new column.
struct CallRow {
  std::string_view name;
  bool clientStreams;
  std::string_view request;
  std::string_view path;
};

// Eleven of the rows stream and three do not. The record cannot be guessed from the call's name:
// CollectSDKCache takes v1.ServiceInfo and CollectMeshConfig takes v1.MeshInfo. Two calls can also
// share a record, as CollectServiceStatistics and AggregateServiceStatistics do, the first as a
// stream and the second as a single message.
TEST(MonitorSchema, TheServiceHasItsFourteenCallsWithTheirKindsAndPaths) {
  // Every stream is both ways; the three unary calls are one record and one answer.
  const std::vector<CallRow> calls = {
      {"CollectServerStatistics", true, "v1.ServerStatistics", "/v1.GrpcAPI/CollectServerStatistics"},
      {"CollectSDKAPIStatistics", true, "v1.SDKAPIStatistics", "/v1.GrpcAPI/CollectSDKAPIStatistics"},
      {"CollectServiceStatistics", true, "v1.ServiceStatistics", "/v1.GrpcAPI/CollectServiceStatistics"},
      {"CollectSDKConfiguration", false, "v1.SDKConfig", "/v1.GrpcAPI/CollectSDKConfiguration"},
      {"CollectSDKCache", true, "v1.ServiceInfo", "/v1.GrpcAPI/CollectSDKCache"},
      {"CollectCircuitBreak", true, "v1.ServiceCircuitbreak", "/v1.GrpcAPI/CollectCircuitBreak"},
      {"CollectPluginStatistics", true, "v1.PluginAPIStatistics", "/v1.GrpcAPI/CollectPluginStatistics"},
      {"CollectLoadBalanceInfo", true, "v1.ServiceLoadBalanceInfo", "/v1.GrpcAPI/CollectLoadBalanceInfo"},
      {"CollectRateLimitRecord", true, "v1.RateLimitRecord", "/v1.GrpcAPI/CollectRateLimitRecord"},
      {"CollectRouteRecord", true, "v1.ServiceRouteRecord", "/v1.GrpcAPI/CollectRouteRecord"},
      {"CollectMeshConfig", true, "v1.MeshInfo", "/v1.GrpcAPI/CollectMeshConfig"},
      {"CollectMeshResource", true, "v1.MeshResourceInfo", "/v1.GrpcAPI/CollectMeshResource"},
      {"AggregateServiceStatistics", false, "v1.ServiceStatistics", "/v1.GrpcAPI/AggregateServiceStatistics"},
      {"AggregateBatchServiceStatistics", false, "v1.BatchServiceStatistics", "/v1.GrpcAPI/AggregateBatchServiceStatistics"},
  };
  const auto* sd = GrpcApi();
  ASSERT_NE(sd, nullptr);
  // The counts must agree before the loop, which walks the schema's methods and uses the same
  // index on the table; with one method more than rows, calls[i] would run past the end.
  ASSERT_EQ(sd->method_count(), static_cast<int>(calls.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    // Row and method are paired by position and not by name, so the table has to follow the order
    // of declaration. Two calls swapped in the schema would fail at both positions, beginning with
    // their names.
    const CallRow& row = calls[i];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(m->name(), row.name);
    EXPECT_EQ(m->client_streaming(), row.clientStreams);
    // The same flag is compared again on purpose: a call that streams only its requests passes the
    // line above and fails here.
    EXPECT_EQ(m->server_streaming(), row.clientStreams);
    EXPECT_EQ(m->input_type()->full_name(), row.request);
    EXPECT_EQ(m->output_type()->full_name(), "v1.StatResponse");
    // gRPC forms a call's path as a slash, the service's full name, a slash and the method's name.
    // Package, service and method are therefore all part of what a client calls, and renaming any
    // of them cuts off peers that use the old path.
    EXPECT_EQ("/" + sd->full_name() + "/" + m->name(), row.path);
  }
}

// Each comparison takes the whole text, so it checks the spelling of the names and also that
// fields left unset do not appear.
TEST(MonitorSchema, JsonNamesAreTheOnesAMonitorReads) {
  v1::MonitorSignature sig;
  sig.set_app_id("app");
  sig.set_timestamp(1700000000);
  auto json = vestrel_server_api::codec::ToJson(sig);
  // The result may hold an error instead of text, so it is asserted before it is dereferenced,
  // here and after both later conversions.
  ASSERT_TRUE(json);
  // app_id would be appId by protobuf's default rule; its row in kFields carries the explicit JSON
  // name that prevents this. The timestamp is an int64 and therefore a quoted string, which a
  // reader has to parse into a number itself. The unset id and signature are absent.
  EXPECT_EQ(*json, R"({"app_id":"app","timestamp":"1700000000"})");

  v1::SDKToken token;
  token.set_pod_name("pod-1");
  token.set_host_name("h");
  json = vestrel_server_api::codec::ToJson(token);
  ASSERT_TRUE(json);
  // These two fields have no JSON name of their own, so the default rule drops the underscore and
  // raises the next letter: host_name becomes hostName.
  EXPECT_EQ(*json, R"({"podName":"pod-1","hostName":"h"})");

  v1::ThresholdChange change;
  change.set_oldthreshold("1/s");
  json = vestrel_server_api::codec::ToJson(change);
  ASSERT_TRUE(json);
  // This field is already in camel case in the schema, so its JSON name is the same; newThreshold
  // was not set and is left out.
  EXPECT_EQ(*json, R"({"oldThreshold":"1/s"})");
}

TEST(MonitorSchema, AResultCodeOfZeroStillSetsItsOneofMember) {
  v1::ServiceStatisticsKey key;
  // Outside a oneof, a proto3 int32 without the optional keyword is not written when it is 0.
  // Within one, setting the member also records which member is present, and that record decides
  // whether it is written.
  key.set_res_code_int32(0);
  std::string wire;
  ASSERT_TRUE(key.SerializeToString(&wire));
  // Field 6, varint, value 0: a present member of a oneof goes on the wire even at zero.
  EXPECT_EQ(wire, std::string("\x30\x00", 2));
  v1::ServiceStatisticsKey back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // The case tells a result code of 0 from no code at all. The getter alone could not, since it
  // returns 0 for both; with nothing set the case would be the oneof's NOT_SET value.
  EXPECT_EQ(back.res_code_case(), v1::ServiceStatisticsKey::kResCodeInt32);
  EXPECT_FALSE(back.has_res_code_string());
}

// An answer counts as acceptance of a record only if both parts hold. The second and third rows
// break one part each while the other stays right, so neither check can hide behind the other.
TEST(MonitorResult, AcceptanceNeedsTheRecordsIdAndTheSuccessCode) {
  struct Case {
    const char* what;
    // The optional separates an id that is absent from one that is present and empty, a difference
    // the wrapper message keeps on the wire and a plain string field would lose. The code is
    // optional for the same reason.
    std::optional<std::string> id;
    std::optional<uint32_t> code;
    std::string recordId;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"right id, success", "svc-1", 200000, "svc-1", true},
      {"right id, another code", "svc-1", 400001, "svc-1", false},
      {"another id, success", "svc-2", 200000, "svc-1", false},
      {"no id", std::nullopt, 200000, "svc-1", false},
      {"no code", "svc-1", std::nullopt, "svc-1", false},
      {"no id for a record without one", std::nullopt, 200000, "", false},
      {"an empty id echoed", "", 200000, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v1::StatResponse reply;
    // Calling mutable_id() creates the wrapper even when the text put into it is empty. That is
    // why the call sits behind the check: for a row with no id it must not run at all, or the
    // reply would carry an empty id.
    if (c.id) reply.mutable_id()->set_value(*c.id);
    if (c.code) reply.mutable_code()->set_value(*c.code);
    // The last two rows differ only in whether the wrapper exists, with an empty record id in
    // both. Reading a missing wrapper gives its default, an empty string, so comparing values
    // alone would accept both; the expected false for the missing one demands a test for presence
    // first. A missing code would read as 0, which is not the success code 200000.
    EXPECT_EQ(vestrel_server_api::monitor::Accepted(reply, c.recordId), c.accepted);
  }
}

TEST(MonitorResult, CodeTexts) {
  using vestrel_server_api::monitor::CodeText;
  // The texts are compared letter for letter, so changing the wording in CodeText means changing
  // it here.
  EXPECT_EQ(CodeText(200000), "receive success");
  EXPECT_EQ(CodeText(400001), "incomplete record");
  EXPECT_EQ(CodeText(400002), "record parse fail");
  EXPECT_EQ(CodeText(401001), "access is not approved");
  EXPECT_EQ(CodeText(500000), "execute exception");
  // An unlisted code gives an empty text and no error. 200001 is the neighbour of the success
  // code, which shows that texts belong to exact codes and not to ranges; a caller that prints the
  // text should print the number with it.
  EXPECT_EQ(CodeText(200001), "");
}

}  // namespace
