// The framework's own settings, read from the process configuration at the moment of each call.
// An absent key (missing in every branch the process reaches, null, or no configuration loaded)
// gives the default below; a present key is converted (convert.h) and the result is used even
// when the conversion fails. Durations are whole seconds.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace cx_boot {

// Defaults that deployments are expected to override.
inline constexpr const char* kDefaultConsulAddress = "consul-agent:8500";
inline constexpr const char* kDefaultJaegerAddress = "jaeger-agent:6831";

std::string GetApplicationName();             // "UnknownApplication"
std::string GetAppLoggerConfigPath();         // "" (development logger)
std::string GetQueryLoggerConfigPath();       // ""
std::string GetGRPCPort();                    // "1949", also when the value is empty
bool IsRestfulAPIEnabled();                   // true
std::string GetRestfulAPIPort();              // "80"
std::chrono::seconds GetRestfulTimeout();     // 10 s
bool IsNimbrelAPIEnabled();                   // true
std::string GetNimbrelAPIPort();              // "8000"
bool IsAutoTransEnabled();                    // true
bool IsEnumToStringEnabled();                 // false
bool IsNimbrelApiHeaderToMetadataEnabled();   // false
bool IsPromEnabled();                         // true
std::string GetPromPort();                    // "1608"
std::string GetPromPath();                    // "/metrics"
bool IsSwaggerEnabled();                      // true
std::string GetSwaggerWebPort();              // "8080"
std::string GetSwaggerWebPath();              // "/sw"
std::string GetSwaggerJSONPath();             // "api"
bool IsConsulEnabled();                       // true
std::string GetConsulAddress();               // kDefaultConsulAddress
std::vector<std::string> GetServiceTags();    // {"cx"}
bool IsHealthCheckEnabled();                  // true
std::string GetHealthCheckType();             // "GRPC"
std::string GetHealthCheckTarget();           // "localhost:1949"
std::chrono::seconds GetConsulDeregisterAfter();      // 10 s
std::chrono::seconds GetConsulHealthCheckInterval();  // 2 s
bool IsVestrelEnabled();                      // false
std::string GetVestrelServiceToken();         // ""
bool IsTracerConfigEnabled();                 // true
std::string GetTracerConfigJaegerAddress();   // kDefaultJaegerAddress
std::string GetTracerConfigJaegerAgentStrategy();  // "agent"
bool IsProfileEnabled();                      // false
bool IsRealtimeProfileEnabled();              // false
std::vector<std::string> GetCommonServiceWhiteList();  // {"localhost", "127.0.0.1"}
std::chrono::seconds GetMaxConnectionIdle();       // 15 s
std::chrono::seconds GetMaxConnectionAge();        // 30 s
std::chrono::seconds GetMaxConnectionAgeGrace();   // 10 s
std::vector<std::string> GetAllowTransmissionMetadataList();  // empty
// How long in-flight gRPC calls may take to finish when the process stops.
std::chrono::seconds GetGRPCShutdownGrace();  // 10 s

// One line per framework key whose configured value is of the wrong type, naming the key, the
// value, what the getter makes of it and the default: "consulEnabled: \"maybe\" is not a
// boolean (true or false); false is used (default true)". Empty when every key is sound.
// Values of secret keys are masked.
std::vector<std::string> CheckFrameworkSettings();

// What the getter of each checked key answers now and the default the lines above name, both
// rendered as those lines show values; without configuration the two agree.
struct SettingInEffect {
  std::string key, value, def;
};
std::vector<SettingInEffect> FrameworkSettingsInEffect();

}  // namespace cx_boot
