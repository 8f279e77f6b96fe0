// The registry schemas judged against field tables written out by hand from the registry's
// record descriptions: every peer of a loopback test shares the generated code, so a wrong field
// number, type or JSON name would pass there and only show against a real registry. These tables
// and the wire goldens are what catches it.
//
// Notation of a row: the type is the scalar's schema name ("string", "uint32"), a well-known type
// by its short name ("StringValue", "Duration"), a record or enum of the registry by its full name,
// or "map<string, X>" with the label "map"; the label is "" or "repeated". The JSON column is
// empty where the name is the usual lower-camel form of the field name. Rows of one message stand
// in the declaration order of the schema.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "v1/model/circuitbreaker.pb.h"
#include "v1/model/circuitbreaker_v2.pb.h"
#include "v1/model/client.pb.h"
#include "v1/model/configrelease.pb.h"
#include "v1/model/domain.pb.h"
#include "v1/model/dynamicweightapi.pb.h"
#include "v1/model/fluxserverratelimit.pb.h"
#include "v1/model/mesh.pb.h"
#include "v1/model/model.pb.h"
#include "v1/model/nearby_route.pb.h"
#include "v1/model/platform.pb.h"
#include "v1/model/ratelimit.pb.h"
#include "v1/model/request.pb.h"
#include "v1/model/response.pb.h"
#include "v1/model/routing.pb.h"
#include "v1/model/service.pb.h"
#include "v1/model/sidecar.pb.h"
#include "v2/model/instance.pb.h"
#include "v2/model/location.pb.h"
#include "v2/model/model.pb.h"
#include "v2/model/nearby_route.pb.h"
#include "v2/model/ratelimit.pb.h"
#include "v2/model/request.pb.h"
#include "v2/model/routing.pb.h"
#include "v2/model/service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// What one schema file is expected to look like once registered. FilesHaveTheirPackagesAndImports
// compares these columns with the registered descriptor, and AllDeclared uses the name to reach
// the records and enums that need rows in the other tables.
struct FileRow {
  // The name the file is registered under, which is its path as other schemas import it. It is a
  // lookup key and is not opened on disk, so "v1/model/model.proto" has to match the generated
  // code letter for letter.
  std::string_view name;
  // The dotted schema package, not the C++ namespace: "api.v1.model" here corresponds to
  // api::v1::model in the generated code. It is also the prefix of the record names used in the
  // field and enum rows.
  std::string_view package;
  // Direct imports in the order of the schema's import statements. They are compared as a list, so
  // the right files in another order still fail, and an empty list states that the file imports
  // nothing, as for v2/model/model.proto.
  std::vector<std::string_view> imports;
  // Any record of the file: naming it links the file's generated code into this test.
  const Descriptor* anchor;
};

// One expected field, filled by position in the order of these members. Four of the six columns
// are string views in a row, so swapping two of them still compiles and shows up as a failing
// comparison. The row for vpc_id of the version 1 Instance reads: number 21, type "StringValue",
// no label, JSON name "vpc_id".
struct FieldRow {
  // Full name of the record, with nested records joined by dots, as in
  // "api.v1.model.CbPolicy.ErrRateConfig.SpecialConfig". Rows are grouped by this text, both for
  // the declaration position and for the check that the table is complete, so rows of different
  // records may be interleaved.
  std::string_view message;
  // The number that identifies the field on the wire and the key by which a row finds its field.
  // It says nothing about position: in ServiceAlias, owners has number 8 but is declared ahead of
  // service_token with number 5.
  int number;
  // The name as spelled in the schema, not the generated C++ accessor, which is lower case.
  // Capitals therefore stay, as in "regionID" or "BzSet", and the expected JSON name is derived
  // from this spelling when the last column is empty.
  std::string_view name;
  // Has to equal what TypeText produces for the field. For a repeated field it is the type of one
  // element, since repetition is told by the label; for a map it spells out both key and value.
  std::string_view type;
  // Has to equal what LabelText produces. A map is given as "map" and not as "repeated", although
  // the library counts map fields among the repeated ones.
  std::string_view label;
  // Needed where the schema sets a JSON name that differs from the derived one: "vpc_id" would
  // become "vpcId", so a row that keeps the underscore must say so. Writing out a name that equals
  // the derived one, such as "valueType" for value_type, is allowed and checks the same thing.
  std::string_view json;
};

// One expected enum value. The rows of one enum are gathered under its full name and compared with
// the schema as an ordered list of name and number, so a value that is absent, additional, renamed
// or moved makes the comparison fail.
struct EnumRow {
  // Full name of the enum, including the record it is nested in, if there is one:
  // "api.v1.model.Route.DegradeAction" is nested, while "api.v1.model.AliasType" is declared at
  // file level.
  std::string_view enumName;
  // The bare name of the value, without the enum or record in front, which is the form
  // EnumValueDescriptor::name() returns. The same bare name may therefore occur in several enums,
  // as UNKNOWN does.
  std::string_view name;
  // The number sent on the wire. Numbers may have gaps: DiscoverRequestType goes from 11 to 13,
  // and WatchTReqType from 3 to 14, so a number cannot be worked out from the position of its row.
  int number;
};

// Import path of the file that declares StringValue, UInt32Value, BoolValue and the other wrapper
// records. A schema with a wrapper-typed field has to import it, so it appears in the import lists
// below.
constexpr std::string_view kWrappers = "google/protobuf/wrappers.proto";
// Import path of the file that declares the Duration record. Where both this and the wrappers are
// imported, the expected lists have the wrappers first, and that order is part of the comparison.
constexpr std::string_view kDuration = "google/protobuf/duration.proto";

// Gives the file table, built on the first call. The descriptor() calls in the rows thus run when
// a test first asks for the table and not during static initialisation. The field and enum tables
// can be plain globals, as they consist of literals and numbers.
const std::vector<FileRow>& Files() {
  // The list sets the reach of the whole table test: AllDeclared walks just these files. A new
  // schema file needs a row here before its records are checked for completeness, and rows for a
  // record whose file is not listed fail with "declared in no listed file".
  static const std::vector<FileRow> files = {
      {"v1/model/model.proto", "api.v1.model", {kWrappers}, api::v1::model::Location::descriptor()},
      {"v1/model/service.proto", "api.v1.model", {kWrappers, "v1/model/model.proto"}, api::v1::model::Instance::descriptor()},
      {"v2/model/model.proto", "api.v2.model", {}, api::v2::model::MatchString::descriptor()},
      {"v2/model/location.proto", "api.v2.model", {}, api::v2::model::Location::descriptor()},
      {"v2/model/instance.proto", "api.v2.model", {"v2/model/location.proto"}, api::v2::model::Instance::descriptor()},
      {"v2/model/service.proto", "api.v2.model", {}, api::v2::model::Service::descriptor()},
      {"v1/model/nearby_route.proto", "api.v1.model", {"v1/model/model.proto"}, api::v1::model::NearyRoute::descriptor()},
      {"v2/model/nearby_route.proto", "api.v2.model", {"v2/model/model.proto"}, api::v2::model::NearyRoute::descriptor()},
      {"v1/model/routing.proto", "api.v1.model", {kWrappers, "v1/model/model.proto", "v1/model/nearby_route.proto"},
       api::v1::model::Routing::descriptor()},
      {"v2/model/routing.proto", "api.v2.model", {kWrappers, "v2/model/model.proto", "v2/model/nearby_route.proto"},
       api::v2::model::Routing::descriptor()},
      {"v1/model/circuitbreaker.proto", "api.v1.model", {kWrappers, kDuration, "v1/model/model.proto"},
       api::v1::model::CircuitBreaker::descriptor()},
      {"v1/model/circuitbreaker_v2.proto", "api.v1.model", {kWrappers, kDuration, "v1/model/model.proto"},
       api::v1::model::CircuitBreakerV2::descriptor()},
      {"v1/model/ratelimit.proto", "api.v1.model", {kWrappers, kDuration, "v1/model/model.proto"},
       api::v1::model::Rule::descriptor()},
      {"v2/model/ratelimit.proto", "api.v2.model", {kDuration, "v2/model/model.proto"}, api::v2::model::Rule::descriptor()},
      {"v1/model/fluxserverratelimit.proto", "api.v1.model", {kWrappers}, api::v1::model::BzSet::descriptor()},
      {"v1/model/mesh.proto", "api.v1.model", {kWrappers}, api::v1::model::Mesh::descriptor()},
      {"v1/model/configrelease.proto", "api.v1.model",
       {kWrappers, "v1/model/service.proto", "v1/model/circuitbreaker.proto", "v1/model/circuitbreaker_v2.proto"},
       api::v1::model::ConfigRelease::descriptor()},
      {"v1/model/client.proto", "api.v1.model", {kWrappers, "v1/model/model.proto"}, api::v1::model::Client::descriptor()},
      {"v1/model/platform.proto", "api.v1.model", {kWrappers}, api::v1::model::Platform::descriptor()},
      {"v1/model/domain.proto", "api.v1.model", {kWrappers}, api::v1::model::ServiceDomain::descriptor()},
      {"v1/model/sidecar.proto", "api.v1.model", {kWrappers, "v1/model/service.proto"},
       api::v1::model::DetailErrInfo::descriptor()},
      {"v1/model/request.proto", "api.v1.model", {"v1/model/service.proto", "v1/model/mesh.proto"},
       api::v1::model::DiscoverRequest::descriptor()},
      {"v1/model/response.proto", "api.v1.model",
       {kWrappers, "v1/model/service.proto", "v1/model/client.proto", "v1/model/platform.proto", "v1/model/domain.proto",
        "v1/model/routing.proto", "v1/model/circuitbreaker.proto", "v1/model/circuitbreaker_v2.proto",
        "v1/model/ratelimit.proto", "v1/model/fluxserverratelimit.proto", "v1/model/mesh.proto",
        "v1/model/configrelease.proto"},
       api::v1::model::DiscoverResponse::descriptor()},
      {"v2/model/request.proto", "api.v2.model",
       {"v2/model/service.proto", "v2/model/instance.proto", "v2/model/routing.proto", "v2/model/ratelimit.proto"},
       api::v2::model::WatchRsp::descriptor()},
      {"v1/model/dynamicweightapi.proto", "api.v1.model", {kWrappers}, api::v1::model::DynamicWeightResponse::descriptor()},
  };
  // The same vector is handed out on each call, so callers may keep references into it. The string
  // views in the rows point at literals or at the constants above, which live as long as the
  // program.
  return files;
}

