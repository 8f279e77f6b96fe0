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

#include "v1/model/model.pb.h"
#include "v1/model/service.pb.h"
#include "v2/model/instance.pb.h"
#include "v2/model/location.pb.h"
#include "v2/model/model.pb.h"
#include "v2/model/service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

struct FileRow {
  std::string_view name;
  std::string_view package;
  std::vector<std::string_view> imports;
  // Any record of the file: naming it links the file's generated code into this test.
  const Descriptor* anchor;
};

struct FieldRow {
  std::string_view message;
  int number;
  std::string_view name;
  std::string_view type;
  std::string_view label;
  std::string_view json;
};

struct EnumRow {
  std::string_view enumName;
  std::string_view name;
  int number;
};

constexpr std::string_view kWrappers = "google/protobuf/wrappers.proto";

const std::vector<FileRow>& Files() {
  static const std::vector<FileRow> files = {
      {"v1/model/model.proto", "api.v1.model", {kWrappers}, api::v1::model::Location::descriptor()},
      {"v1/model/service.proto", "api.v1.model", {kWrappers, "v1/model/model.proto"}, api::v1::model::Instance::descriptor()},
      {"v2/model/model.proto", "api.v2.model", {}, api::v2::model::MatchString::descriptor()},
      {"v2/model/location.proto", "api.v2.model", {}, api::v2::model::Location::descriptor()},
      {"v2/model/instance.proto", "api.v2.model", {"v2/model/location.proto"}, api::v2::model::Instance::descriptor()},
      {"v2/model/service.proto", "api.v2.model", {}, api::v2::model::Service::descriptor()},
  };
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
};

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
};
// clang-format on

// The proto3 JSON name of a field without an explicit one, written out here rather than taken
// from the library: an underscore is dropped and the letter after it raised.
std::string LowerCamel(std::string_view name) {
  std::string out;
  bool raise = false;
  for (char c : name) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out += raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    raise = false;
  }
  return out;
}

std::string TypeText(const FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + TypeText(f->message_type()->map_key()) + ", " + TypeText(f->message_type()->map_value()) + ">";
  }
  if (f->type() == FieldDescriptor::TYPE_ENUM) return f->enum_type()->full_name();
  if (f->type() == FieldDescriptor::TYPE_MESSAGE || f->type() == FieldDescriptor::TYPE_GROUP) {
    const std::string& full = f->message_type()->full_name();
    constexpr std::string_view kWellKnown = "google.protobuf.";
    return full.starts_with(kWellKnown) ? full.substr(kWellKnown.size()) : full;
  }
  return f->type_name();
}

std::string LabelText(const FieldDescriptor* f) {
  if (f->is_map()) return "map";
  return f->is_repeated() ? "repeated" : "";
}

const google::protobuf::DescriptorPool& Pool() { return *google::protobuf::DescriptorPool::generated_pool(); }

// Every record and enum a file declares, nested ones included, map entries left out (the schema
// language makes those).
void Walk(const Descriptor* d, std::vector<const Descriptor*>& messages, std::vector<const EnumDescriptor*>& enums) {
  if (d->options().map_entry()) return;
  messages.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Walk(d->nested_type(i), messages, enums);
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
}

struct Declared {
  std::vector<const Descriptor*> messages;
  std::vector<const EnumDescriptor*> enums;
};

Declared AllDeclared() {
  Declared out;
  for (const auto& file : Files()) {
    const FileDescriptor* fd = Pool().FindFileByName(std::string(file.name));
    if (fd == nullptr) continue;  // reported by FilesHaveTheirPackagesAndImports
    for (int i = 0; i < fd->message_type_count(); ++i) Walk(fd->message_type(i), out.messages, out.enums);
    for (int i = 0; i < fd->enum_type_count(); ++i) out.enums.push_back(fd->enum_type(i));
  }
  return out;
}

