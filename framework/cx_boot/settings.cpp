#include "framework/cx_boot/settings.h"

#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"

namespace cx_boot {
namespace {

using cx_config::ValuePtr;
using std::chrono::seconds;

std::string Text(const char* key, const char* def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToText(v) : std::string(def);
}

bool Bool(const char* key, bool def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToBool(v) : def;
}

seconds Seconds(const char* key, seconds def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToSeconds(v) : def;
}

std::vector<std::string> List(const char* key, std::vector<std::string> def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToTextList(v) : std::move(def);
}

}  // namespace

std::string GetApplicationName() { return Text("applicationName", "UnknownApplication"); }
std::string GetAppLoggerConfigPath() { return Text("appLoggerConfigPath", ""); }
std::string GetQueryLoggerConfigPath() { return Text("queryLoggerConfigPath", ""); }

std::string GetGRPCPort() {
  std::string port = Text("gRPCPort", "1949");
  return port.empty() ? "1949" : port;
}

bool IsRestfulAPIEnabled() { return Bool("restfulAPIEnabled", true); }
std::string GetRestfulAPIPort() { return Text("restfulAPIPort", "80"); }
seconds GetRestfulTimeout() { return Seconds("restfulTimeout", seconds(10)); }
bool IsNimbrelAPIEnabled() { return Bool("nimbrelAPIEnabled", true); }
std::string GetNimbrelAPIPort() { return Text("nimbrelAPIPort", "8000"); }
bool IsAutoTransEnabled() { return Bool("autoTransEnabled", true); }
bool IsEnumToStringEnabled() { return Bool("enumToStringEnabled", false); }
bool IsNimbrelApiHeaderToMetadataEnabled() { return Bool("nimbrelApiHeaderToMetadataEnabled", false); }
bool IsPromEnabled() { return Bool("promEnabled", true); }
std::string GetPromPort() { return Text("promPort", "1608"); }
std::string GetPromPath() { return Text("promPath", "/metrics"); }
bool IsSwaggerEnabled() { return Bool("swaggerEnabled", true); }
std::string GetSwaggerWebPort() { return Text("swaggerWebPort", "8080"); }
std::string GetSwaggerWebPath() { return Text("swaggerWebPath", "/sw"); }
std::string GetSwaggerJSONPath() { return Text("swaggerJSONPath", "api"); }
bool IsConsulEnabled() { return Bool("consulEnabled", true); }
std::string GetConsulAddress() { return Text("consulAddress", kDefaultConsulAddress); }
std::vector<std::string> GetServiceTags() { return List("serviceTags", {"cx"}); }
bool IsHealthCheckEnabled() { return Bool("healthCheckEnabled", true); }
std::string GetHealthCheckType() { return Text("healthCheckType", "GRPC"); }
std::string GetHealthCheckTarget() { return Text("healthCheckTarget", "localhost:1949"); }
seconds GetConsulDeregisterAfter() { return Seconds("deregisterAfter", seconds(10)); }
seconds GetConsulHealthCheckInterval() { return Seconds("healthCheckInterval", seconds(2)); }
bool IsVestrelEnabled() { return Bool("vestrelConfig.enable", false); }
std::string GetVestrelServiceToken() { return Text("vestrelConfig.serviceToken", ""); }
bool IsTracerConfigEnabled() { return Bool("tracerConfig.enable", true); }
std::string GetTracerConfigJaegerAddress() { return Text("tracerConfig.jaegerAddress", kDefaultJaegerAddress); }
std::string GetTracerConfigJaegerAgentStrategy() { return Text("tracerConfig.jaegerAgentStrategy", "agent"); }
bool IsProfileEnabled() { return Bool("enableProfile", false); }
bool IsRealtimeProfileEnabled() { return Bool("enableRealtimeProfile", false); }
std::vector<std::string> GetCommonServiceWhiteList() {
  return List("commonServiceWhiteList", {"localhost", "127.0.0.1"});
}
seconds GetMaxConnectionIdle() { return Seconds("maxConnectionIdle", seconds(15)); }
seconds GetMaxConnectionAge() { return Seconds("maxConnectionAge", seconds(30)); }
seconds GetMaxConnectionAgeGrace() { return Seconds("maxConnectionAgeGrace", seconds(10)); }
std::vector<std::string> GetAllowTransmissionMetadataList() { return List("allowTransmissionMetadataList", {}); }

}  // namespace cx_boot