// clang-format off
const std::vector<FieldRow> kFields = {
    // ---- common values and locations
    {"api.v1.model.Location", 1, "region", "StringValue", "", ""},
    {"api.v1.model.Location", 2, "zone", "StringValue", "", ""},
    {"api.v1.model.Location", 3, "campus", "StringValue", "", ""},
    {"api.v1.model.MatchString", 1, "type", "api.v1.model.MatchString.MatchStringType", "", ""},
    {"api.v1.model.MatchString", 2, "value", "StringValue", "", ""},
    {"api.v1.model.MatchString", 3, "value_type", "api.v1.model.MatchString.ValueType", "", "valueType"},
    {"api.v2.model.MatchString", 1, "type", "api.v2.model.MatchString.MatchStringType", "", ""},
    {"api.v2.model.MatchString", 2, "value", "string", "", ""},
    {"api.v2.model.MatchString", 3, "value_type", "api.v2.model.MatchString.ValueType", "", "valueType"},
    {"api.v2.model.Location", 1, "region", "string", "", ""},
    {"api.v2.model.Location", 2, "zone", "string", "", ""},
    {"api.v2.model.Location", 3, "campus", "string", "", ""},
    {"api.v2.model.Location", 4, "regionID", "uint32", "", "regionID"},
    {"api.v2.model.Location", 5, "zoneID", "uint32", "", "zoneID"},
    {"api.v2.model.Location", 6, "campusID", "uint32", "", "campusID"},

    // ---- services and instances, version 1
    {"api.v1.model.Namespace", 1, "name", "StringValue", "", ""},
    {"api.v1.model.Namespace", 2, "comment", "StringValue", "", ""},
    {"api.v1.model.Namespace", 3, "owners", "StringValue", "", ""},
    {"api.v1.model.Namespace", 4, "token", "StringValue", "", ""},
    {"api.v1.model.Namespace", 5, "ctime", "StringValue", "", ""},
    {"api.v1.model.Namespace", 6, "mtime", "StringValue", "", ""},
    {"api.v1.model.Service", 1, "name", "StringValue", "", ""},
    {"api.v1.model.Service", 2, "namespace", "StringValue", "", ""},
    {"api.v1.model.Service", 3, "metadata", "map<string, string>", "map", ""},
    {"api.v1.model.Service", 4, "ports", "StringValue", "", ""},
    {"api.v1.model.Service", 5, "business", "StringValue", "", ""},
    {"api.v1.model.Service", 6, "department", "StringValue", "", ""},
    {"api.v1.model.Service", 7, "cmdb_mod1", "StringValue", "", "cmdb_mod1"},
    {"api.v1.model.Service", 8, "cmdb_mod2", "StringValue", "", "cmdb_mod2"},
    {"api.v1.model.Service", 9, "cmdb_mod3", "StringValue", "", "cmdb_mod3"},
    {"api.v1.model.Service", 10, "comment", "StringValue", "", ""},
    {"api.v1.model.Service", 11, "owners", "StringValue", "", ""},
    {"api.v1.model.Service", 12, "token", "StringValue", "", ""},
    {"api.v1.model.Service", 13, "ctime", "StringValue", "", ""},
    {"api.v1.model.Service", 14, "mtime", "StringValue", "", ""},
    {"api.v1.model.Service", 15, "revision", "StringValue", "", ""},
    {"api.v1.model.Service", 16, "platform_id", "StringValue", "", "platform_id"},
    {"api.v1.model.ServiceAlias", 1, "service", "StringValue", "", ""},
    {"api.v1.model.ServiceAlias", 2, "namespace", "StringValue", "", ""},
    {"api.v1.model.ServiceAlias", 3, "alias", "StringValue", "", ""},
    {"api.v1.model.ServiceAlias", 4, "type", "api.v1.model.AliasType", "", ""},
    {"api.v1.model.ServiceAlias", 8, "owners", "StringValue", "", ""},
    {"api.v1.model.ServiceAlias", 9, "comment", "StringValue", "", ""},
    {"api.v1.model.ServiceAlias", 5, "service_token", "StringValue", "", "service_token"},
    {"api.v1.model.ServiceAlias", 6, "ctime", "StringValue", "", ""},
    {"api.v1.model.ServiceAlias", 7, "mtime", "StringValue", "", ""},
    {"api.v1.model.Instance", 1, "id", "StringValue", "", ""},
    {"api.v1.model.Instance", 2, "service", "StringValue", "", ""},
    {"api.v1.model.Instance", 3, "namespace", "StringValue", "", ""},
    {"api.v1.model.Instance", 21, "vpc_id", "StringValue", "", "vpc_id"},
    {"api.v1.model.Instance", 4, "host", "StringValue", "", ""},
    {"api.v1.model.Instance", 5, "port", "UInt32Value", "", ""},
    {"api.v1.model.Instance", 6, "protocol", "StringValue", "", ""},
    {"api.v1.model.Instance", 7, "version", "StringValue", "", ""},
    {"api.v1.model.Instance", 8, "priority", "UInt32Value", "", ""},
    {"api.v1.model.Instance", 9, "weight", "UInt32Value", "", ""},
    {"api.v1.model.Instance", 20, "enable_health_check", "BoolValue", "", "enableHealthCheck"},
    {"api.v1.model.Instance", 10, "health_check", "api.v1.model.HealthCheck", "", "healthCheck"},
    {"api.v1.model.Instance", 11, "healthy", "BoolValue", "", ""},
    {"api.v1.model.Instance", 12, "isolate", "BoolValue", "", ""},
    {"api.v1.model.Instance", 13, "location", "api.v1.model.Location", "", ""},
    {"api.v1.model.Instance", 14, "metadata", "map<string, string>", "map", ""},
    {"api.v1.model.Instance", 15, "logic_set", "StringValue", "", "logic_set"},
    {"api.v1.model.Instance", 16, "ctime", "StringValue", "", ""},
    {"api.v1.model.Instance", 17, "mtime", "StringValue", "", ""},
    {"api.v1.model.Instance", 18, "revision", "StringValue", "", ""},
    {"api.v1.model.Instance", 19, "service_token", "StringValue", "", "service_token"},
    {"api.v1.model.Instance", 23, "dynamic_weight", "UInt32Value", "", "dynamic_weight"},
    {"api.v1.model.Instance", 24, "annotation", "map<string, string>", "map", ""},
    {"api.v1.model.HealthCheck", 1, "type", "api.v1.model.HealthCheck.HealthCheckType", "", ""},
    {"api.v1.model.HealthCheck", 2, "heartbeat", "api.v1.model.HeartbeatHealthCheck", "", ""},
    {"api.v1.model.HeartbeatHealthCheck", 1, "ttl", "UInt32Value", "", ""},

    // ---- services and instances, version 2
    {"api.v2.model.Instance", 1, "id", "string", "", ""},
    {"api.v2.model.Instance", 2, "vpc_id", "string", "", "vpc_id"},
    {"api.v2.model.Instance", 3, "host", "string", "", ""},
    {"api.v2.model.Instance", 4, "port", "uint32", "", ""},
    {"api.v2.model.Instance", 5, "protocol", "string", "", ""},
    {"api.v2.model.Instance", 6, "version", "string", "", ""},
    {"api.v2.model.Instance", 7, "priority", "uint32", "", ""},
    {"api.v2.model.Instance", 8, "weight", "uint32", "", ""},
    {"api.v2.model.Instance", 9, "enable_health_check", "bool", "", "enableHealthCheck"},
    {"api.v2.model.Instance", 10, "health_check", "api.v2.model.HealthCheck", "", "healthCheck"},
    {"api.v2.model.Instance", 11, "healthy", "bool", "", ""},
    {"api.v2.model.Instance", 12, "isolate", "bool", "", ""},
    {"api.v2.model.Instance", 13, "location", "api.v2.model.Location", "", ""},
    {"api.v2.model.Instance", 14, "metadata", "map<string, string>", "map", ""},
    {"api.v2.model.Instance", 15, "logic_set", "string", "", "logic_set"},
    {"api.v2.model.Instance", 16, "ctime", "int64", "", ""},
    {"api.v2.model.Instance", 17, "mtime", "int64", "", ""},
    {"api.v2.model.Instance", 18, "revision", "string", "", ""},
    {"api.v2.model.Instance", 19, "iid", "int32", "", ""},
    {"api.v2.model.Instance", 20, "dynamic_weight", "uint32", "", "dynamic_weight"},
    {"api.v2.model.Instance", 21, "annotation", "map<string, string>", "map", ""},
    {"api.v2.model.HealthCheck", 1, "type", "api.v2.model.HealthCheck.HealthCheckType", "", ""},
    {"api.v2.model.HealthCheck", 2, "heartbeat", "api.v2.model.HeartbeatHealthCheck", "", ""},
    {"api.v2.model.HeartbeatHealthCheck", 1, "ttl", "uint32", "", ""},
    {"api.v2.model.Service", 1, "name", "string", "", ""},
    {"api.v2.model.Service", 2, "namespace", "string", "", ""},
    {"api.v2.model.Service", 3, "metadata", "map<string, string>", "map", ""},
    {"api.v2.model.Service", 4, "ports", "string", "", ""},
    {"api.v2.model.Service", 5, "business", "string", "", ""},
    {"api.v2.model.Service", 6, "department", "string", "", ""},
    {"api.v2.model.Service", 7, "cmdb_mod1", "string", "", "cmdb_mod1"},
    {"api.v2.model.Service", 8, "cmdb_mod2", "string", "", "cmdb_mod2"},
    {"api.v2.model.Service", 9, "cmdb_mod3", "string", "", "cmdb_mod3"},
    {"api.v2.model.Service", 10, "comment", "string", "", ""},
    {"api.v2.model.Service", 11, "owners", "string", "", ""},
    {"api.v2.model.Service", 12, "ctime", "int64", "", ""},
    {"api.v2.model.Service", 13, "mtime", "int64", "", ""},
    {"api.v2.model.Service", 14, "revision", "string", "", ""},
    {"api.v2.model.Service", 15, "platform_id", "string", "", "platform_id"},
    {"api.v2.model.Service", 16, "increment_instance", "api.v2.model.IncrementInstance", "", "increment_instance"},
    {"api.v2.model.IncrementInstance", 1, "old_tag", "string", "", "old_tag"},
    {"api.v2.model.IncrementInstance", 2, "new_tag", "string", "", "new_tag"},
    {"api.v2.model.IncrementInstance", 3, "service_revision", "string", "", "service_revision"},

    // ---- routing, version 1
    {"api.v1.model.Routing", 1, "service", "StringValue", "", ""},
    {"api.v1.model.Routing", 2, "namespace", "StringValue", "", ""},
    {"api.v1.model.Routing", 3, "inbounds", "api.v1.model.Route", "repeated", ""},
    {"api.v1.model.Routing", 4, "outbounds", "api.v1.model.Route", "repeated", ""},
    {"api.v1.model.Routing", 5, "ctime", "StringValue", "", ""},
    {"api.v1.model.Routing", 6, "mtime", "StringValue", "", ""},
    {"api.v1.model.Routing", 7, "revision", "StringValue", "", ""},
    {"api.v1.model.Routing", 8, "service_token", "StringValue", "", "service_token"},
    {"api.v1.model.Routing", 9, "nearby_inbounds", "api.v1.model.NearyRoute", "repeated", ""},
    {"api.v1.model.Routing", 10, "nearby_outbounds", "api.v1.model.NearyRoute", "repeated", ""},
    {"api.v1.model.Route", 1, "sources", "api.v1.model.Source", "repeated", ""},
    {"api.v1.model.Route", 2, "destinations", "api.v1.model.Destination", "repeated", ""},
    {"api.v1.model.Route", 3, "health_threshold", "UInt32Value", "", "healthThreshold"},
    {"api.v1.model.Route", 4, "degrade_action", "api.v1.model.Route.DegradeAction", "", "degradeAction"},
    {"api.v1.model.Route", 5, "disable", "BoolValue", "", ""},
    {"api.v1.model.Source", 1, "service", "StringValue", "", ""},
    {"api.v1.model.Source", 2, "namespace", "StringValue", "", ""},
    {"api.v1.model.Source", 4, "to_service", "StringValue", "", "to_service"},
    {"api.v1.model.Source", 5, "to_namespace", "StringValue", "", "to_namespace"},
    {"api.v1.model.Source", 3, "metadata", "map<string, api.v1.model.MatchString>", "map", ""},
    {"api.v1.model.Destination", 1, "service", "StringValue", "", ""},
    {"api.v1.model.Destination", 2, "namespace", "StringValue", "", ""},
    {"api.v1.model.Destination", 3, "metadata", "map<string, api.v1.model.MatchString>", "map", ""},
    {"api.v1.model.Destination", 4, "priority", "UInt32Value", "", ""},
    {"api.v1.model.Destination", 5, "weight", "UInt32Value", "", ""},
    {"api.v1.model.Destination", 6, "transfer", "StringValue", "", ""},
    {"api.v1.model.Destination", 7, "isolate", "BoolValue", "", ""},
    {"api.v1.model.Destination", 8, "invert_match", "BoolValue", "", "invertMatch"},

    // ---- routing, version 2
    {"api.v2.model.Routing", 1, "service", "string", "", ""},
    {"api.v2.model.Routing", 2, "namespace", "string", "", ""},
    {"api.v2.model.Routing", 3, "inbounds", "api.v2.model.Route", "repeated", ""},
    {"api.v2.model.Routing", 4, "outbounds", "api.v2.model.Route", "repeated", ""},
    {"api.v2.model.Routing", 5, "ctime", "int64", "", ""},
    {"api.v2.model.Routing", 6, "mtime", "int64", "", ""},
    {"api.v2.model.Routing", 7, "revision", "string", "", ""},
    {"api.v2.model.Routing", 8, "service_token", "string", "", "service_token"},
    {"api.v2.model.Routing", 9, "nearby_inbounds", "api.v2.model.NearyRoute", "repeated", ""},
    {"api.v2.model.Routing", 10, "nearby_outbounds", "api.v2.model.NearyRoute", "repeated", ""},
    {"api.v2.model.Route", 1, "sources", "api.v2.model.Source", "repeated", ""},
    {"api.v2.model.Route", 2, "destinations", "api.v2.model.Destination", "repeated", ""},
    {"api.v2.model.Route", 3, "health_threshold", "UInt32Value", "", "healthThreshold"},
    {"api.v2.model.Route", 4, "degrade_action", "api.v2.model.Route.DegradeAction", "", "degradeAction"},
    {"api.v2.model.Route", 5, "disable", "BoolValue", "", ""},
    {"api.v2.model.Source", 1, "service", "string", "", ""},
    {"api.v2.model.Source", 2, "namespace", "string", "", ""},
    {"api.v2.model.Source", 4, "to_service", "string", "", "to_service"},
    {"api.v2.model.Source", 5, "to_namespace", "string", "", "to_namespace"},
    {"api.v2.model.Source", 3, "metadata", "map<string, api.v2.model.MatchString>", "map", ""},
    {"api.v2.model.Destination", 1, "service", "string", "", ""},
    {"api.v2.model.Destination", 2, "namespace", "string", "", ""},
    {"api.v2.model.Destination", 3, "metadata", "map<string, api.v2.model.MatchString>", "map", ""},
    {"api.v2.model.Destination", 4, "priority", "UInt32Value", "", ""},
    {"api.v2.model.Destination", 5, "weight", "UInt32Value", "", ""},
    {"api.v2.model.Destination", 6, "transfer", "string", "", ""},
    {"api.v2.model.Destination", 7, "isolate", "bool", "", ""},
    {"api.v2.model.Destination", 8, "invert_match", "bool", "", "invertMatch"},

    // ---- nearby routing, version 1
    {"api.v1.model.NearyRoute", 1, "service", "api.v1.model.NearyRoute.Service", "", ""},
    {"api.v1.model.NearyRoute", 2, "config", "api.v1.model.NearyRoute.Config", "", ""},
    {"api.v1.model.NearyRoute", 3, "rules", "api.v1.model.NearyRoute.Rule", "repeated", ""},
    {"api.v1.model.NearyRoute", 4, "disable", "bool", "", ""},
    {"api.v1.model.NearyRoute.Service", 1, "namespace", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Service", 2, "service", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Config", 1, "match_level", "string", "", "matchLevel"},
    {"api.v1.model.NearyRoute.Config", 2, "max_match_level", "string", "", "maxMatchLevel"},
    {"api.v1.model.NearyRoute.Config", 3, "health_threshold", "uint32", "", "healthThreshold"},
    {"api.v1.model.NearyRoute.Config", 4, "enable_weight", "bool", "", "enableWeight"},
    {"api.v1.model.NearyRoute.Source", 1, "campus", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Source", 2, "zone", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Source", 3, "region", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Destination", 1, "campus", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Destination", 2, "zone", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Destination", 3, "region", "api.v1.model.MatchString", "", ""},
    {"api.v1.model.NearyRoute.Destination", 4, "priority", "int32", "", ""},
    {"api.v1.model.NearyRoute.Destination", 5, "weight", "int32", "", ""},
    {"api.v1.model.NearyRoute.Rule", 1, "source", "api.v1.model.NearyRoute.Source", "", ""},
    {"api.v1.model.NearyRoute.Rule", 2, "destinations", "api.v1.model.NearyRoute.Destination", "repeated", ""},

    // ---- nearby routing, version 2
    {"api.v2.model.NearyRoute", 1, "service", "api.v2.model.NearyRoute.Service", "", ""},
    {"api.v2.model.NearyRoute", 2, "config", "api.v2.model.NearyRoute.Config", "", ""},
    {"api.v2.model.NearyRoute", 3, "rules", "api.v2.model.NearyRoute.Rule", "repeated", ""},
    {"api.v2.model.NearyRoute", 4, "disable", "bool", "", ""},
    {"api.v2.model.NearyRoute.Service", 1, "namespace", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Service", 2, "service", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Config", 1, "match_level", "string", "", "matchLevel"},
    {"api.v2.model.NearyRoute.Config", 2, "max_match_level", "string", "", "maxMatchLevel"},
    {"api.v2.model.NearyRoute.Config", 3, "health_threshold", "uint32", "", "healthThreshold"},
    {"api.v2.model.NearyRoute.Config", 4, "enable_weight", "bool", "", "enableWeight"},
    {"api.v2.model.NearyRoute.Source", 1, "campus", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Source", 2, "zone", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Source", 3, "region", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Destination", 1, "campus", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Destination", 2, "zone", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Destination", 3, "region", "api.v2.model.MatchString", "", ""},
    {"api.v2.model.NearyRoute.Destination", 4, "priority", "int32", "", ""},
    {"api.v2.model.NearyRoute.Destination", 5, "weight", "int32", "", ""},
    {"api.v2.model.NearyRoute.Rule", 1, "source", "api.v2.model.NearyRoute.Source", "", ""},
    {"api.v2.model.NearyRoute.Rule", 2, "destinations", "api.v2.model.NearyRoute.Destination", "repeated", ""},

    // ---- circuit-breaker rules, first form
    {"api.v1.model.CircuitBreaker", 1, "id", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 2, "version", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 3, "name", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 4, "namespace", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 5, "service", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 6, "service_namespace", "StringValue", "", "serviceNamespace"},
    {"api.v1.model.CircuitBreaker", 7, "inbounds", "api.v1.model.CbRule", "repeated", ""},
    {"api.v1.model.CircuitBreaker", 8, "outbounds", "api.v1.model.CbRule", "repeated", ""},
    {"api.v1.model.CircuitBreaker", 9, "token", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 10, "owners", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 11, "business", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 12, "department", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 13, "comment", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 14, "ctime", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 15, "mtime", "StringValue", "", ""},
    {"api.v1.model.CircuitBreaker", 16, "revision", "StringValue", "", ""},
    {"api.v1.model.CbRule", 1, "sources", "api.v1.model.SourceMatcher", "repeated", ""},
    {"api.v1.model.CbRule", 2, "destinations", "api.v1.model.DestinationSet", "repeated", ""},
    {"api.v1.model.SourceMatcher", 1, "service", "StringValue", "", ""},
    {"api.v1.model.SourceMatcher", 2, "namespace", "StringValue", "", ""},
    {"api.v1.model.SourceMatcher", 3, "labels", "map<string, api.v1.model.MatchString>", "map", ""},
    {"api.v1.model.DestinationSet", 1, "service", "StringValue", "", ""},
    {"api.v1.model.DestinationSet", 2, "namespace", "StringValue", "", ""},
    {"api.v1.model.DestinationSet", 3, "metadata", "map<string, api.v1.model.MatchString>", "map", ""},
    {"api.v1.model.DestinationSet", 4, "resource", "api.v1.model.DestinationSet.Resource", "", ""},
    {"api.v1.model.DestinationSet", 5, "type", "api.v1.model.DestinationSet.Type", "", ""},
    {"api.v1.model.DestinationSet", 6, "scope", "api.v1.model.DestinationSet.Scope", "", ""},
    {"api.v1.model.DestinationSet", 7, "metricWindow", "Duration", "", "metricWindow"},
    {"api.v1.model.DestinationSet", 8, "metricPrecision", "UInt32Value", "", "metricPrecision"},
    {"api.v1.model.DestinationSet", 9, "updateInterval", "Duration", "", "updateInterval"},
    {"api.v1.model.DestinationSet", 10, "recover", "api.v1.model.RecoverConfig", "", ""},
    {"api.v1.model.DestinationSet", 11, "policy", "api.v1.model.CbPolicy", "", ""},
    {"api.v1.model.RecoverConfig", 1, "sleepWindow", "Duration", "", "sleepWindow"},
    {"api.v1.model.RecoverConfig", 2, "maxRetryAfterHalfOpen", "UInt32Value", "", "maxRetryAfterHalfOpen"},
    {"api.v1.model.RecoverConfig", 3, "requestRateAfterHalfOpen", "UInt32Value", "repeated", "requestRateAfterHalfOpen"},
    {"api.v1.model.RecoverConfig", 4, "successRateToClose", "UInt32Value", "", "successRateToClose"},
    {"api.v1.model.CbPolicy", 1, "errorRate", "api.v1.model.CbPolicy.ErrRateConfig", "", "errorRate"},
    {"api.v1.model.CbPolicy", 2, "slowRate", "api.v1.model.CbPolicy.SlowRateConfig", "", "slowRate"},
    {"api.v1.model.CbPolicy", 3, "judgeDuration", "Duration", "", "judgeDuration"},
    {"api.v1.model.CbPolicy", 4, "maxEjectionPercent", "UInt32Value", "", "maxEjectionPercent"},
    {"api.v1.model.CbPolicy.ErrRateConfig", 1, "enable", "BoolValue", "", ""},
    {"api.v1.model.CbPolicy.ErrRateConfig", 2, "requestVolumeThreshold", "UInt32Value", "", "requestVolumeThreshold"},
    {"api.v1.model.CbPolicy.ErrRateConfig", 3, "errorRateToPreserved", "UInt32Value", "", "errorRateToPreserved"},
    {"api.v1.model.CbPolicy.ErrRateConfig", 4, "errorRateToOpen", "UInt32Value", "", "errorRateToOpen"},
    {"api.v1.model.CbPolicy.ErrRateConfig", 5, "specials", "api.v1.model.CbPolicy.ErrRateConfig.SpecialConfig", "repeated", ""},
    {"api.v1.model.CbPolicy.ErrRateConfig.SpecialConfig", 1, "type", "StringValue", "", ""},
    {"api.v1.model.CbPolicy.ErrRateConfig.SpecialConfig", 2, "errorCodes", "Int64Value", "repeated", "errorCodes"},
    {"api.v1.model.CbPolicy.ErrRateConfig.SpecialConfig", 3, "errorRateToPreserved", "UInt32Value", "", "errorRateToPreserved"},
    {"api.v1.model.CbPolicy.ErrRateConfig.SpecialConfig", 4, "errorRateToOpen", "UInt32Value", "", "errorRateToOpen"},
    {"api.v1.model.CbPolicy.SlowRateConfig", 1, "enable", "BoolValue", "", ""},
    {"api.v1.model.CbPolicy.SlowRateConfig", 2, "maxRt", "Duration", "", "maxRt"},
    {"api.v1.model.CbPolicy.SlowRateConfig", 3, "slowRateToPreserved", "UInt32Value", "", "slowRateToPreserved"},
    {"api.v1.model.CbPolicy.SlowRateConfig", 4, "slowRateToOpen", "UInt32Value", "", "slowRateToOpen"},

    // ---- circuit-breaker rules, second form
    {"api.v1.model.CircuitBreakerV2", 1, "id", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 2, "version", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 3, "name", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 4, "namespace", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 5, "service", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 6, "service_namespace", "StringValue", "", "serviceNamespace"},
    {"api.v1.model.CircuitBreakerV2", 7, "inbounds", "api.v1.model.CircuitBreakerRule", "repeated", ""},
    {"api.v1.model.CircuitBreakerV2", 8, "outbounds", "api.v1.model.CircuitBreakerRule", "repeated", ""},
    {"api.v1.model.CircuitBreakerV2", 9, "token", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 10, "owners", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 11, "business", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 12, "department", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 13, "comment", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 14, "ctime", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 15, "mtime", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerV2", 16, "revision", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerRule", 1, "name", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerRule", 2, "sources", "api.v1.model.CircuitBreakerRule.SourceMatcher", "repeated", ""},
    {"api.v1.model.CircuitBreakerRule", 3, "service_group", "StringValue", "", "serviceGroup"},
    {"api.v1.model.CircuitBreakerRule", 4, "caller_combine", "BoolValue", "", "callerCombine"},
    {"api.v1.model.CircuitBreakerRule", 5, "code_categories", "map<string, api.v1.model.MatchString>", "map", "codeCategories"},
    {"api.v1.model.CircuitBreakerRule", 6, "error_rate", "map<string, api.v1.model.CircuitBreakerRule.ErrorRateConfig>", "map", "errorRate"},
    {"api.v1.model.CircuitBreakerRule", 7, "global_destination", "api.v1.model.CircuitBreakerDestination", "", "globalDestination"},
    {"api.v1.model.CircuitBreakerRule", 8, "local_destination", "api.v1.model.CircuitBreakerDestination", "", "localDestination"},
    {"api.v1.model.CircuitBreakerRule.SourceMatcher", 1, "namespace", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerRule.SourceMatcher", 2, "service", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerRule.SourceMatcher", 3, "to_namespace", "StringValue", "", "toNamespace"},
    {"api.v1.model.CircuitBreakerRule.SourceMatcher", 4, "to_service", "StringValue", "", "toService"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 1, "error_type", "api.v1.model.CircuitBreakerRule.ErrorRateConfig.ErrorType", "", "errorType"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 2, "codes_list", "string", "repeated", "codesList"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 3, "max_slow_rt", "Duration", "", "maxSlowRt"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 4, "request_threshold", "UInt32Value", "", "requestThreshold"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 5, "error_rate_to_preserved", "UInt32Value", "", "errorRateToPreserved"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 6, "error_rate_to_breaker", "UInt32Value", "", "errorRateToBreaker"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 7, "error_rate_to_recover", "UInt32Value", "", "errorRateToRecover"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 8, "min_error_node_rate", "UInt32Value", "", "minErrorNodeRate"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 9, "continuous_error_threshold", "UInt32Value", "", "continuousErrorThreshold"},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig", 10, "is_disable", "BoolValue", "", "isDisable"},
    {"api.v1.model.CircuitBreakerDestination", 1, "policies", "api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", "repeated", ""},
    {"api.v1.model.CircuitBreakerDestination", 2, "recover_config", "api.v1.model.CircuitBreakerDestination.RecoverConfig", "", "recoverConfig"},
    {"api.v1.model.CircuitBreakerDestination", 3, "metric_config", "api.v1.model.CircuitBreakerDestination.MetricConfig", "", "metricConfig"},
    {"api.v1.model.CircuitBreakerDestination", 4, "cluster", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerDestination", 5, "multi_cluster", "map<string, api.v1.model.CircuitBreakerDestination.ClusterConfig>", "map", "multiCluster"},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 1, "resource", "api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Resource", "", ""},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 2, "subset", "map<string, api.v1.model.MatchString>", "map", ""},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 3, "scope", "api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Scope", "", ""},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 4, "match_labels", "map<string, api.v1.model.MatchString>", "map", "matchLabels"},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 5, "lables_combine", "BoolValue", "", "lablesCombine"},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 6, "breaker_labels", "map<string, api.v1.model.MatchString>", "map", "breakerLabels"},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 7, "error_rate_list", "string", "repeated", "errorRateList"},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy", 8, "max_breaker_rate", "UInt32Value", "", "maxBreakerRate"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 1, "sleep_window", "Duration", "", "sleepWindow"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 2, "max_retry_after_half_open", "UInt32Value", "", "maxRetryAfterHalfOpen"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 3, "request_rate_after_half_open", "UInt32Value", "repeated", "requestRateAfterHalfOpen"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 4, "success_rate_to_close", "UInt32Value", "", "successRateToClose"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 5, "half_open_request_threshold", "UInt32Value", "", "halfOpenRequestThreshold"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 6, "expansion_factor", "FloatValue", "", "expansionFactor"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 7, "enable", "BoolValue", "", ""},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 8, "max_sleep_window", "Duration", "", "maxSleepWindow"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 9, "request_count_after_half_open", "UInt32Value", "", "requestCountAfterHalfOpen"},
    {"api.v1.model.CircuitBreakerDestination.RecoverConfig", 10, "success_count_after_half_open", "UInt32Value", "", "successCountAfterHalfOpen"},
    {"api.v1.model.CircuitBreakerDestination.MetricConfig", 1, "window", "Duration", "", ""},
    {"api.v1.model.CircuitBreakerDestination.MetricConfig", 2, "report_interval", "Duration", "", "reportInterval"},
    {"api.v1.model.CircuitBreakerDestination.MetricConfig", 3, "judge_interval", "Duration", "", "judgeInterval"},
    {"api.v1.model.CircuitBreakerDestination.ClusterConfig", 1, "cluster", "StringValue", "", ""},
    {"api.v1.model.CircuitBreakerDestination.ClusterConfig", 2, "subsets", "api.v1.model.CircuitBreakerDestination.ClusterConfig.Subset", "repeated", ""},
    {"api.v1.model.CircuitBreakerDestination.ClusterConfig.Subset", 1, "subset", "map<string, api.v1.model.MatchString>", "map", ""},
    // ---- rate limits, flux, mesh and configuration release, client report and sidecar
    // records, discover and watch envelopes, dynamic weight
    {"api.v1.model.RateLimit", 1, "rules", "api.v1.model.Rule", "repeated", ""},
    {"api.v2.model.RateLimit", 1, "rules", "api.v2.model.Rule", "repeated", ""},
    {"api.v1.model.RateLimit", 2, "revision", "StringValue", "", ""},
    {"api.v2.model.RateLimit", 2, "revision", "string", "", ""},
    {"api.v1.model.Rule", 1, "id", "StringValue", "", ""},
    {"api.v2.model.Rule", 1, "id", "string", "", ""},
    {"api.v1.model.Rule", 2, "service", "StringValue", "", ""},
    {"api.v2.model.Rule", 2, "service", "string", "", ""},
    {"api.v1.model.Rule", 3, "namespace", "StringValue", "", ""},
    {"api.v2.model.Rule", 3, "namespace", "string", "", ""},
    {"api.v1.model.Rule", 4, "subset", "map<string, api.v1.model.MatchString>", "map", ""},
    {"api.v2.model.Rule", 4, "subset", "map<string, api.v2.model.MatchString>", "map", ""},
    {"api.v1.model.Rule", 5, "priority", "UInt32Value", "", ""},
    {"api.v2.model.Rule", 5, "priority", "uint32", "", ""},
    {"api.v1.model.Rule", 6, "resource", "api.v1.model.Rule.Resource", "", ""},
    {"api.v2.model.Rule", 6, "resource", "api.v2.model.Rule.Resource", "", ""},
    {"api.v1.model.Rule", 7, "type", "api.v1.model.Rule.Type", "", ""},
    {"api.v2.model.Rule", 7, "type", "api.v2.model.Rule.Type", "", ""},
    {"api.v1.model.Rule", 8, "labels", "map<string, api.v1.model.MatchString>", "map", ""},
    {"api.v2.model.Rule", 8, "labels", "map<string, api.v2.model.MatchString>", "map", ""},
    {"api.v1.model.Rule", 9, "amounts", "api.v1.model.Amount", "repeated", ""},
    {"api.v2.model.Rule", 9, "amounts", "api.v2.model.Amount", "repeated", ""},
    {"api.v1.model.Rule", 10, "action", "StringValue", "", ""},
    {"api.v2.model.Rule", 10, "action", "string", "", ""},
    {"api.v1.model.Rule", 11, "disable", "BoolValue", "", ""},
    {"api.v2.model.Rule", 11, "disable", "bool", "", ""},
    {"api.v1.model.Rule", 12, "report", "api.v1.model.Report", "", ""},
    {"api.v2.model.Rule", 12, "report", "api.v2.model.Report", "", ""},
    {"api.v1.model.Rule", 13, "ctime", "StringValue", "", ""},
    {"api.v2.model.Rule", 13, "ctime", "string", "", ""},
    {"api.v1.model.Rule", 14, "mtime", "StringValue", "", ""},
    {"api.v2.model.Rule", 14, "mtime", "string", "", ""},
    {"api.v1.model.Rule", 15, "revision", "StringValue", "", ""},
    {"api.v2.model.Rule", 15, "revision", "string", "", ""},
    {"api.v1.model.Rule", 16, "service_token", "StringValue", "", "service_token"},
    {"api.v2.model.Rule", 16, "service_token", "string", "", "service_token"},
    {"api.v1.model.Rule", 17, "adjuster", "api.v1.model.AmountAdjuster", "", ""},
    {"api.v2.model.Rule", 17, "adjuster", "api.v2.model.AmountAdjuster", "", ""},
    {"api.v1.model.Rule", 18, "regex_combine", "BoolValue", "", ""},
    {"api.v2.model.Rule", 18, "regex_combine", "bool", "", ""},
    {"api.v1.model.Rule", 19, "amount_mode", "api.v1.model.Rule.AmountMode", "", ""},
    {"api.v2.model.Rule", 19, "amount_mode", "api.v2.model.Rule.AmountMode", "", ""},
    {"api.v1.model.Rule", 20, "failover", "api.v1.model.Rule.FailoverType", "", ""},
    {"api.v2.model.Rule", 20, "failover", "api.v2.model.Rule.FailoverType", "", ""},
    {"api.v1.model.Rule", 21, "cluster", "api.v1.model.RateLimitCluster", "", ""},
    {"api.v2.model.Rule", 21, "cluster", "api.v2.model.RateLimitCluster", "", ""},
    {"api.v1.model.Rule", 22, "parent_id", "StringValue", "", ""},
    {"api.v2.model.Rule", 22, "parent_id", "string", "", ""},
    {"api.v1.model.Rule", 23, "name", "StringValue", "", ""},
    {"api.v2.model.Rule", 23, "name", "string", "", ""},
    {"api.v1.model.Rule", 24, "limit_mode", "api.v1.model.Rule.LimitMode", "", ""},
    {"api.v2.model.Rule", 24, "limit_mode", "api.v2.model.Rule.LimitMode", "", ""},
    {"api.v1.model.Rule", 25, "switch_threshold", "UInt32Value", "", ""},
    {"api.v2.model.Rule", 25, "switch_threshold", "uint32", "", ""},
    {"api.v1.model.RateLimitCluster", 1, "service", "StringValue", "", ""},
    {"api.v2.model.RateLimitCluster", 1, "service", "string", "", ""},
    {"api.v1.model.RateLimitCluster", 2, "namespace", "StringValue", "", ""},
    {"api.v2.model.RateLimitCluster", 2, "namespace", "string", "", ""},
    {"api.v1.model.Amount", 1, "maxAmount", "UInt32Value", "", ""},
    {"api.v2.model.Amount", 1, "maxAmount", "uint32", "", ""},
    {"api.v1.model.Amount", 2, "validDuration", "Duration", "", ""},
    {"api.v2.model.Amount", 2, "validDuration", "Duration", "", ""},
    {"api.v1.model.Amount", 3, "precision", "UInt32Value", "", ""},
    {"api.v2.model.Amount", 3, "precision", "uint32", "", ""},
    {"api.v1.model.Amount", 4, "startAmount", "UInt32Value", "", ""},
    {"api.v2.model.Amount", 4, "startAmount", "uint32", "", ""},
    {"api.v1.model.Amount", 5, "minAmount", "UInt32Value", "", ""},
    {"api.v2.model.Amount", 5, "minAmount", "uint32", "", ""},
    {"api.v1.model.Report", 1, "interval", "Duration", "", ""},
    {"api.v2.model.Report", 1, "interval", "Duration", "", ""},
    {"api.v1.model.Report", 2, "amountPercent", "UInt32Value", "", ""},
    {"api.v2.model.Report", 2, "amountPercent", "uint32", "", ""},
    {"api.v1.model.Report", 3, "enableBatch", "BoolValue", "", ""},
    {"api.v2.model.Report", 3, "enableBatch", "bool", "", ""},
    {"api.v1.model.AmountAdjuster", 1, "climb", "api.v1.model.ClimbConfig", "", ""},
    {"api.v2.model.AmountAdjuster", 1, "climb", "api.v2.model.ClimbConfig", "", ""},
    {"api.v1.model.ClimbConfig", 1, "enable", "BoolValue", "", ""},
    {"api.v2.model.ClimbConfig", 1, "enable", "bool", "", ""},
    {"api.v1.model.ClimbConfig", 2, "metric", "api.v1.model.ClimbConfig.MetricConfig", "", ""},
    {"api.v2.model.ClimbConfig", 2, "metric", "api.v2.model.ClimbConfig.MetricConfig", "", ""},
    {"api.v1.model.ClimbConfig", 3, "policy", "api.v1.model.ClimbConfig.TriggerPolicy", "", ""},
    {"api.v2.model.ClimbConfig", 3, "policy", "api.v2.model.ClimbConfig.TriggerPolicy", "", ""},
    {"api.v1.model.ClimbConfig", 4, "throttling", "api.v1.model.ClimbConfig.ClimbThrottling", "", ""},
    {"api.v2.model.ClimbConfig", 4, "throttling", "api.v2.model.ClimbConfig.ClimbThrottling", "", ""},
    {"api.v1.model.ClimbConfig.MetricConfig", 1, "window", "Duration", "", ""},
    {"api.v2.model.ClimbConfig.MetricConfig", 1, "window", "Duration", "", ""},
    {"api.v1.model.ClimbConfig.MetricConfig", 2, "precision", "UInt32Value", "", ""},
    {"api.v2.model.ClimbConfig.MetricConfig", 2, "precision", "uint32", "", ""},
    {"api.v1.model.ClimbConfig.MetricConfig", 3, "reportInterval", "Duration", "", ""},
    {"api.v2.model.ClimbConfig.MetricConfig", 3, "reportInterval", "Duration", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy", 1, "errorRate", "api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy", 1, "errorRate", "api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy", 2, "slowRate", "api.v1.model.ClimbConfig.TriggerPolicy.SlowRate", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy", 2, "slowRate", "api.v2.model.ClimbConfig.TriggerPolicy.SlowRate", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate", 1, "enable", "BoolValue", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate", 1, "enable", "bool", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate", 2, "requestVolumeThreshold", "UInt32Value", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate", 2, "requestVolumeThreshold", "uint32", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate", 3, "errorRate", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate", 3, "errorRate", "int32", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate", 4, "specials", "api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", "repeated", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate", 4, "specials", "api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", "repeated", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 1, "type", "StringValue", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 1, "type", "string", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 2, "errorCodes", "Int64Value", "repeated", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 2, "errorCodes", "int64", "repeated", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 3, "errorRate", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 3, "errorRate", "int32", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.SlowRate", 1, "enable", "BoolValue", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.SlowRate", 1, "enable", "bool", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.SlowRate", 2, "maxRt", "Duration", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.SlowRate", 2, "maxRt", "Duration", "", ""},
    {"api.v1.model.ClimbConfig.TriggerPolicy.SlowRate", 3, "slowRate", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.TriggerPolicy.SlowRate", 3, "slowRate", "int32", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 1, "coldBelowTuneDownRate", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 1, "coldBelowTuneDownRate", "int32", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 2, "coldBelowTuneUpRate", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 2, "coldBelowTuneUpRate", "int32", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 3, "coldAboveTuneDownRate", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 3, "coldAboveTuneDownRate", "int32", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 4, "coldAboveTuneUpRate", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 4, "coldAboveTuneUpRate", "int32", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 5, "limitThresholdToTuneUp", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 5, "limitThresholdToTuneUp", "int32", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 6, "judgeDuration", "Duration", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 6, "judgeDuration", "Duration", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 7, "tuneUpPeriod", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 7, "tuneUpPeriod", "int32", "", ""},
    {"api.v1.model.ClimbConfig.ClimbThrottling", 8, "tuneDownPeriod", "Int32Value", "", ""},
    {"api.v2.model.ClimbConfig.ClimbThrottling", 8, "tuneDownPeriod", "int32", "", ""},
    {"api.v1.model.FluxServerRateLimitRule", 1, "BzSet", "api.v1.model.BzSet", "", ""},
    {"api.v1.model.FluxServerRateLimitRule", 2, "IsEnable", "StringValue", "", ""},
    {"api.v1.model.FluxServerRateLimitRule", 3, "SetQuota", "StringValue", "", ""},
    {"api.v1.model.FluxServerRateLimitRule", 4, "MinQuota", "StringValue", "", ""},
    {"api.v1.model.FluxServerRateLimitRule", 5, "MinQuotaEnable", "StringValue", "", ""},
    {"api.v1.model.FluxServerRateLimitRule", 6, "WarningQuota", "StringValue", "", ""},
    {"api.v1.model.FluxServerRateLimitRule", 7, "KeyQuota", "api.v1.model.FluxServerKeyQuota", "repeated", ""},
    {"api.v1.model.FluxServerKeyQuota", 1, "Key", "StringValue", "", ""},
    {"api.v1.model.FluxServerKeyQuota", 2, "Business", "StringValue", "", ""},
    {"api.v1.model.FluxServerKeyQuota", 3, "Quota", "StringValue", "", ""},
    {"api.v1.model.FluxServerKeyQuota", 4, "StartTime", "StringValue", "", ""},
    {"api.v1.model.FluxServerKeyQuota", 5, "EndTime", "StringValue", "", ""},
    {"api.v1.model.FluxServerKeyQuota", 6, "WarningQuota", "StringValue", "", ""},
    {"api.v1.model.FluxServerKeyQuota", 7, "IsEnable", "StringValue", "", ""},
    {"api.v1.model.BzSet", 1, "Env", "StringValue", "", ""},
    {"api.v1.model.BzSet", 2, "ServerName", "StringValue", "", ""},
    {"api.v1.model.FluxSDKRateLimitRule", 1, "fluxSet", "api.v1.model.FluxSet", "", ""},
    {"api.v1.model.FluxSDKRateLimitRule", 2, "monitorSet", "api.v1.model.MonitorSet", "", ""},
    {"api.v1.model.FluxSDKRateLimitRule", 3, "setQuota", "StringValue", "", ""},
    {"api.v1.model.FluxSDKRateLimitRule", 4, "minQuota", "StringValue", "", ""},
    {"api.v1.model.FluxSDKRateLimitRule", 5, "minQuotaEnable", "StringValue", "", ""},
    {"api.v1.model.FluxSDKRateLimitRule", 6, "keyQuota", "api.v1.model.FluxSDKKeyQuota", "repeated", ""},
    {"api.v1.model.FluxSDKKeyQuota", 1, "key", "StringValue", "", ""},
    {"api.v1.model.FluxSDKKeyQuota", 2, "business", "StringValue", "", ""},
    {"api.v1.model.FluxSDKKeyQuota", 3, "quota", "StringValue", "", ""},
    {"api.v1.model.FluxSet", 1, "serverName", "StringValue", "", ""},
    {"api.v1.model.FluxSet", 2, "env", "StringValue", "", ""},
    {"api.v1.model.MonitorSet", 1, "serverName", "StringValue", "", ""},
    {"api.v1.model.MonitorSet", 2, "env", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 1, "id", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 2, "revision", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 3, "name", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 4, "description", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 5, "calleeServiceName", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 6, "calleeServiceEnv", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 7, "calleeServiceId", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 8, "callerServiceBusiness", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 9, "setKey", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 10, "setAlertQps", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 11, "setWarningQps", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 12, "setRemark", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 13, "defaultKey", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 14, "defaultAlertQps", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 15, "defaultWarningQps", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 16, "defaultRemark", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 17, "creator", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 18, "updater", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 19, "status", "UInt32Value", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 20, "ctime", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 21, "mtime", "StringValue", "", ""},
    {"api.v1.model.FluxConsoleRateLimitRule", 22, "service_token", "StringValue", "", "service_token"},
    {"api.v1.model.FluxConsoleRateLimitRule", 23, "type", "UInt32Value", "", ""},
    {"api.v1.model.Mesh", 1, "id", "StringValue", "", ""},
    {"api.v1.model.Mesh", 2, "name", "StringValue", "", ""},
    {"api.v1.model.Mesh", 3, "business", "StringValue", "", ""},
    {"api.v1.model.Mesh", 4, "department", "StringValue", "", ""},
    {"api.v1.model.Mesh", 5, "revision", "StringValue", "", ""},
    {"api.v1.model.Mesh", 6, "token", "StringValue", "", ""},
    {"api.v1.model.Mesh", 7, "owners", "StringValue", "", ""},
    {"api.v1.model.Mesh", 8, "managed", "BoolValue", "", ""},
    {"api.v1.model.Mesh", 9, "istio_version", "StringValue", "", "istio_version"},
    {"api.v1.model.Mesh", 10, "data_cluster", "StringValue", "", "data_cluster"},
    {"api.v1.model.Mesh", 11, "services", "api.v1.model.MeshService", "repeated", ""},
    {"api.v1.model.Mesh", 12, "comment", "StringValue", "", ""},
    {"api.v1.model.Mesh", 13, "ctime", "StringValue", "", ""},
    {"api.v1.model.Mesh", 14, "mtime", "StringValue", "", ""},
    {"api.v1.model.MeshService", 1, "id", "StringValue", "", ""},
    {"api.v1.model.MeshService", 2, "mesh_id", "StringValue", "", "mesh_id"},
    {"api.v1.model.MeshService", 3, "mesh_name", "StringValue", "", "mesh_name"},
    {"api.v1.model.MeshService", 4, "mesh_token", "StringValue", "", "mesh_token"},
    {"api.v1.model.MeshService", 5, "service_id", "StringValue", "", "service_id"},
    {"api.v1.model.MeshService", 6, "service", "StringValue", "", ""},
    {"api.v1.model.MeshService", 7, "namespace", "StringValue", "", ""},
    {"api.v1.model.MeshService", 8, "department", "StringValue", "", ""},
    {"api.v1.model.MeshService", 9, "business", "StringValue", "", ""},
    {"api.v1.model.MeshService", 10, "owners", "StringValue", "", ""},
    {"api.v1.model.MeshService", 11, "mesh_namespace", "StringValue", "", "mesh_namespace"},
    {"api.v1.model.MeshService", 12, "mesh_service", "StringValue", "", "mesh_service"},
    {"api.v1.model.MeshService", 13, "location", "StringValue", "", ""},
    {"api.v1.model.MeshService", 14, "export_to", "StringValue", "", "export_to"},
    {"api.v1.model.MeshService", 15, "revision", "StringValue", "", ""},
    {"api.v1.model.MeshService", 16, "ctime", "StringValue", "", ""},
    {"api.v1.model.MeshService", 17, "mtime", "StringValue", "", ""},
    {"api.v1.model.MeshService", 18, "attributes", "map<string, string>", "map", ""},
    {"api.v1.model.MeshService", 19, "subsets", "api.v1.model.MeshServiceSubset", "repeated", ""},
    {"api.v1.model.MeshServiceSubset", 1, "name", "StringValue", "", ""},
    {"api.v1.model.MeshServiceSubset", 2, "labels", "map<string, string>", "map", ""},
    {"api.v1.model.MeshResource", 1, "id", "StringValue", "", ""},
    {"api.v1.model.MeshResource", 2, "mesh_id", "StringValue", "", "mesh_id"},
    {"api.v1.model.MeshResource", 3, "mesh_name", "StringValue", "", "mesh_name"},
    {"api.v1.model.MeshResource", 4, "mesh_namespace", "StringValue", "", "mesh_namespace"},
    {"api.v1.model.MeshResource", 5, "type_url", "StringValue", "", "type_url"},
    {"api.v1.model.MeshResource", 6, "name", "StringValue", "", ""},
    {"api.v1.model.MeshResource", 7, "revision", "StringValue", "", ""},
    {"api.v1.model.MeshResource", 8, "body", "StringValue", "", ""},
    {"api.v1.model.MeshResource", 9, "mesh_token", "StringValue", "", "mesh_token"},
    {"api.v1.model.MeshResource", 10, "ctime", "StringValue", "", ""},
    {"api.v1.model.MeshResource", 11, "mtime", "StringValue", "", ""},
    {"api.v1.model.MeshConfig", 1, "mesh_id", "StringValue", "", "mesh_id"},
    {"api.v1.model.MeshConfig", 2, "mesh_name", "StringValue", "", "mesh_name"},
    {"api.v1.model.MeshConfig", 3, "type_url", "StringValue", "", "type_url"},
    {"api.v1.model.MeshConfig", 4, "resources", "api.v1.model.MeshResource", "repeated", ""},
    {"api.v1.model.MeshConfig", 5, "revision", "StringValue", "", ""},
    {"api.v1.model.ConfigRelease", 1, "service", "api.v1.model.Service", "", ""},
    {"api.v1.model.ConfigRelease", 2, "ctime", "StringValue", "", ""},
    {"api.v1.model.ConfigRelease", 3, "mtime", "StringValue", "", ""},
    {"api.v1.model.ConfigRelease", 4, "circuitBreaker", "api.v1.model.CircuitBreaker", "", ""},
    {"api.v1.model.ConfigRelease", 5, "circuit_breaker_v2", "api.v1.model.CircuitBreakerV2", "", ""},
    {"api.v1.model.ConfigWithService", 1, "services", "api.v1.model.Service", "repeated", ""},
    {"api.v1.model.ConfigWithService", 2, "circuitBreaker", "api.v1.model.CircuitBreaker", "", ""},
    {"api.v1.model.ConfigWithService", 3, "circuit_breaker_v2", "api.v1.model.CircuitBreakerV2", "", ""},
    {"api.v1.model.DynamicWeightKey", 1, "service", "string", "", ""},
    {"api.v1.model.DynamicWeightKey", 2, "namespace", "string", "", ""},
    {"api.v1.model.DynamicWeightNodeKey", 1, "host", "string", "", ""},
    {"api.v1.model.DynamicWeightNodeKey", 2, "port", "uint32", "", ""},
    {"api.v1.model.DynamicWeightNodeKey", 3, "vpcId", "string", "", ""},
    {"api.v1.model.DynamicWeight", 1, "key", "api.v1.model.DynamicWeightNodeKey", "", ""},
    {"api.v1.model.DynamicWeight", 2, "value", "uint32", "", ""},
    {"api.v1.model.DynamicWeightReportRequest", 1, "msgId", "UInt64Value", "", ""},
    {"api.v1.model.DynamicWeightReportRequest", 2, "key", "api.v1.model.DynamicWeightKey", "", ""},
    {"api.v1.model.DynamicWeightReportRequest", 3, "nodeKey", "api.v1.model.DynamicWeightNodeKey", "", ""},
    {"api.v1.model.DynamicWeightReportRequest", 4, "metrics", "map<string, string>", "map", ""},
    {"api.v1.model.DynamicWeightReportRequest", 5, "token", "string", "", ""},
    {"api.v1.model.DynamicWeightReportRequest", 6, "instanceId", "string", "", ""},
    {"api.v1.model.DynamicWeightQueryRequest", 1, "msgId", "UInt64Value", "", ""},
    {"api.v1.model.DynamicWeightQueryRequest", 2, "key", "api.v1.model.DynamicWeightKey", "", ""},
    {"api.v1.model.DynamicWeightResponse", 1, "msgId", "UInt64Value", "", ""},
    {"api.v1.model.DynamicWeightResponse", 2, "code", "UInt32Value", "", ""},
    {"api.v1.model.DynamicWeightResponse", 3, "info", "StringValue", "", ""},
    {"api.v1.model.DynamicWeightResponse", 4, "key", "api.v1.model.DynamicWeightKey", "", ""},
    {"api.v1.model.DynamicWeightResponse", 5, "weights", "api.v1.model.DynamicWeight", "repeated", ""},
    {"api.v1.model.Client", 1, "host", "StringValue", "", ""},
    {"api.v1.model.Client", 2, "type", "api.v1.model.Client.ClientType", "", ""},
    {"api.v1.model.Client", 3, "version", "StringValue", "", ""},
    {"api.v1.model.Client", 4, "location", "api.v1.model.Location", "", ""},
    {"api.v1.model.Platform", 1, "id", "StringValue", "", ""},
    {"api.v1.model.Platform", 2, "name", "StringValue", "", ""},
    {"api.v1.model.Platform", 3, "domain", "StringValue", "", ""},
    {"api.v1.model.Platform", 4, "qps", "UInt32Value", "", ""},
    {"api.v1.model.Platform", 5, "token", "StringValue", "", ""},
    {"api.v1.model.Platform", 6, "owner", "StringValue", "", ""},
    {"api.v1.model.Platform", 7, "department", "StringValue", "", ""},
    {"api.v1.model.Platform", 8, "comment", "StringValue", "", ""},
    {"api.v1.model.Platform", 9, "ctime", "StringValue", "", ""},
    {"api.v1.model.Platform", 10, "mtime", "StringValue", "", ""},
    {"api.v1.model.ServiceDomain", 1, "id", "Int64Value", "", ""},
    {"api.v1.model.ServiceDomain", 2, "domain", "StringValue", "", ""},
    {"api.v1.model.ServiceDomain", 3, "namespace", "StringValue", "", ""},
    {"api.v1.model.ServiceDomain", 4, "service", "StringValue", "", ""},
    {"api.v1.model.ServiceDomain", 5, "service_token", "StringValue", "", "service_token"},
    {"api.v1.model.ServiceDomain", 6, "ctime", "StringValue", "", ""},
    {"api.v1.model.ServiceDomain", 7, "mtime", "StringValue", "", ""},
    {"api.v1.model.GetOneInstanceRequest", 1, "namespace", "StringValue", "", ""},
    {"api.v1.model.GetOneInstanceRequest", 2, "service_name", "StringValue", "", ""},
    {"api.v1.model.GetOneInstanceResponse", 1, "instance", "api.v1.model.Instance", "", ""},
    {"api.v1.model.ServiceCallResult", 1, "instance", "api.v1.model.Instance", "", ""},
    {"api.v1.model.ServiceCallResult", 2, "ret_status", "int32", "", ""},
    {"api.v1.model.ServiceCallResult", 3, "ret_code", "int32", "", ""},
    {"api.v1.model.ServiceCallResult", 4, "time_delay", "int64", "", ""},
    {"api.v1.model.BatchServiceCallResult", 1, "call_results", "api.v1.model.ServiceCallResult", "repeated", ""},
    {"api.v1.model.RegisterInstanceRequest", 1, "instance", "api.v1.model.Instance", "", ""},
    {"api.v1.model.DeregisterInstanceRequest", 1, "instance", "api.v1.model.Instance", "", ""},
    {"api.v1.model.InstanceHeartbeatRequest", 1, "instance", "api.v1.model.Instance", "", ""},
    {"api.v1.model.DetailErrInfo", 1, "err_code", "uint32", "", ""},
    {"api.v1.model.DetailErrInfo", 2, "err_msg", "string", "", ""},
    {"api.v1.model.DiscoverRequest", 1, "type", "api.v1.model.DiscoverRequest.DiscoverRequestType", "", ""},
    {"api.v1.model.DiscoverRequest", 2, "service", "api.v1.model.Service", "", ""},
    {"api.v1.model.DiscoverRequest", 3, "mesh", "api.v1.model.Mesh", "", ""},
    {"api.v1.model.DiscoverRequest", 4, "meshConfig", "api.v1.model.MeshConfig", "", ""},
    {"api.v1.model.DiscoverRequest", 5, "signature", "api.v1.model.DiscoverRequest.DiscoverRequestSignature", "", ""},
    {"api.v1.model.DiscoverRequest.DiscoverRequestSignature", 1, "app_id", "string", "", "app_id"},
    {"api.v1.model.DiscoverRequest.DiscoverRequestSignature", 2, "signature", "string", "", ""},
    {"api.v1.model.DiscoverRequest.DiscoverRequestSignature", 3, "timestamp", "int64", "", ""},
    {"api.v1.model.Response", 1, "code", "UInt32Value", "", ""},
    {"api.v1.model.Response", 2, "info", "StringValue", "", ""},
    {"api.v1.model.Response", 3, "client", "api.v1.model.Client", "", ""},
    {"api.v1.model.Response", 4, "namespace", "api.v1.model.Namespace", "", ""},
    {"api.v1.model.Response", 5, "service", "api.v1.model.Service", "", ""},
    {"api.v1.model.Response", 6, "instance", "api.v1.model.Instance", "", ""},
    {"api.v1.model.Response", 7, "routing", "api.v1.model.Routing", "", ""},
    {"api.v1.model.Response", 8, "alias", "api.v1.model.ServiceAlias", "", ""},
    {"api.v1.model.Response", 9, "rateLimit", "api.v1.model.Rule", "", ""},
    {"api.v1.model.Response", 10, "circuitBreaker", "api.v1.model.CircuitBreaker", "", ""},
    {"api.v1.model.Response", 11, "configRelease", "api.v1.model.ConfigRelease", "", ""},
    {"api.v1.model.Response", 12, "mesh", "api.v1.model.Mesh", "", ""},
    {"api.v1.model.Response", 13, "meshResource", "api.v1.model.MeshResource", "", ""},
    {"api.v1.model.Response", 14, "meshService", "api.v1.model.MeshService", "", ""},
    {"api.v1.model.Response", 15, "platform", "api.v1.model.Platform", "", ""},
    {"api.v1.model.Response", 16, "fluxServerRateLimitRule", "api.v1.model.FluxServerRateLimitRule", "", ""},
    {"api.v1.model.Response", 17, "fluxSDKRateLimitRule", "api.v1.model.FluxSDKRateLimitRule", "", ""},
    {"api.v1.model.Response", 18, "fluxConsoleRateLimitRule", "api.v1.model.FluxConsoleRateLimitRule", "", ""},
    {"api.v1.model.Response", 19, "serviceDomain", "api.v1.model.ServiceDomain", "", ""},
    {"api.v1.model.Response", 25, "circuit_breaker_v2", "api.v1.model.CircuitBreakerV2", "", ""},
    {"api.v1.model.BatchWriteResponse", 1, "code", "UInt32Value", "", ""},
    {"api.v1.model.BatchWriteResponse", 2, "info", "StringValue", "", ""},
    {"api.v1.model.BatchWriteResponse", 3, "size", "UInt32Value", "", ""},
    {"api.v1.model.BatchWriteResponse", 4, "responses", "api.v1.model.Response", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 1, "code", "UInt32Value", "", ""},
    {"api.v1.model.BatchQueryResponse", 2, "info", "StringValue", "", ""},
    {"api.v1.model.BatchQueryResponse", 3, "amount", "UInt32Value", "", ""},
    {"api.v1.model.BatchQueryResponse", 4, "size", "UInt32Value", "", ""},
    {"api.v1.model.BatchQueryResponse", 5, "namespaces", "api.v1.model.Namespace", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 6, "services", "api.v1.model.Service", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 7, "instances", "api.v1.model.Instance", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 8, "routings", "api.v1.model.Routing", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 9, "aliases", "api.v1.model.ServiceAlias", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 10, "rateLimits", "api.v1.model.Rule", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 11, "configWithServices", "api.v1.model.ConfigWithService", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 12, "meshes", "api.v1.model.Mesh", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 13, "meshResources", "api.v1.model.MeshResource", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 14, "meshServices", "api.v1.model.MeshService", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 15, "platforms", "api.v1.model.Platform", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 16, "fluxConsoleRateLimitRules", "api.v1.model.FluxConsoleRateLimitRule", "repeated", ""},
    {"api.v1.model.BatchQueryResponse", 17, "serviceDomains", "api.v1.model.ServiceDomain", "repeated", ""},
    {"api.v1.model.DiscoverResponse", 1, "code", "UInt32Value", "", ""},
    {"api.v1.model.DiscoverResponse", 2, "info", "StringValue", "", ""},
    {"api.v1.model.DiscoverResponse", 3, "type", "api.v1.model.DiscoverResponse.DiscoverResponseType", "", ""},
    {"api.v1.model.DiscoverResponse", 4, "service", "api.v1.model.Service", "", ""},
    {"api.v1.model.DiscoverResponse", 5, "instances", "api.v1.model.Instance", "repeated", ""},
    {"api.v1.model.DiscoverResponse", 6, "routing", "api.v1.model.Routing", "", ""},
    {"api.v1.model.DiscoverResponse", 7, "rateLimit", "api.v1.model.RateLimit", "", ""},
    {"api.v1.model.DiscoverResponse", 8, "circuitBreaker", "api.v1.model.CircuitBreaker", "", ""},
    {"api.v1.model.DiscoverResponse", 9, "services", "api.v1.model.Service", "repeated", ""},
    {"api.v1.model.DiscoverResponse", 10, "mesh", "api.v1.model.Mesh", "", ""},
    {"api.v1.model.DiscoverResponse", 11, "meshConfig", "api.v1.model.MeshConfig", "", ""},
    {"api.v1.model.DiscoverResponse", 12, "fluxSDKRateLimitRule", "api.v1.model.FluxSDKRateLimitRule", "repeated", ""},
    {"api.v1.model.DiscoverResponse", 13, "fluxServerRateLimitRule", "api.v1.model.FluxServerRateLimitRule", "repeated", ""},
    {"api.v1.model.DiscoverResponse", 15, "circuit_breaker_v2", "api.v1.model.CircuitBreakerV2", "", ""},
    {"api.v2.model.WatchReq", 1, "type", "api.v2.model.WatchReq.WatchTReqType", "", ""},
    {"api.v2.model.WatchReq", 2, "timeout", "uint32", "", ""},
    {"api.v2.model.WatchReq", 3, "service", "api.v2.model.Service", "", ""},
    {"api.v2.model.WatchRsp", 1, "code", "uint32", "", ""},
    {"api.v2.model.WatchRsp", 2, "info", "string", "", ""},
    {"api.v2.model.WatchRsp", 3, "type", "api.v2.model.WatchRsp.WatchTRspType", "", ""},
    {"api.v2.model.WatchRsp", 4, "service", "api.v2.model.Service", "", ""},
    {"api.v2.model.WatchRsp", 5, "instances", "api.v2.model.Instance", "repeated", ""},
    {"api.v2.model.WatchRsp", 6, "routing", "api.v2.model.Routing", "", ""},
    {"api.v2.model.WatchRsp", 7, "rateLimit", "api.v2.model.RateLimit", "", ""},
    {"api.v1.model.WatchRequest", 1, "type", "api.v1.model.WatchRequest.WatchRequestType", "", ""},
    {"api.v1.model.WatchRequest", 2, "timeout", "uint32", "", ""},
    {"api.v1.model.WatchRequest", 3, "service", "api.v1.model.Service", "", ""},
    {"api.v1.model.SimpleResponse", 1, "code", "UInt32Value", "", ""},
    {"api.v1.model.SimpleResponse", 2, "info", "StringValue", "", ""},
};

// Rows of one enum stand in the declaration order of the schema, because the comparison is between
// lists and not sets. Between enums the order is free: for Rule.Resource the version 1 and version
// 2 rows alternate, and grouping by enum name separates them again into QPS 0, CONCURRENCY 1 for
// both.
const std::vector<EnumRow> kEnums = {
    {"api.v1.model.MatchString.MatchStringType", "EXACT", 0},
    {"api.v1.model.MatchString.MatchStringType", "REGEX", 1},
    {"api.v1.model.MatchString.MatchStringType", "INVERT_EXACT", 2},
    {"api.v1.model.MatchString.MatchStringType", "INVERT_REGEX", 3},
    {"api.v1.model.MatchString.MatchStringType", "KEY_NOT_EXIST", 4},
    {"api.v1.model.MatchString.ValueType", "TEXT", 0},
    {"api.v1.model.MatchString.ValueType", "PARAMETER", 1},
    {"api.v1.model.MatchString.ValueType", "VARIABLE", 2},
    {"api.v2.model.MatchString.MatchStringType", "EXACT", 0},
    {"api.v2.model.MatchString.MatchStringType", "REGEX", 1},
    {"api.v2.model.MatchString.MatchStringType", "INVERT_EXACT", 2},
    {"api.v2.model.MatchString.MatchStringType", "INVERT_REGEX", 3},
    {"api.v2.model.MatchString.MatchStringType", "KEY_NOT_EXIST", 4},
    {"api.v2.model.MatchString.ValueType", "TEXT", 0},
    {"api.v2.model.MatchString.ValueType", "PARAMETER", 1},
    {"api.v2.model.MatchString.ValueType", "VARIABLE", 2},
    {"api.v1.model.AliasType", "DEFAULT", 0},
    {"api.v1.model.AliasType", "CRUVOSID", 1},
    {"api.v1.model.HealthCheck.HealthCheckType", "UNKNOWN", 0},
    {"api.v1.model.HealthCheck.HealthCheckType", "HEARTBEAT", 1},
    {"api.v2.model.HealthCheck.HealthCheckType", "UNKNOWN", 0},
    {"api.v2.model.HealthCheck.HealthCheckType", "HEARTBEAT", 1},
    {"api.v1.model.Route.DegradeAction", "RECOVER_ALL", 0},
    {"api.v1.model.Route.DegradeAction", "PART_TO_UNHEALTHY", 1},
    {"api.v1.model.Route.DegradeAction", "TO_NEXT_PRIORITY", 2},
    {"api.v1.model.Route.DegradeAction", "PART_TO_NEXT_PRIORITY", 3},
    {"api.v2.model.Route.DegradeAction", "RECOVER_ALL", 0},
    {"api.v2.model.Route.DegradeAction", "PART_TO_UNHEALTHY", 1},
    {"api.v2.model.Route.DegradeAction", "TO_NEXT_PRIORITY", 2},
    {"api.v2.model.Route.DegradeAction", "PART_TO_NEXT_PRIORITY", 3},
    {"api.v1.model.DestinationSet.Resource", "SUBSET", 0},
    {"api.v1.model.DestinationSet.Resource", "INSTANCE", 1},
    {"api.v1.model.DestinationSet.Type", "GLOBAL", 0},
    {"api.v1.model.DestinationSet.Type", "LOCAL", 1},
    {"api.v1.model.DestinationSet.Scope", "ALL", 0},
    {"api.v1.model.DestinationSet.Scope", "LABELS", 1},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig.ErrorType", "NETWORK_ERROR", 0},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig.ErrorType", "ERROR_CODE_LIST", 1},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig.ErrorType", "OK_CODE_LIST", 2},
    {"api.v1.model.CircuitBreakerRule.ErrorRateConfig.ErrorType", "SLOW_CALL_ERROR", 3},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Resource", "SUBSET_ALL_INSTANCES", 0},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Resource", "INSTANCE_SELF", 1},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Resource", "SERVICE_ALL_INSTANCES", 2},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Scope", "SERVICE_ALL_LABELS", 0},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Scope", "SERVICE_SPECIFIC_LABELS", 1},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Scope", "GROUP_ALL_LABELS", 2},
    {"api.v1.model.CircuitBreakerDestination.CircuitBreakerPolicy.Scope", "GROUP_SPECIFIC_LABELS", 3},
    {"api.v1.model.Rule.Resource", "QPS", 0},
    {"api.v2.model.Rule.Resource", "QPS", 0},
    {"api.v1.model.Rule.Resource", "CONCURRENCY", 1},
    {"api.v2.model.Rule.Resource", "CONCURRENCY", 1},
    {"api.v1.model.Rule.Type", "GLOBAL", 0},
    {"api.v2.model.Rule.Type", "GLOBAL", 0},
    {"api.v1.model.Rule.Type", "LOCAL", 1},
    {"api.v2.model.Rule.Type", "LOCAL", 1},
    {"api.v1.model.Rule.AmountMode", "GLOBAL_TOTAL", 0},
    {"api.v2.model.Rule.AmountMode", "GLOBAL_TOTAL", 0},
    {"api.v1.model.Rule.AmountMode", "SHARE_EQUALLY", 1},
    {"api.v2.model.Rule.AmountMode", "SHARE_EQUALLY", 1},
    {"api.v1.model.Rule.AmountMode", "INSTANCE_EQUALLY", 2},
    {"api.v2.model.Rule.AmountMode", "INSTANCE_EQUALLY", 2},
    {"api.v1.model.Rule.AmountMode", "INSTANCE_AVERAGE", 3},
    {"api.v2.model.Rule.AmountMode", "INSTANCE_AVERAGE", 3},
    {"api.v1.model.Rule.FailoverType", "FAILOVER_LOCAL", 0},
    {"api.v2.model.Rule.FailoverType", "FAILOVER_LOCAL", 0},
    {"api.v1.model.Rule.FailoverType", "FAILOVER_PASS", 1},
    {"api.v2.model.Rule.FailoverType", "FAILOVER_PASS", 1},
    {"api.v1.model.Rule.LimitMode", "BATCH_OCCUPY", 0},
    {"api.v2.model.Rule.LimitMode", "BATCH_OCCUPY", 0},
    {"api.v1.model.Rule.LimitMode", "BATCH_SHARE", 1},
    {"api.v2.model.Rule.LimitMode", "BATCH_SHARE", 1},
    {"api.v1.model.Rule.LimitMode", "ADAPTIVE", 2},
    {"api.v2.model.Rule.LimitMode", "ADAPTIVE", 2},
    {"api.v1.model.Client.ClientType", "UNKNOWN", 0},
    {"api.v1.model.Client.ClientType", "SDK", 1},
    {"api.v1.model.Client.ClientType", "AGENT", 2},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "UNKNOWN", 0},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "INSTANCE", 1},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "CLUSTER", 2},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "ROUTING", 3},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "RATE_LIMIT", 4},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "CIRCUIT_BREAKER", 5},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "SERVICES", 6},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "MESH", 7},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "MESH_CONFIG", 8},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "FLUX_DBREFRESH", 9},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "FLUX_SDK", 10},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "FLUX_SERVER", 11},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "CIRCUIT_BREAKER_V2", 13},
    {"api.v1.model.DiscoverRequest.DiscoverRequestType", "INSTANCE_RAW", 14},
    {"api.v1.model.WatchRequest.WatchRequestType", "UNKNOWN", 0},
    {"api.v1.model.WatchRequest.WatchRequestType", "INSTANCE", 1},
    {"api.v1.model.WatchRequest.WatchRequestType", "CLUSTER", 2},
    {"api.v1.model.WatchRequest.WatchRequestType", "ROUTING", 3},
    {"api.v1.model.WatchRequest.WatchRequestType", "RATE_LIMIT", 4},
    {"api.v1.model.WatchRequest.WatchRequestType", "CIRCUIT_BREAKER", 5},
    {"api.v1.model.WatchRequest.WatchRequestType", "SERVICES", 6},
    {"api.v1.model.WatchRequest.WatchRequestType", "MESH", 7},
    {"api.v1.model.WatchRequest.WatchRequestType", "MESH_CONFIG", 8},
    {"api.v1.model.WatchRequest.WatchRequestType", "FLUX_DBREFRESH", 9},
    {"api.v1.model.WatchRequest.WatchRequestType", "FLUX_SDK", 10},
    {"api.v1.model.WatchRequest.WatchRequestType", "FLUX_SERVER", 11},
    {"api.v1.model.WatchRequest.WatchRequestType", "CIRCUIT_BREAKER_V2", 13},
    {"api.v1.model.WatchRequest.WatchRequestType", "INSTANCE_RAW", 14},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "UNKNOWN", 0},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "INSTANCE", 1},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "CLUSTER", 2},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "ROUTING", 3},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "RATE_LIMIT", 4},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "CIRCUIT_BREAKER", 5},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "SERVICES", 6},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "MESH", 7},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "MESH_CONFIG", 8},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "FLUX_DBREFRESH", 9},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "FLUX_SDK", 10},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "FLUX_SERVER", 11},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "CIRCUIT_BREAKER_V2", 13},
    {"api.v1.model.DiscoverResponse.DiscoverResponseType", "INSTANCE_RAW", 14},
    {"api.v2.model.WatchReq.WatchTReqType", "RENEW", 0},
    {"api.v2.model.WatchReq.WatchTReqType", "INSTANCE", 1},
    {"api.v2.model.WatchReq.WatchTReqType", "ROUTING", 2},
    {"api.v2.model.WatchReq.WatchTReqType", "RATE_LIMIT", 3},
    {"api.v2.model.WatchReq.WatchTReqType", "INCREMENT_INSTANCE", 14},
    {"api.v2.model.WatchReq.WatchTReqType", "INSTANCE_RAW", 15},
    {"api.v2.model.WatchRsp.WatchTRspType", "RENEW", 0},
    {"api.v2.model.WatchRsp.WatchTRspType", "INSTANCE", 1},
    {"api.v2.model.WatchRsp.WatchTRspType", "ROUTING", 2},
    {"api.v2.model.WatchRsp.WatchTRspType", "RATE_LIMIT", 3},
    {"api.v2.model.WatchRsp.WatchTRspType", "INCREMENT_INSTANCE", 14},
    {"api.v2.model.WatchRsp.WatchTRspType", "INSTANCE_RAW", 15},
};
// clang-format on

