// The metadata's building blocks: the tag syntax, snake-case names, the kind masks, the kind each
// C++ field type gives, the field lookups and the type-erased accessors.
#include "tavesk/components/yelt/models.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavesk/components/yelt/orm.h"

namespace yelt_kinds_fixture {

namespace yelt = tavesk::components::yelt;

// A custom field type: a comma-separated list kept as text.
struct Csv {
  std::vector<std::string> items;
  // The type states its own kind, which is why the Custom field of Kinds can have an empty tag and
  // still become a text field.
  int FieldType() const { return yelt::TypeTextField; }
  tavesk::components::yelt::sqldb::Value RawValue() const { return String(); }
  cx_common::Status SetRaw(const tavesk::components::yelt::sqldb::Value& v) {
    // The kind is checked before items is touched, so a refused value leaves the old list in
    // place. SetValue adds the name of the field to this short message, as the accessor test
    // expects.
    if (v.kind() != tavesk::components::yelt::sqldb::Kind::kText) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "not text");
    }
    items.clear();
    std::string cur;
    // The added comma closes the last item, so no extra step is needed after the loop. For a,b the
    // loop sees a,b, and stores a at the first comma and b at the added one. An empty text gives
    // one empty item.
    for (char c : v.AsText() + ",") {
      if (c != ',') {
        cur += c;
      } else {
        items.push_back(cur);
        cur.clear();
      }
    }
    return {};
  }
  std::string String() const {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  }
};

// One member for each case of the type-to-kind rules. The member names are the lookup keys in the
// test tables, and the declaration order matters too, since fieldsByType is compared as an ordered
// list.
struct Kinds {
  int64_t Id = 0;
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  // Dec and Dec2 are doubles like F64 and differ only in their tags: digits with decimals is
  // enough to make a decimal, with or without type(decimal).
  double Dec = 0;
  double Dec2 = 0;
  std::string S;
  std::string Long;
  std::string J;
  std::string Jb;
  yelt::JSON Js;
  yelt::DateTime At;
  yelt::Date Day;
  yelt::TimeOfDay Clock;
  // The same C++ type as At; the tag type(date) changes the database kind from date-time to date.
  yelt::DateTime AtAsDate;
  std::optional<int32_t> OptI;
  std::optional<std::string> OptS;
  // yelt::Null keeps its state in Valid, while std::optional uses has_value. Both are here because
  // they are stored in different shapes.
  yelt::Null<int64_t> NullI;
  yelt::Null<double> NullF;
  Csv Custom;
};
// Tags are given only where the C++ type alone would not lead to the wanted kind or setting; an
// empty tag means that the kind comes from the type. OptI has null and OptS does not, so the two
// can be compared.
YELT_MODEL(Kinds, "example.org/kinds", YELT_FIELD(Id, "pk"), YELT_FIELD(B, ""), YELT_FIELD(I8, ""), YELT_FIELD(I16, ""),
           YELT_FIELD(I32, ""), YELT_FIELD(I64, ""), YELT_FIELD(U8, ""), YELT_FIELD(U16, ""), YELT_FIELD(U32, ""),
           YELT_FIELD(U64, ""), YELT_FIELD(F32, ""), YELT_FIELD(F64, ""), YELT_FIELD(Dec, "digits(12);decimals(4)"),
           YELT_FIELD(Dec2, "type(decimal);digits(8);decimals(2)"), YELT_FIELD(S, "size(20)"),
           YELT_FIELD(Long, "type(text)"), YELT_FIELD(J, "type(json)"), YELT_FIELD(Jb, "type(jsonb)"),
           YELT_FIELD(Js, ""), YELT_FIELD(At, "auto_now"), YELT_FIELD(Day, ""), YELT_FIELD(Clock, ""),
           YELT_FIELD(AtAsDate, "type(date)"), YELT_FIELD(OptI, "null"), YELT_FIELD(OptS, ""),
           YELT_FIELD(NullI, "null"), YELT_FIELD(NullF, ""), YELT_FIELD(Custom, ""))

// Fields found by any name.
struct Lookup {
  // The names overlap on purpose. UserName is both a member and the column of Plain, and UserName
  // and username become the same text in lower case.
  int64_t Id = 0;
  std::string UserName;  // column user_name
  std::string username;  // column "other"
  std::string Plain;     // column "UserName"
};
YELT_MODEL(Lookup, "example.org/kinds", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(UserName, ""),
           YELT_FIELD(username, "column(other)"), YELT_FIELD(Plain, "column(UserName)"))

}  // namespace yelt_kinds_fixture

