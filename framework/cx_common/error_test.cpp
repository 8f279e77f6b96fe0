/*
 * Checks what an Error reports about its kind, peer status, text, cause and detail, and how Result
 * and Status carry an Error to a caller. The error tests build values directly and compare what
 * the accessors give back, with a table for the ways these values pass through a wrap. The result
 * test goes through two small functions instead: Check calls Half and wraps its error, so a
 * failure crosses two levels before it is read.
 */
#include "framework/cx_common/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace cx_common {
namespace {

struct ErrorCase {
  const char* name;
  Error error;
  ErrorKind kind;
  int peer_status;
  std::string text;
};

// Wrap takes kind and peer status from the cause, at any depth. An error built with its own kind
// over a cause keeps that kind and reports status 0, even though the cause here holds 503. Both
// join the texts with ": ", which is left out when either side is empty.
TEST(ErrorTest, KindTextAndPeerStatus) {
  const Error not_found(ErrorKind::kNotFound, "no such key");
  const Error peer = Error::Peer(503, "GET /b/k: 503 SlowDown");
  const std::vector<ErrorCase> cases = {
      {"plain text is internal", Error("disk gone"), ErrorKind::kInternal, 0, "disk gone"},
      {"kind given", not_found, ErrorKind::kNotFound, 0, "no such key"},
      {"peer answer", peer, ErrorKind::kPeerStatus, 503, "GET /b/k: 503 SlowDown"},
      {"wrap keeps the cause's kind", Error::Wrap("load job", not_found), ErrorKind::kNotFound, 0,
       "load job: no such key"},
      {"wrap keeps the peer status", Error::Wrap("list page", peer), ErrorKind::kPeerStatus, 503,
       "list page: GET /b/k: 503 SlowDown"},
      {"wrap of a wrap reaches the innermost kind", Error::Wrap("job 7", Error::Wrap("list page", peer)),
       ErrorKind::kPeerStatus, 503, "job 7: list page: GET /b/k: 503 SlowDown"},
      {"a kind of its own over a cause", Error(ErrorKind::kUnavailable, "gave up after 3 tries", peer),
       ErrorKind::kUnavailable, 0, "gave up after 3 tries: GET /b/k: 503 SlowDown"},
      {"an empty cause message adds no separator", Error::Wrap("outer", Error(ErrorKind::kDeadline, "")),
       ErrorKind::kDeadline, 0, "outer"},
      {"an empty own message shows the cause alone", Error::Wrap("", not_found), ErrorKind::kNotFound, 0,
       "no such key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Kind(), c.kind) << KindName(c.error.Kind());
    EXPECT_TRUE(c.error.Is(c.kind));
    EXPECT_EQ(c.error.PeerStatus(), c.peer_status);
    EXPECT_EQ(c.error.Text(), c.text);
  }
}

// Message() is the wrapper's own part, without the cause, while Text() joins the chain. The ASSERT
// has to come before the dereference, since a failed EXPECT would go on and read through a null
// pointer.
TEST(ErrorTest, WrapKeepsItsOwnMessageAndTheCause) {
  const Error inner(ErrorKind::kPermission, "signature mismatch");
  const Error outer = Error::Wrap("put object", inner);
  EXPECT_EQ(outer.Message(), "put object");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(*outer.Cause(), inner);
  // The inner error was built without a cause, so the chain ends here.
  EXPECT_EQ(outer.Cause()->Cause(), nullptr);
}

TEST(ErrorTest, EqualityLooksAtKindStatusAndText) {
  const Error a(ErrorKind::kNotFound, "gone");
  EXPECT_EQ(a, Error(ErrorKind::kNotFound, "gone"));
  EXPECT_FALSE(a == Error(ErrorKind::kInternal, "gone"));
  EXPECT_FALSE(a == Error(ErrorKind::kNotFound, "gone!"));
  // Kind and text are the same on both sides, so the peer status alone makes the difference.
  EXPECT_FALSE(Error::Peer(404, "gone") == Error::Peer(410, "gone"));
  // The text is compared whole, so one error and a wrap that reads the same are equal.
  EXPECT_EQ(Error::Wrap("a", Error(ErrorKind::kNotFound, "b")), Error(ErrorKind::kNotFound, "a: b"));
}

struct PageDetail final : ErrorDetail {
  explicit PageDetail(int n) : page(n) {}
  int page;
};
// Has no members: it serves to ask an error for a detail type it does not hold.
struct OtherDetail final : ErrorDetail {};

TEST(ErrorTest, DetailIsReadBackByItsTypeAndStaysWithItsError) {
  const Error plain(ErrorKind::kUnavailable, "page 3 failed");
  // Asking for a detail that was never attached gives null, so callers must test the pointer.
  EXPECT_EQ(plain.Detail<PageDetail>(), nullptr);

  const Error e = Error(ErrorKind::kUnavailable, "page 3 failed").WithDetail(std::make_shared<PageDetail>(3));
  ASSERT_NE(e.Detail<PageDetail>(), nullptr);
  EXPECT_EQ(e.Detail<PageDetail>()->page, 3);
  EXPECT_EQ(e.Detail<OtherDetail>(), nullptr) << "a detail of another type";
  EXPECT_EQ(e.Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(e.Text(), "page 3 failed");

  const Error copy = e;  // copies share the detail
  // The pointers are compared, not the page numbers: both errors must refer to one object.
  EXPECT_EQ(copy.Detail<PageDetail>(), e.Detail<PageDetail>());
  // Text alone does not make the detail: an error that reads the same carries none.
  EXPECT_EQ(plain, e);
  EXPECT_EQ(plain.Detail<PageDetail>(), nullptr);

  const Error wrapped = Error::Wrap("list bucket", e);
  // A detail does not pass up through Wrap as the kind does; a reader has to walk to the cause
  // that holds it.
  EXPECT_EQ(wrapped.Detail<PageDetail>(), nullptr) << "the wrapper is another error";
  ASSERT_NE(wrapped.Cause(), nullptr);
  ASSERT_NE(wrapped.Cause()->Detail<PageDetail>(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Detail<PageDetail>()->page, 3);
}

TEST(ErrorTest, KindNamesAreDistinct) {
  // The list is kept by hand, so a new ErrorKind is checked only once it is added here.
  const ErrorKind kinds[] = {ErrorKind::kInternal,   ErrorKind::kNotFound,  ErrorKind::kInvalidArgument,
                             ErrorKind::kUnavailable, ErrorKind::kCancelled, ErrorKind::kDeadline,
                             ErrorKind::kPermission,  ErrorKind::kPeerStatus};
  std::vector<std::string_view> seen;
  for (ErrorKind k : kinds) {
    const std::string_view name = KindName(k);
    EXPECT_FALSE(name.empty());
    // Compares a name with those seen before it, which covers each pair once: 28 comparisons for 8
    // kinds.
    for (std::string_view other : seen) EXPECT_NE(name, other);
    seen.push_back(name);
  }
}

// Tests for != 0 rather than == 1 because -3 % 2 is -1 in C++.
Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(ErrorKind::kInvalidArgument, std::to_string(n) + " is odd");
  return n / 2;
}

// Check(5) turns "5 is odd" into "check: 5 is odd" and keeps kInvalidArgument, since Wrap takes
// the kind from the cause.
Status Check(int n) {
  auto h = Half(n);
  if (!h) return Fail(Error::Wrap("check", h.error()));
  return Ok();
}

TEST(ResultTest, CarriesValueOrError) {
  static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int>>);
  auto ok = Half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  EXPECT_EQ(ok.value_or(0), 4);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(bad.value_or(-1), -1);

  EXPECT_TRUE(Check(2).has_value());
  const Status st = Check(5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "check: 5 is odd");
  EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument);

  // A plain std::expected converts to a Result both ways.
  const std::expected<int, Error> plain = Half(8);
  const Result<int> back = plain;
  EXPECT_EQ(back.value(), 4);
}

}  // namespace
}  // namespace cx_common