// The proto3 JSON name of a field without an explicit one, written out here rather than taken
// from the library: an underscore is dropped and the letter after it raised.
std::string LowerCamel(std::string_view name) {
  // Grows by at most one character per input character. "service_namespace" gives
  // "serviceNamespace" and "cmdb_mod1" gives "cmdbMod1"; the second shows why the rows of
  // cmdb_mod1 name their JSON form explicitly, as the schema keeps the underscore there.
  std::string out;
  // Remembers that an underscore has just been passed. It starts out false, so the first letter
  // keeps its case: "BzSet" stays "BzSet" and "region" stays "region".
  bool raise = false;
  // One pass from left to right with a single flag as state. An empty name skips the loop and
  // gives an empty result.
  for (char c : name) {
    // The underscore itself is not copied. Several in a row act like one, since the flag is merely
    // set again, and one at the end of a name disappears without any effect on a letter.
    if (c == '_') {
      raise = true;
      continue;
    }
    // The conditional covers the whole right-hand side: the converted letter if the flag is set
    // and c is a small ASCII letter, otherwise c unchanged. In "to_service" the s is raised by its
    // distance from 'a': 115 - 97 + 65 = 83, which is 'S'. A digit or capital after an underscore
    // passes through as it is.
    out += raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // Cleared after any character that was copied, so an underscore affects just the character
    // right behind it. With "a_1b" the digit uses up the flag and b stays small, giving "a1b".
    raise = false;
  }
  // A name without underscores comes back unchanged, as with "maxAmount" or "regionID". For those
  // fields an empty JSON column and a column repeating the name expect the same text.
  return out;
}