namespace tavesk::components::yelt {
namespace {

using yelt_kinds_fixture::Kinds;
using yelt_kinds_fixture::Lookup;

// Captures DebugLog's lines while a test runs and puts the log back afterwards.
class ModelTagTest : public ::testing::Test {
 protected:
  // The logger calls back into this fixture through the captured this. Each line is copied into a
  // string, because the view need not stay valid after the call.
  void SetUp() override {
    DebugLog.Logger =
        std::make_shared<const LineLogger>("[ORM]", [this](std::string_view l) { lines.emplace_back(l); });
  }
  // Must happen before the fixture is destroyed, otherwise the global log would keep a callback to
  // a dead object.
  void TearDown() override { DebugLog = saved_; }
  std::vector<std::string> lines;

 private:
  // The initializer runs when the fixture is constructed, before SetUp replaces the logger, so it
  // holds the log as it was.
  Log saved_ = DebugLog;
};

TEST_F(ModelTagTest, ParseStructTagTable) {
  // Names are lower-cased and both names and values are trimmed, so size( 20 ) gives 20. Empty
  // items between semicolons are skipped without a log line. An unknown flag such as bogus is
  // logged, while an unknown name with a value such as foo(1) is dropped silently. Text after the
  // closing bracket makes the whole item unsupported, and of two equal names the later value
  // stays.
  const struct {
    std::string tag;
    std::set<std::string, std::less<>> flags;
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> logged;  // the items logged as unsupported
  } cases[] = {
      {"column(UserName);size( 20 );null", {"null"}, {{"column", "UserName"}, {"size", "20"}}, {}},
      {"Column(x)", {}, {{"column", "x"}}, {}},
      {" PK ; Auto ;;", {"pk", "auto"}, {}, {}},
      {"size(1)x", {}, {}, {"size(1)x"}},
      {"(x)", {}, {}, {"(x)"}},
      {"foo(1)", {}, {}, {}},
      {"bogus", {}, {}, {"bogus"}},
      {"size(2);size(3)", {}, {{"size", "3"}}, {}},
      {"default(a b);rel_through(example.org/x.Y)", {}, {{"default", "a b"}, {"rel_through", "example.org/x.Y"}}, {}},
      {"size(1)(2)", {}, {}, {"size(1)(2)"}},
  };
  for (const auto& c : cases) {
    // The fixture collects lines for the whole test, so they are cleared to count only those of
    // the current tag.
    lines.clear();
    const structTag got = parseStructTag(c.tag);
    EXPECT_EQ(got.attrs, c.flags) << c.tag;
    EXPECT_EQ(got.tags, c.values) << c.tag;
    // The loop below indexes c.logged by the line number, so the counts must agree before it runs.
    ASSERT_EQ(lines.size(), c.logged.size()) << c.tag;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only the start and the end of a line are compared, which leaves whatever the logger puts
      // between them free to change.
      const std::string suffix = " unsupport orm tag " + c.logged[i] + "\n";
      EXPECT_TRUE(lines[i].starts_with("[ORM]")) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(suffix)) << lines[i];
    }
  }
}

TEST(ModelNames, SnakeString) {
  // An underscore goes before a capital only once a character other than an underscore has been
  // seen. So _Name gives _name with nothing added, while Already_Snake gets a second underscore.
  // Each capital counts on its own, which turns ID into i_d and not id.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"UserProfile", "user_profile"},
      {"ABC", "a_b_c"},
      {"_Name", "_name"},
      {"ID", "i_d"},
      {"Already_Snake", "already__snake"},
      {"user", "user"},
      {"__X", "__x"},
      {"", ""},
      {"aB", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(snakeString(c.in), c.out) << c.in;
}

TEST(ModelKinds, MasksAreTheirKinds) {
  // The masks are compared with literal numbers first and with the combined kinds later. Integers
  // are bits 6 to 13, so 16384 - 64 = 16320. The relations are bits 18 to 22, which gives 8388608
  // - 262144 = 8126464.
  EXPECT_EQ(IsIntegerField, 16320);
  EXPECT_EQ(IsPositiveIntegerField, 15360);
  EXPECT_EQ(IsRelField, 8126464);
  EXPECT_EQ(IsFieldType, 8388607);
  // The position in this array is the bit number, so the order must not change and a new kind
  // belongs at the end. The index ranges in the loop below depend on it.
  const int kinds[] = {TypeBooleanField,
                       TypeCharField,
                       TypeTextField,
                       TypeTimeField,
                       TypeDateField,
                       TypeDateTimeField,
                       TypeBitField,
                       TypeSmallIntegerField,
                       TypeIntegerField,
                       TypeBigIntegerField,
                       TypePositiveBitField,
                       TypePositiveSmallIntegerField,
                       TypePositiveIntegerField,
                       TypePositiveBigIntegerField,
                       TypeFloatField,
                       TypeDecimalField,
                       TypeJSONField,
                       TypeJsonbField,
                       RelForeignKey,
                       RelOneToOne,
                       RelManyToMany,
                       RelReverseOne,
                       RelReverseMany};
  int all = 0, integers = 0, positive = 0, rels = 0;
  for (size_t i = 0; i < std::size(kinds); ++i) {
    // Each kind is exactly one bit. The masks and tests such as kind & mask rely on this.
    EXPECT_EQ(kinds[i], 1 << i);
    all |= kinds[i];
    if (i >= 6 && i <= 13) integers |= kinds[i];
    if (i >= 10 && i <= 13) positive |= kinds[i];
    if (i >= 18) rels |= kinds[i];
  }
  EXPECT_EQ(IsFieldType, all);
  EXPECT_EQ(IsIntegerField, integers);
  EXPECT_EQ(IsPositiveIntegerField, positive);
  EXPECT_EQ(IsRelField, rels);
}

// Puts the registry back to empty around a test.
class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { modelCache.clean(); }
  void TearDown() override { modelCache.clean(); }
};

