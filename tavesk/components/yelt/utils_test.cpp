// StrTo's conversions (unset values, syntax and range errors with the value that goes with them,
// signs), ToStr's plain forms and ToInt64's wrap and refusal.
#include "tavesk/components/yelt/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "tavesk/components/yelt/errors.h"

namespace tavesk::components::yelt {
namespace {

// One conversion's outcome in a form every result type shares.
struct Got {
  // Stays false on got's error path, where value and reason come from the error's detail instead
  // of the result.
  bool ok = false;
  std::string value;                      // the value, or the one the error carries
  std::optional<NumError::Reason> reason;  // of the error
  std::string text;                       // of the error
};

// The bool branch must come first: bool is an unsigned integral type to the traits and would
// otherwise print as 1 or 0. Infinity is spelled out with its sign so that a row can expect "+inf"
// or "-inf" literally.
template <typename T>
std::string show(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    return std::to_string(static_cast<double>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(static_cast<unsigned long long>(v));
  }
}

// Flattens a Result<T> into strings and flags, which lets one table hold conversions of different
// types.
template <typename T>
Got got(const cx_common::Result<T>& r) {
  Got g;
  if (r) {
    g.ok = true;
    g.value = show(*r);
    return g;
  }
  g.text = r.error().Text();
  // The lookup names the exact type, so it also checks that the conversion attached a detail for
  // its own result type. If there is none, reason stays empty and value holds a marker that no row
  // expects, so the row fails with a readable cause. The template keyword is required because the
  // type of r depends on T.
  const auto* d = r.error().template Detail<NumErrorOf<T>>();
  if (d == nullptr) {
    g.value = "<no NumErrorOf detail>";
    return g;
  }
  g.value = show(d->value());
  g.reason = d->reason();
  return g;
}

using Op = std::function<Got(const StrTo&)>;
// A macro, because the method name has to be pasted into the call. The conversions return
// different Result types, so pointers to them would not share one type, while these lambdas all
// return Got and fit into Op.
#define OP(method) [](const StrTo& s) { return got(s.method()); }

// One row of the table. The method field is the name expected in the error message, so it has to
// agree with the method given to OP. A row that succeeds leaves reason empty.
struct Case {
  std::string text;
  const char* method;
  Op op;
  bool ok;
  std::string value;
  std::optional<NumError::Reason> reason;
};

TEST(StrTo, Conversions) {
  const auto syn = NumError::kSyntax;
  const auto rng = NumError::kRange;
  // The rows sit on both sides of each limit and include values that would look valid if they
  // wrapped: 18446744073709551617 is 2^64 + 1 and would turn into 1, and 300 as an int8_t would
  // turn into 44. Expected floating-point values mostly go through show, so that both sides are
  // formatted alike. 1e-400 is listed as a success because underflow is not an error.
  const Case cases[] = {
      {"", "Int", OP(Int), false, "0", syn},
      {"\x1e", "Int", OP(Int), false, "0", syn},
      {"7", "Int", OP(Int), true, "7", {}},
      {"+7", "Int", OP(Int), true, "7", {}},
      {"-2147483648", "Int", OP(Int), true, "-2147483648", {}},
      {"2147483648", "Int", OP(Int), false, "2147483647", rng},
      {" 1", "Int", OP(Int), false, "0", syn},
      {"1 ", "Int", OP(Int), false, "0", syn},
      {"1.0", "Int", OP(Int), false, "0", syn},
      {"-", "Int", OP(Int), false, "0", syn},
      {"+-1", "Int", OP(Int), false, "0", syn},
      {"300", "Int8", OP(Int8), false, "127", rng},
      {"-300", "Int8", OP(Int8), false, "-128", rng},
      {"-128", "Int8", OP(Int8), true, "-128", {}},
      {"-32769", "Int16", OP(Int16), false, "-32768", rng},
      {"32767", "Int16", OP(Int16), true, "32767", {}},
      {"-2147483649", "Int32", OP(Int32), false, "-2147483648", rng},
      {"9223372036854775807", "Int64", OP(Int64), true, "9223372036854775807", {}},
      {"-9223372036854775808", "Int64", OP(Int64), true, "-9223372036854775808", {}},
      {"9223372036854775808", "Int64", OP(Int64), false, "9223372036854775807", rng},
      {"18446744073709551617", "Int64", OP(Int64), false, "9223372036854775807", rng},
      {"-18446744073709551617", "Int64", OP(Int64), false, "-9223372036854775808", rng},
      {"123456789012345678901234567890", "Int64", OP(Int64), false, "9223372036854775807", rng},
      {"300", "Uint8", OP(Uint8), false, "255", rng},
      {"255", "Uint8", OP(Uint8), true, "255", {}},
      {"65536", "Uint16", OP(Uint16), false, "65535", rng},
      {"4294967296", "Uint", OP(Uint), false, "4294967295", rng},
      {"4294967295", "Uint32", OP(Uint32), true, "4294967295", {}},
      {"+7", "Uint", OP(Uint), false, "0", syn},
      {"-5", "Uint64", OP(Uint64), false, "0", syn},
      {"18446744073709551615", "Uint64", OP(Uint64), true, "18446744073709551615", {}},
      {"18446744073709551616", "Uint64", OP(Uint64), false, "18446744073709551615", rng},
      {"yes", "Bool", OP(Bool), false, "false", syn},
      {"", "Bool", OP(Bool), false, "false", syn},
      {"tRUE", "Bool", OP(Bool), false, "false", syn},
      {"1.5", "Float64", OP(Float64), true, show(1.5), {}},
      {"-2e3", "Float64", OP(Float64), true, show(-2000.0), {}},
      {"+.5", "Float64", OP(Float64), true, show(0.5), {}},
      {"1e400", "Float64", OP(Float64), false, "+inf", rng},
      {"-1e400", "Float64", OP(Float64), false, "-inf", rng},
      {"1e-400", "Float64", OP(Float64), true, show(0.0), {}},
      {"1.5x", "Float64", OP(Float64), false, show(0.0), syn},
      {"", "Float64", OP(Float64), false, show(0.0), syn},
      {"++1", "Float64", OP(Float64), false, show(0.0), syn},
      {"1e39", "Float32", OP(Float32), false, "+inf", rng},
      {"abc", "Float32", OP(Float32), false, show(0.0f), syn},
  };
  for (const auto& c : cases) {
    // All rows share the same checks below, so without this trace a failure would not say which
    // row it came from.
    SCOPED_TRACE(std::string(c.method) + "(\"" + c.text + "\")");
    const Got g = c.op(StrTo(c.text));
    EXPECT_EQ(g.ok, c.ok) << g.text;
    EXPECT_EQ(g.value, c.value);
    // Compared as optionals, so a success must carry no reason and a failure must carry the right
    // one.
    EXPECT_EQ(g.reason, c.reason);
    if (!c.ok) {
      // The error names the text it read (unset reads as the empty text) and says why.
      const std::string shown = c.text == "\x1e" ? "" : c.text;
      // The quotes are part of the search. For an empty text this looks for a pair of quotes,
      // where searching for the bare text would match any message.
      EXPECT_NE(g.text.find("\"" + shown + "\""), std::string::npos) << g.text;
      EXPECT_NE(g.text.find(c.reason == syn ? "invalid syntax" : "value out of range"), std::string::npos) << g.text;
      EXPECT_NE(g.text.find(c.method), std::string::npos) << g.text;
    }
  }
}

// Covers the accepted spellings in full; Conversions holds refused ones such as "tRUE".
TEST(StrTo, BoolSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = StrTo(t).Bool();
    // Stops the test before the result is dereferenced, since a failed one holds no value.
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = StrTo(f).Bool();
    ASSERT_TRUE(r) << f;
    EXPECT_FALSE(*r) << f;
  }
}

// Walks one object through its states: unset by default, set, unset again by an empty text, then
// set and cleared.
TEST(StrTo, UnsetAndSet) {
  StrTo s;
  EXPECT_FALSE(s.Exist());
  EXPECT_EQ(s.String(), "");
  s.Set("x");
  EXPECT_TRUE(s.Exist());
  EXPECT_EQ(s.String(), "x");
  s.Set("");
  EXPECT_FALSE(s.Exist());
  EXPECT_EQ(s.String(), "");
  // Clear is tried on a value that is set, since on one already unset it would prove nothing.
  s.Set("0");
  s.Clear();
  EXPECT_FALSE(s.Exist());
  // The byte 0x1E alone is the unset state itself.
  StrTo rs("\x1e");
  EXPECT_FALSE(rs.Exist());
  EXPECT_EQ(rs.String(), "");
  // Only alone: with other text it is stored as it is.
  EXPECT_TRUE(StrTo("\x1e\x1e").Exist());
  EXPECT_EQ(StrTo("a\x1e").String(), "a\x1e");
}

TEST(ToStr, PlainForms) {
  EXPECT_EQ(ToStr(0.1f), "0.1");
  EXPECT_EQ(ToStr(0.1), "0.1");
  EXPECT_EQ(ToStr(1e21), "1" + std::string(21, '0'));
  EXPECT_EQ(ToStr(-2.25), "-2.25");
  // The fewest digits at the value's own width: as a double, 0.1f is 0.10000000149011612.
  EXPECT_EQ(ToStr(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(ToStr(1e-7), "0.0000001");
  // The smallest denormal is about 4.9e-324. One digit is enough to read it back, a 5 in the 324th
  // decimal place, which leaves 323 zeros before it.
  EXPECT_EQ(ToStr(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
  // The largest double has 309 digits before the point, and the minus sign makes 310.
  EXPECT_EQ(ToStr(-std::numeric_limits<double>::max()).size(), 310u);
  EXPECT_EQ(ToStr(true), "true");
  EXPECT_EQ(ToStr(false), "false");
  // The 8-bit types are character types in C++, yet they must print as numbers and not as single
  // characters.
  EXPECT_EQ(ToStr(static_cast<int8_t>(-5)), "-5");
  EXPECT_EQ(ToStr(static_cast<uint8_t>(200)), "200");
  EXPECT_EQ(ToStr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(ToStr(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // Relies on the const char* overload. Without it a literal would prefer the built-in conversion
  // from pointer to bool and print as "true".
  EXPECT_EQ(ToStr("text"), "text");
  // The length is given so that the zero byte in the middle is part of the text, and it has to
  // survive the copy.
  EXPECT_EQ(ToStr(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToStr(sqldb::Bytes{std::string("\x00\xff", 2)}), std::string("\x00\xff", 2));
}

TEST(ToInt64, IntegersAndRefusals) {
  EXPECT_EQ(ToInt64(std::numeric_limits<uint64_t>::max()), -1);
  // 2^63 is one above the signed maximum and wraps to the minimum. The uint32_t case below stays
  // positive, because its largest value fits in 64 signed bits.
  EXPECT_EQ(ToInt64(static_cast<uint64_t>(1) << 63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ToInt64(static_cast<int8_t>(-3)), -3);
  EXPECT_EQ(ToInt64(static_cast<uint32_t>(4294967295u)), 4294967295);
  EXPECT_EQ(ToInt64(sqldb::Value(std::numeric_limits<uint64_t>::max())), -1);
  // The int16_t is held as kInt64, so it takes the signed branch and keeps its sign.
  EXPECT_EQ(ToInt64(sqldb::Value(static_cast<int16_t>(-7))), -7);
  // Several of these could be turned into a number, such as the text "12", the double 1.5 and
  // true. They are refused all the same, because only the two integer kinds are accepted.
  const struct {
    sqldb::Value v;
    const char* kind;
  } refused[] = {{sqldb::Value("12"), "text"}, {sqldb::Value(1.5), "double"}, {sqldb::Value(true), "bool"},
                 {sqldb::Value(), "null"}, {sqldb::Value(sqldb::Bytes{"1"}), "bytes"}};
  for (const auto& r : refused) {
    try {
      (void)ToInt64(r.v);
      // Reached only when the call returns normally. An exception of another type passes the
      // handler below and is reported by the test framework.
      ADD_FAILURE() << "no Panic for " << r.kind;
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), std::string("ToInt64 need numeric not `") + r.kind + "`");
    }
  }
}

}  // namespace
}  // namespace tavesk::components::yelt