// Writes a field's type in the notation of the table's type column. The order of the tests
// matters: a map field is also a message field for the library, and enums and messages need their
// full names where the library's type_name() would give a bare kind.
std::string TypeText(const FieldDescriptor* f) {
  // Has to come ahead of the message branch. The schema compiler turns a map into a repeated field
  // of a generated entry record, so without this test Service.metadata would be reported under the
  // name of that entry record, not as "map<string, string>".
  if (f->is_map()) {
    // The entry record has one field for the key and one for the value, and each is described by a
    // further call. Source.metadata becomes "map<string, api.v1.model.MatchString>". The recursion
    // ends there, since the schema language allows neither a map as key nor a map as value.
    return "map<" + TypeText(f->message_type()->map_key()) + ", " + TypeText(f->message_type()->map_value()) + ">";
  }
  // type_name() would return just "enum" here, and a field that points at the wrong enum would go
  // unnoticed. The full name tells, for example, the version 1 HealthCheckType from the version 2
  // one.
  if (f->type() == FieldDescriptor::TYPE_ENUM) return f->enum_type()->full_name();
  // Both kinds carry a message_type(), so they can share the branch. Groups do not exist in
  // proto3, which is the syntax FilesHaveTheirPackagesAndImports expects of the listed files.
  if (f->type() == FieldDescriptor::TYPE_MESSAGE || f->type() == FieldDescriptor::TYPE_GROUP) {
    // Refers to the name held by the descriptor, which belongs to the pool and outlives this call.
    // The function returns by value, so the caller gets a string of its own.
    const std::string& full = f->message_type()->full_name();
    // The trailing dot is part of the prefix. It makes the match end at a package boundary and
    // leaves no leading dot in the shortened name.
    constexpr std::string_view kWellKnown = "google.protobuf.";
    // The prefix is 16 characters long, so "google.protobuf.StringValue" becomes "StringValue" and
    // "google.protobuf.Duration" becomes "Duration". Records of the registry do not start with it
    // and keep their package, which is what distinguishes api.v1.model.Location from
    // api.v2.model.Location.
    return full.starts_with(kWellKnown) ? full.substr(kWellKnown.size()) : full;
  }
  // What is left are the scalars, for which type_name() gives the schema keyword, such as
  // "string", "uint32", "int64" or "bool". The row thereby tells uint32 from int32, two types that
  // a test with small positive values would not tell apart.
  return f->type_name();
}