TEST_F(ModelRegistryTest, EachFieldTypeGivesItsKind) {
  // The second call sits in the failure message, which gtest evaluates only if the assertion
  // fails. It then runs the registration again to get the error text.
  ASSERT_TRUE(RegisterModel<Kinds>()) << RegisterModel<Kinds>().error().Text();
  const modelInfo* mi = modelCache.getByType<Kinds>();
  ASSERT_NE(mi, nullptr);
  EXPECT_EQ(mi->table, "kinds");
  EXPECT_EQ(mi->fullName, "example.org/kinds.Kinds");
  EXPECT_EQ(getFullName<Kinds>(), "example.org/kinds.Kinds");
  // The kind is the result of type and tag together: the std::string members appear as char, text,
  // JSON and JSONB. The wrappers std::optional and yelt::Null keep the kind of the value inside
  // them and differ only in shape.
  const struct {
    const char* field;
    const char* type;
    int kind;
    fieldShape shape;
  } cases[] = {
      {"B", "bool", TypeBooleanField, fieldShape::plain},
      {"I8", "int8_t", TypeBitField, fieldShape::plain},
      {"I16", "int16_t", TypeSmallIntegerField, fieldShape::plain},
      {"I32", "int32_t", TypeIntegerField, fieldShape::plain},
      {"I64", "int64_t", TypeBigIntegerField, fieldShape::plain},
      {"U8", "uint8_t", TypePositiveBitField, fieldShape::plain},
      {"U16", "uint16_t", TypePositiveSmallIntegerField, fieldShape::plain},
      {"U32", "uint32_t", TypePositiveIntegerField, fieldShape::plain},
      {"U64", "uint64_t", TypePositiveBigIntegerField, fieldShape::plain},
      {"F32", "float", TypeFloatField, fieldShape::plain},
      {"F64", "double", TypeFloatField, fieldShape::plain},
      {"Dec", "double", TypeDecimalField, fieldShape::plain},
      {"Dec2", "double", TypeDecimalField, fieldShape::plain},
      {"S", "std::string", TypeCharField, fieldShape::plain},
      {"Long", "std::string", TypeTextField, fieldShape::plain},
      {"J", "std::string", TypeJSONField, fieldShape::plain},
      {"Jb", "std::string", TypeJsonbField, fieldShape::plain},
      {"Js", "yelt::JSON", TypeJSONField, fieldShape::plain},
      {"At", "yelt::DateTime", TypeDateTimeField, fieldShape::plain},
      {"Day", "yelt::Date", TypeDateField, fieldShape::plain},
      {"Clock", "yelt::TimeOfDay", TypeTimeField, fieldShape::plain},
      {"AtAsDate", "yelt::DateTime", TypeDateField, fieldShape::plain},
      {"OptI", "std::optional<int32_t>", TypeIntegerField, fieldShape::optional},
      {"OptS", "std::optional<std::string>", TypeCharField, fieldShape::optional},
      {"NullI", "yelt::Null<int64_t>", TypeBigIntegerField, fieldShape::nullable},
      {"NullF", "yelt::Null<double>", TypeFloatField, fieldShape::nullable},
      {"Custom", "yelt_kinds_fixture::Csv", TypeTextField, fieldShape::fielder},
  };
  for (const auto& c : cases) {
    const fieldInfo* fi = mi->fields.GetByName(c.field);
    ASSERT_NE(fi, nullptr) << c.field;
    EXPECT_EQ(fi->fieldType, c.kind) << c.field;
    EXPECT_EQ(fi->addrValue, c.type) << c.field;
    EXPECT_EQ(fi->sf->shape, c.shape) << c.field;
    EXPECT_EQ(fi->isFielder, c.shape == fieldShape::fielder) << c.field;
    EXPECT_TRUE(fi->dbcol && fi->inModel) << c.field;
  }
  // Values of the tags.
  const fields& fs = mi->fields;
  EXPECT_EQ(fs.GetByName("S")->size, 20);
  // S gives its own size, so toText stays false. J has no size and gets 255 with toText set.
  EXPECT_FALSE(fs.GetByName("S")->toText);
  EXPECT_EQ(fs.GetByName("J")->size, 255);
  EXPECT_TRUE(fs.GetByName("J")->toText);
  EXPECT_EQ(fs.GetByName("Dec")->digits, 12);
  EXPECT_EQ(fs.GetByName("Dec")->decimals, 4);
  EXPECT_TRUE(fs.GetByName("At")->autoNow);
  EXPECT_TRUE(fs.GetByName("OptI")->null);
  // An optional member does not make the column nullable. That is decided by the null tag, which
  // OptI has and OptS lacks.
  EXPECT_FALSE(fs.GetByName("OptS")->null);
  EXPECT_EQ(fs.pk, fs.GetByName("Id"));
  EXPECT_EQ(fs.GetByColumn("opt_i"), fs.GetByName("OptI"));
  // Grouping goes by the final kind and not by the C++ type: Dec and Dec2 are doubles but count as
  // decimals, while NullF is here through the double inside it.
  EXPECT_EQ(fs.fieldsByType.at(TypeFloatField),
            (std::vector<fieldInfo*>{fs.GetByName("F32"), fs.GetByName("F64"), fs.GetByName("NullF")}));
}