TEST(SchemaDescriptorTable, FilesHaveTheirPackagesAndImports) {
  for (const auto& row : Files()) {
    SCOPED_TRACE(std::string(row.name));
    ASSERT_NE(row.anchor, nullptr);
    const FileDescriptor* fd = Pool().FindFileByName(std::string(row.name));
    ASSERT_NE(fd, nullptr) << "file not registered under its schema name";
    EXPECT_EQ(row.anchor->file(), fd);
    EXPECT_EQ(fd->package(), row.package);
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, std::vector<std::string>(row.imports.begin(), row.imports.end()));
  }
}

TEST(SchemaDescriptorTable, EveryFieldRowMatchesTheSchema) {
  std::map<std::string, int, std::less<>> nextIndex;  // declaration position of the next row
  for (const auto& row : kFields) {
    SCOPED_TRACE(std::string(row.message) + "." + std::string(row.name));
    const Descriptor* d = Pool().FindMessageTypeByName(std::string(row.message));
    ASSERT_NE(d, nullptr) << "no such record";
    const FieldDescriptor* f = d->FindFieldByNumber(row.number);
    ASSERT_NE(f, nullptr) << "no field numbered " << row.number;
    EXPECT_EQ(f->name(), row.name);
    EXPECT_EQ(TypeText(f), row.type);
    EXPECT_EQ(LabelText(f), row.label);
    EXPECT_EQ(f->json_name(), row.json.empty() ? LowerCamel(row.name) : std::string(row.json));
    EXPECT_FALSE(f->has_presence() && !f->is_repeated() && f->type() != FieldDescriptor::TYPE_MESSAGE)
        << "a plain scalar with presence: proto3 optional is not part of these schemas";
    int& index = nextIndex[std::string(row.message)];
    EXPECT_EQ(f->index(), index) << "rows stand in declaration order";
    ++index;
  }
}

TEST(SchemaDescriptorTable, EveryDeclaredFieldAndValueHasARow) {
  std::map<std::string, std::set<int>, std::less<>> fieldRows;
  for (const auto& row : kFields) EXPECT_TRUE(fieldRows[std::string(row.message)].insert(row.number).second) << row.message << " " << row.number << " twice";
  std::map<std::string, std::vector<std::pair<std::string, int>>, std::less<>> enumRows;
  for (const auto& row : kEnums) enumRows[std::string(row.enumName)].emplace_back(row.name, row.number);

  const Declared declared = AllDeclared();
  std::set<std::string> seenMessages;
  for (const Descriptor* d : declared.messages) {
    SCOPED_TRACE(d->full_name());
    seenMessages.insert(d->full_name());
    auto it = fieldRows.find(d->full_name());
    const std::set<int> rows = it == fieldRows.end() ? std::set<int>{} : it->second;
    std::set<int> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.insert(d->field(i)->number());
    EXPECT_EQ(fields, rows) << "fields of the schema against the rows of the table";
  }
  for (const auto& [name, numbers] : fieldRows) EXPECT_TRUE(seenMessages.contains(name)) << name << " has rows but is declared in no listed file";

  std::set<std::string> seenEnums;
  for (const EnumDescriptor* e : declared.enums) {
    SCOPED_TRACE(e->full_name());
    seenEnums.insert(e->full_name());
    std::vector<std::pair<std::string, int>> values;
    for (int i = 0; i < e->value_count(); ++i) values.emplace_back(e->value(i)->name(), e->value(i)->number());
    auto it = enumRows.find(e->full_name());
    EXPECT_EQ(values, it == enumRows.end() ? decltype(values){} : it->second);
  }
  for (const auto& [name, values] : enumRows) EXPECT_TRUE(seenEnums.contains(name)) << name << " has rows but is declared in no listed file";
}

TEST(SchemaDescriptorTable, VersionOneInstanceLeavesNumberTwentyTwoFree) {
  const Descriptor* d = api::v1::model::Instance::descriptor();
  EXPECT_EQ(d->FindFieldByNumber(22), nullptr);
  EXPECT_TRUE(d->IsReservedNumber(22));
  EXPECT_EQ(d->FindFieldByName("vpc_id")->number(), 21);
  EXPECT_EQ(d->FindFieldByName("dynamic_weight")->number(), 23);
}

}  // namespace