// Writes the repetition of a field in the notation of the label column. Together with TypeText it
// describes the declared form: a repeated string gives "string" with "repeated", a map gives its
// map type with "map".
std::string LabelText(const FieldDescriptor* f) {
  // Asked first because is_repeated() is true for map fields as well. In the other order metadata
  // and labels would come out as "repeated" and their rows would fail.
  if (f->is_map()) return "map";
  // The empty text covers a singular field, whether it is a scalar or a record. Presence does not
  // show in the label; the field test looks at that separately.
  return f->is_repeated() ? "repeated" : "";
}

// The pool of the schemas compiled into this program. It finds a file or record by name if the
// generated code of that file is linked in, which is what the anchors in Files() bring about; for
// an unknown name the lookups return null. The descriptors belong to the pool, so callers do not
// delete them.
const google::protobuf::DescriptorPool& Pool() { return *google::protobuf::DescriptorPool::generated_pool(); }

// Every record and enum a file declares, nested ones included, map entries left out (the schema
// language makes those).
void Walk(const Descriptor* d, std::vector<const Descriptor*>& messages, std::vector<const EnumDescriptor*>& enums) {
  // Entry records exist for each map field, for example for Service.metadata, and would otherwise
  // be counted as declared records without rows. Returning here also skips whatever they contain,
  // and their key and value are checked through TypeText instead.
  if (d->options().map_entry()) return;
  // The record goes in ahead of its nested ones. The order of the list carries no meaning for the
  // tests, which look records up by full name.
  messages.push_back(d);
  // Recursion follows nesting to whatever depth the schema has. CircuitBreakerDestination leads to
  // ClusterConfig, and that leads to Subset, so the innermost record also has to have its rows.
  for (int i = 0; i < d->nested_type_count(); ++i) Walk(d->nested_type(i), messages, enums);
  // Takes the enums declared directly in this record; those of nested records were added by the
  // calls above. Enums at file level are outside any record and are collected by AllDeclared.
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
}