TEST_F(ModelRegistryTest, AccessorsReadAndWriteFields) {
  ASSERT_TRUE(RegisterModel<Kinds>());
  const modelInfo* mi = modelCache.getByType<Kinds>();
  ASSERT_NE(mi, nullptr);
  // rec owns the record and k is only a typed view of it, so rec has to live as long as k is used.
  auto rec = mi->desc->make();
  auto& k = *static_cast<Kinds*>(rec.get());
  const fields& fs = mi->fields;
  using sqldb::Value;
  // The rows run in order on one record, so each null follows a row that had set the same field.
  // Values come back in the field's own form: 255 goes into U8 signed and is read unsigned, and
  // the integer 3 in F64 is read as 3.0. A null written to the plain I32 reads back as 0, since
  // the member has no null state.
  const struct {
    const char* field;
    Value in;
    Value out;  // read back
  } good[] = {
      {"B", Value(true), Value(true)},
      {"I8", Value(-128), Value(-128)},
      {"U8", Value(int64_t{255}), Value(uint64_t{255})},
      {"U64", Value(uint64_t{18446744073709551615u}), Value(uint64_t{18446744073709551615u})},
      {"F32", Value(0.5), Value(0.5)},
      {"F64", Value(int64_t{3}), Value(3.0)},
      {"S", Value("text"), Value("text")},
      {"Js", Value("{\"a\":1}"), Value("{\"a\":1}")},
      {"OptI", Value(int64_t{7}), Value(int64_t{7})},
      {"OptI", Value(), Value()},
      {"NullI", Value(int64_t{-9}), Value(int64_t{-9})},
      {"NullI", Value(), Value()},
      {"Custom", Value("a,b"), Value("a,b")},
      {"I32", Value(), Value(int64_t{0})},
  };
  for (const auto& c : good) {
    const fieldInfo* fi = fs.GetByName(c.field);
    ASSERT_TRUE(fi->SetValue(rec.get(), c.in)) << c.field << " " << c.in.DebugString();
    auto got = fi->GetValue(rec.get());
    ASSERT_TRUE(got) << c.field;
    EXPECT_EQ(*got, c.out) << c.field << " " << got->DebugString();
  }
  EXPECT_EQ(k.Custom.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(k.NullI.Valid);
  EXPECT_FALSE(k.OptI.has_value());

  // What a field cannot hold is refused and leaves it as it was.
  k.I8 = 5;
  k.U16 = 6;
  k.S = "kept";
  k.OptI = 4;
  // Two rows are out of range: 128 is one above the int8_t limit of 127, and -1 does not fit an
  // unsigned type. The others have the wrong kind; no text is parsed into a number or a time, and
  // no number is turned into text.
  const struct {
    const char* field;
    Value in;
  } bad[] = {
      {"I8", Value(int64_t{128})}, {"U16", Value(int64_t{-1})}, {"S", Value(int64_t{1})},
      {"OptI", Value("x")},        {"At", Value("2024-01-01")}, {"Custom", Value(int64_t{1})},
  };
  for (const auto& c : bad) {
    auto st = fs.GetByName(c.field)->SetValue(rec.get(), c.in);
    ASSERT_FALSE(st) << c.field;
    // Only the full field name is searched for, because the rest of the message depends on the
    // type and, for Custom, comes from Csv itself.
    EXPECT_NE(st.error().Text().find("example.org/kinds.Kinds." + std::string(c.field)), std::string::npos)
        << st.error().Text();
  }
  EXPECT_EQ(k.I8, 5);
  EXPECT_EQ(k.U16, 6);
  EXPECT_EQ(k.S, "kept");
  EXPECT_EQ(k.OptI, 4);
  // A time goes in and out as it is.
  auto t = sqldb::ParseDateTime("2024-03-05 06:07:09", sqldb::TimeZone::UTC());
  ASSERT_TRUE(t);
  ASSERT_TRUE(fs.GetByName("Day")->SetValue(rec.get(), Value(*t)));
  // Day is a date field, yet the value still has its 06:07:09: the accessor does not cut the time
  // off.
  EXPECT_EQ(static_cast<const sqldb::Time&>(k.Day), *t);
}

TEST_F(ModelRegistryTest, GetByAnyPrefersNameThenLowerNameThenColumn) {
  ASSERT_TRUE(RegisterModel<Lookup>());
  const fields& fs = modelCache.getByType<Lookup>()->fields;
  const fieldInfo* userName = fs.GetByName("UserName");
  const fieldInfo* lower = fs.GetByName("username");
  const fieldInfo* plain = fs.GetByName("Plain");
  ASSERT_TRUE(userName && lower && plain);
  EXPECT_EQ(plain->column, "UserName");
  EXPECT_EQ(fs.GetByAny("UserName"), userName);  // the name, before the column "UserName"
  // There is no member with this exact name, so the lower-case index is asked. UserName and
  // username share one entry there, and the one added later holds it.
  EXPECT_EQ(fs.GetByAny("USERNAME"), lower);     // the lower-cased name (the later of two)
  EXPECT_EQ(fs.GetByAny("Username"), lower);
  EXPECT_EQ(fs.GetByAny("other"), lower);  // a column
  // Neither a name nor a lower-cased name matches, so the column decides. GetByName below does not
  // take this step and finds nothing for the same text.
  EXPECT_EQ(fs.GetByAny("user_name"), userName);
  EXPECT_EQ(fs.GetByAny("nothing"), nullptr);
  EXPECT_EQ(fs.GetByColumn("UserName"), plain);
  EXPECT_EQ(fs.GetByName("user_name"), nullptr);

  // Add refuses a taken name or column and changes nothing.
  fields f;
  fieldInfo a, b, c;
  // b repeats the name of a with a free column, and c repeats the column of a with a free name, so
  // each refusal has exactly one cause.
  a.name = "A", a.column = "a", a.dbcol = true;
  b.name = "A", b.column = "b";
  c.name = "C", c.column = "a";
  EXPECT_TRUE(f.Add(&a));
  EXPECT_FALSE(f.Add(&b));
  EXPECT_FALSE(f.Add(&c));
  // A field is entered in several indexes, and all of them are checked, since a refusal found
  // halfway must not leave an entry in one of them.
  EXPECT_EQ(f.orders, std::vector<std::string>{"a"});
  EXPECT_EQ(f.dbcols, std::vector<std::string>{"a"});
  EXPECT_EQ(f.fields.size(), 1u);
  EXPECT_EQ(f.columns.size(), 1u);
  EXPECT_EQ(f.fieldsLow.size(), 1u);
}

TEST(ModelNames, IndirectType) {
  // The checks are made by the compiler, so a wrong result stops the build. Pointers, references,
  // const and std::shared_ptr are removed in any nesting until the plain type is left, and a plain
  // type stays as it is.
  static_assert(std::is_same_v<indirectType<Kinds**>, Kinds>);
  static_assert(std::is_same_v<indirectType<const std::shared_ptr<Kinds*>&>, Kinds>);
  static_assert(std::is_same_v<indirectType<Kinds>, Kinds>);
  SUCCEED();
}

}  // namespace
}  // namespace tavesk::components::yelt
