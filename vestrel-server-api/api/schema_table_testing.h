// Schema files judged against field tables written out by hand from the record descriptions: every
// peer of a loopback test shares the generated code, so a wrong field number, type or JSON name
// would pass there and only show against the real service. A schema test lists its files, its
// field rows and its enum rows, and runs the three checks below over them.
//
// Notation of a row: the type is the scalar's schema name ("string", "uint32"), a well-known type
// by its short name ("StringValue", "Duration"), a record or enum by its full name, or
// "map<string, X>" with the label "map"; the label is "" or "repeated". The JSON column is empty
// where the name is the usual lower-camel form of the field name. Rows of one message stand in the
// declaration order of the schema.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace schema_table {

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

namespace detail {

// The proto3 JSON name of a field without an explicit one, written out here rather than taken
// from the library: an underscore is dropped and the letter after it raised.
inline std::string LowerCamel(std::string_view name) {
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

inline std::string TypeText(const FieldDescriptor* f) {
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

inline std::string LabelText(const FieldDescriptor* f) {
  if (f->is_map()) return "map";
  return f->is_repeated() ? "repeated" : "";
}

inline const google::protobuf::DescriptorPool& Pool() { return *google::protobuf::DescriptorPool::generated_pool(); }

// Every record and enum a file declares, nested ones included, map entries left out (the schema
// language makes those).
inline void Walk(const Descriptor* d, std::vector<const Descriptor*>& messages, std::vector<const EnumDescriptor*>& enums) {
  if (d->options().map_entry()) return;
  messages.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Walk(d->nested_type(i), messages, enums);
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
}

struct Declared {
  std::vector<const Descriptor*> messages;
  std::vector<const EnumDescriptor*> enums;
};

inline Declared AllDeclared(const std::vector<FileRow>& files) {
  Declared out;
  for (const auto& file : files) {
    const FileDescriptor* fd = Pool().FindFileByName(std::string(file.name));
    if (fd == nullptr) continue;  // reported by FilesHaveTheirPackagesAndImports
    for (int i = 0; i < fd->message_type_count(); ++i) Walk(fd->message_type(i), out.messages, out.enums);
    for (int i = 0; i < fd->enum_type_count(); ++i) out.enums.push_back(fd->enum_type(i));
  }
  return out;
}

}  // namespace detail

// Each file registered under its schema name, in its package, with its imports in order.
inline void CheckFiles(const std::vector<FileRow>& files) {
  using namespace detail;
  for (const auto& row : files) {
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

// Each row names a field of the schema with its number, type, label and JSON name.
inline void CheckFieldRows(const std::vector<FieldRow>& kFields) {
  using namespace detail;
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
    EXPECT_FALSE(f->has_presence() && !f->is_repeated() && f->type() != FieldDescriptor::TYPE_MESSAGE &&
                 f->real_containing_oneof() == nullptr)
        << "a plain scalar with presence: proto3 optional is not part of these schemas";
    int& index = nextIndex[std::string(row.message)];
    EXPECT_EQ(f->index(), index) << "rows stand in declaration order";
    ++index;
  }
}

// Every record, field, enum and value the files declare has its row, and no row is left over.
inline void CheckEveryDeclaredHasARow(const std::vector<FileRow>& files, const std::vector<FieldRow>& kFields,
                                      const std::vector<EnumRow>& kEnums) {
  using namespace detail;
  std::map<std::string, std::set<int>, std::less<>> fieldRows;
  for (const auto& row : kFields) EXPECT_TRUE(fieldRows[std::string(row.message)].insert(row.number).second) << row.message << " " << row.number << " twice";
  std::map<std::string, std::vector<std::pair<std::string, int>>, std::less<>> enumRows;
  for (const auto& row : kEnums) enumRows[std::string(row.enumName)].emplace_back(row.name, row.number);

  const Declared declared = AllDeclared(files);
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

}  // namespace schema_table