// The flat result of walking the listed files, with nesting resolved into full names. It is the
// schema's side of the completeness check, while the two row tables are the other side.
struct Declared {
  // Records of the listed files, nested ones too, without map entries. The pointers are borrowed
  // from the generated pool, which keeps them valid for the whole run.
  std::vector<const Descriptor*> messages;
  // Enums at file level and within records, in one list. For the comparison it makes no difference
  // where an enum was declared, because its full name already holds that.
  std::vector<const EnumDescriptor*> enums;
};

// Collects from the schema itself what the tables have to cover. Working from the descriptors and
// not from the rows is what lets a newly added field or enum value be noticed before anyone has
// written a row for it.
Declared AllDeclared() {
  Declared out;
  // Restricted to the listed files on purpose of scope: the wrapper and Duration records they
  // import live in other files and are not collected, so they need no rows.
  for (const auto& file : Files()) {
    // The lookup takes the registered name as a string, hence the conversion from the view. It
    // searches the same pool as the tests, so the descriptors found here are the very objects they
    // see.
    const FileDescriptor* fd = Pool().FindFileByName(std::string(file.name));
    // Skipping avoids dereferencing null and lets the remaining files be collected. Rows for the
    // records of the skipped file then also fail, as records declared in no listed file.
    if (fd == nullptr) continue;  // reported by FilesHaveTheirPackagesAndImports
    // Starts from the records at file level; Walk descends into the nested ones and adds their
    // enums. Both vectors are filled further with each file and are not reset in between.
    for (int i = 0; i < fd->message_type_count(); ++i) Walk(fd->message_type(i), out.messages, out.enums);
    // Enums that stand outside any record, such as AliasType, are not reachable through Walk.
    // Without this loop their rows would be reported as belonging to nothing declared.
    for (int i = 0; i < fd->enum_type_count(); ++i) out.enums.push_back(fd->enum_type(i));
  }
  // Copies of the pointers leave the function, not copies of descriptors, so the result can
  // outlive the loop without owning anything.
  return out;
}

// Checks the frame around the records: registered name, package, syntax and imports. It also shows
// that the file lookups behind AllDeclared succeed, so a wrong file name is reported here by name
// and not just through its effects on the completeness test.
TEST(SchemaDescriptorTable, FilesHaveTheirPackagesAndImports) {
  // The fatal checks below leave the whole test and not just the current row. After one of them
  // fails, the rows further down are not looked at in that run.
  for (const auto& row : Files()) {
    // Adds the file name to failures raised in this pass of the loop. The comparisons of package
    // and syntax would otherwise not say which file they were about.
    SCOPED_TRACE(std::string(row.name));
    // Fatal, because the anchor is dereferenced further down. The anchor is also what makes the
    // program refer to the generated code of the file; see its use in the comparison with the
    // registered file.
    ASSERT_NE(row.anchor, nullptr);
    // The lookup goes by the name in the row and not through the anchor. A schema compiled under
    // another path prefix would register under another name and return null here, even though its
    // records exist.
    const FileDescriptor* fd = Pool().FindFileByName(std::string(row.name));
    ASSERT_NE(fd, nullptr) << "file not registered under its schema name";
    // Comparing pointers is enough, since a pool holds one descriptor per file. It fails if the
    // anchor belongs to another file, for instance a version 2 record placed in the row of the
    // version 1 file of the same base name.
    EXPECT_EQ(row.anchor->file(), fd);
    // The package is part of the full names of the records, so a wrong one would also break the
    // rows of the field table. Here it is reported once, at its source.
    EXPECT_EQ(fd->package(), row.package);
    // Syntax decides how fields behave: under proto3 a plain scalar does not track whether it was
    // set. The presence check in the field test relies on this.
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // Gathers the names as strings, so that a failed comparison prints both lists and shows which
    // import is absent, additional or out of place.
    std::vector<std::string> imports;
    // dependency() follows the order of the import statements and lists direct imports. What an
    // imported file itself imports does not appear, so service.proto of version 1 shows the
    // wrappers and model.proto and nothing else.
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    // The expected views are converted into strings so that both sides have the same type. Vector
    // equality takes length and order into account: wrappers, duration, model does not equal
    // duration, wrappers, model.
    EXPECT_EQ(imports, std::vector<std::string>(row.imports.begin(), row.imports.end()));
  }
}

// Goes from the table to the schema: whatever a row claims has to be true of the field with that
// number. It cannot notice a field that has no row; that is left to
// EveryDeclaredFieldAndValueHasARow, and the two together make the table an exact description.
TEST(SchemaDescriptorTable, EveryFieldRowMatchesTheSchema) {
  // One counter per record, so that rows of several records may alternate. In the rate-limit part
  // the version 1 and version 2 rows of RateLimit take turns, and both records still count 0, 1.
  std::map<std::string, int, std::less<>> nextIndex;  // declaration position of the next row
  for (const auto& row : kFields) {
    // Names the row in failure messages, for example "api.v1.model.Instance.vpc_id". The column
    // comparisons below print two short texts that would be hard to place without it.
    SCOPED_TRACE(std::string(row.message) + "." + std::string(row.name));
    // Takes the full name, dots for nesting included, and gives null for a name not in the pool. A
    // typing error in the first column is therefore caught before the field is looked at.
    const Descriptor* d = Pool().FindMessageTypeByName(std::string(row.message));
    // Fatal because d is used right below. It ends the test at this row, so later rows stay
    // unchecked until the name is right.
    ASSERT_NE(d, nullptr) << "no such record";
    // The search is by number, as that is what counts on the wire. If two fields have traded
    // numbers, both rows find a field, and the comparison of names reveals the exchange.
    const FieldDescriptor* f = d->FindFieldByNumber(row.number);
    // Fatal for the same reason as above. A retired number ends up here too if its row is still in
    // the table, since reserved numbers have no field.
    ASSERT_NE(f, nullptr) << "no field numbered " << row.number;
    // From here on the checks are non-fatal, so one run reports the name, type, label and JSON
    // name of a row together. The comparison is exact and case-sensitive: "regionID" and
    // "region_id" are different fields for this table.
    EXPECT_EQ(f->name(), row.name);
    // Tells a wrapper from the bare scalar, which matters between the versions: host of Instance
    // is "StringValue" in version 1 and "string" in version 2. The two differ on the wire, since a
    // wrapper is a nested record holding the value.
    EXPECT_EQ(TypeText(f), row.type);
    // A singular and a repeated field of the same type share the type text, so this column is what
    // separates them, as with instances of DiscoverResponse and instance of Response.
    EXPECT_EQ(LabelText(f), row.label);
    // json_name() gives the name set in the schema or, without one, the name the schema compiler
    // derived. The expected side uses LowerCamel for an empty column: "ret_status" expects
    // "retStatus". A row with "service_token" expects the underscore, so a schema that lost its
    // explicit JSON name fails with "serviceToken".
    EXPECT_EQ(f->json_name(), row.json.empty() ? LowerCamel(row.name) : std::string(row.json));
    // Record-typed fields track presence in proto3 by nature, so wrappers and nested records are
    // exempt, and repeated fields and maps do not track it. What remains are scalars and enums,
    // which would report presence if declared optional or placed in a oneof.
    EXPECT_FALSE(f->has_presence() && !f->is_repeated() && f->type() != FieldDescriptor::TYPE_MESSAGE)
        << "a plain scalar with presence: proto3 optional is not part of these schemas";
    // A record seen for the first time gets a new entry with value 0, which is the index of its
    // first field. The reference lets the increment below reach the map without a second lookup.
    int& index = nextIndex[std::string(row.message)];
    // index() is the place in the declaration, counted from 0, and not the field number. In
    // ServiceAlias, owners has number 8 and index 4, and service_token has number 5 and index 6,
    // so its row follows those of owners and comment. A row left out in the middle makes the later
    // rows of that record fail as well.
    EXPECT_EQ(f->index(), index) << "rows stand in declaration order";
    // Advances even if a non-fatal check above has failed, so that a wrong type or JSON name in
    // one row does not shift the expected positions of the rows after it.
    ++index;
  }
}

// Goes the other way, from the schema to the tables. It fails for a field, record, enum or enum
// value that the schema declares and the tables leave out, and also for rows whose record or enum
// no listed file declares. For enum values it is the one place where names and numbers are
// compared.
TEST(SchemaDescriptorTable, EveryDeclaredFieldAndValueHasARow) {
  // Field numbers per record name. Numbers suffice on this side, because the names, types and
  // labels behind them are compared row by row in EveryFieldRowMatchesTheSchema.
  std::map<std::string, std::set<int>, std::less<>> fieldRows;
  // insert() reports in its second member whether the number was new. This catches a row entered
  // twice, which the set comparison further down would not, as a set holds a number once however
  // often it is inserted.
  for (const auto& row : kFields) EXPECT_TRUE(fieldRows[std::string(row.message)].insert(row.number).second) << row.message << " " << row.number << " twice";
  // Holds lists where the field side holds sets. Names and numbers are compared in this test
  // itself, and a list keeps their order and would also show a value entered twice.
  std::map<std::string, std::vector<std::pair<std::string, int>>, std::less<>> enumRows;
  // Appending keeps the order of the table within each enum. Rows of other enums in between do no
  // harm, since each goes to the list of its own name.
  for (const auto& row : kEnums) enumRows[std::string(row.enumName)].emplace_back(row.name, row.number);

  // Collected once and used for both halves of the test, first for the records and then for the
  // enums.
  const Declared declared = AllDeclared();
  // Names of the records met while walking the schema. It is needed afterwards to find rows whose
  // record was not met, which the loop over the declared records cannot show.
  std::set<std::string> seenMessages;
  for (const Descriptor* d : declared.messages) {
    // Puts the name of the record in front of the two printed sets of numbers, which by themselves
    // would not say where they belong.
    SCOPED_TRACE(d->full_name());
    seenMessages.insert(d->full_name());
    // find() does not add an entry for an unknown name, so fieldRows still holds just what the
    // table put there when it is gone through after the loop.
    auto it = fieldRows.find(d->full_name());
    // A record without rows is treated as having an empty set. That is right for a record without
    // fields; for a record with fields the comparison below fails and prints the numbers that need
    // rows.
    const std::set<int> rows = it == fieldRows.end() ? std::set<int>{} : it->second;
    // A set sorts the numbers, so declaration order plays no part here. Instance of version 1
    // declares 21 between 3 and 4, and both sides still list it after 20. The order itself is
    // checked against the row positions in the other test.
    std::set<int> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.insert(d->field(i)->number());
    // Equality works in both directions: a number just on the left is a field without a row, and
    // one just on the right is a row without a field. For Instance of version 1 both sides have to
    // hold 1 to 21, 23 and 24.
    EXPECT_EQ(fields, rows) << "fields of the schema against the rows of the table";
  }
  // Catches rows for a record that exists in the pool but whose file is not in Files(). The field
  // test would pass for them, as it searches the whole pool, while their record would be left out
  // of the completeness check above.
  for (const auto& [name, numbers] : fieldRows) EXPECT_TRUE(seenMessages.contains(name)) << name << " has rows but is declared in no listed file";

  // Plays the same part for enums as the set of record names above: it makes rows without a
  // declared enum visible after the loop.
  std::set<std::string> seenEnums;
  for (const EnumDescriptor* e : declared.enums) {
    // Names the enum in a failure. The compared lists hold bare value names, and UNKNOWN or GLOBAL
    // occur in several enums.
    SCOPED_TRACE(e->full_name());
    seenEnums.insert(e->full_name());
    // Has the same element type as the lists in enumRows, so that the two can be compared directly
    // and a failure prints name and number side by side.
    std::vector<std::pair<std::string, int>> values;
    // value(i) goes by declaration, not by number. An enum whose values are declared in another
    // order than its rows would fail, even with the same names and numbers.
    for (int i = 0; i < e->value_count(); ++i) values.emplace_back(e->value(i)->name(), e->value(i)->number());
    auto it = enumRows.find(e->full_name());
    // An enum without rows is compared with an empty list and fails, because a proto3 enum has at
    // least its zero value. For Client.ClientType the expected list is UNKNOWN 0, SDK 1, AGENT 2,
    // and a new fourth value in the schema would make the lengths differ.
    EXPECT_EQ(values, it == enumRows.end() ? decltype(values){} : it->second);
  }
  // Finds rows whose enum name is misspelled or whose file is not listed. Enum rows are not looked
  // up one by one as field rows are, so without this check such rows would go unnoticed.
  for (const auto& [name, values] : enumRows) EXPECT_TRUE(seenEnums.contains(name)) << name << " has rows but is declared in no listed file";
}

// Holds down the gap in the numbering between vpc_id and dynamic_weight. The tables can express
// that 22 has no field, but not that the schema reserves it, which is the part this test adds.
TEST(SchemaDescriptorTable, VersionOneInstanceLeavesNumberTwentyTwoFree) {
  // Taken straight from the generated class and not by name from the pool, so the test does not
  // depend on the lookup tables above.
  const Descriptor* d = api::v1::model::Instance::descriptor();
  // Gives null both for a reserved number and for one that was merely not used, so the next check
  // is needed to tell the two apart.
  EXPECT_EQ(d->FindFieldByNumber(22), nullptr);
  // A reserved number is refused by the schema compiler if someone gives it to a new field.
  // Without the reservation a later field could take 22, and a peer with another meaning for that
  // number would misread it.
  EXPECT_TRUE(d->IsReservedNumber(22));
  // Looked up by name this time, so the check pins the neighbours of the gap: 21 right below it
  // here and 23 right above it in the next check. Both fields exist in version 2 as well, but
  // under its own numbering, 2 and 20, so numbers must not be carried over from one version to the
  // other.
  EXPECT_EQ(d->FindFieldByName("vpc_id")->number(), 21);
  EXPECT_EQ(d->FindFieldByName("dynamic_weight")->number(), 23);
}

}  // namespace
