/*
 * Checks the client error record from the outside: its message text, the codes and kinds derived
 * from it, and the way it is read back from a framework error. Errors are made through the
 * NewSDKError and NewServerSDKError helpers, so formatting, record and conversion are tested
 * together. The remaining tests cover the code table at its edges, rebuilding an error for the
 * other client version, and reading codes from errors that carry no client record.
 */
#include "vestrel/pkg/model/error.h"

#include <gtest/gtest.h>

namespace vestrel::model {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;

// The detail is the same in each row, so only version, code and cause change the expected text.
// The last row has a wrapped cause, which shows that the cause's full text, "outer: inner", is
// appended and not just its outer message.
TEST(SDKErrorText, BothVersionsWithAndWithoutCause) {
  struct Case {
    Version version;
    ErrCode code;
    std::optional<Error> cause;
    std::string want;
  };
  const Case cases[] = {
      {Version::kCurrent, ErrCodeInvalidStateError, std::nullopt,
       "vestrel-cpp version: 2.5.12, Vestrel-1005(ErrCodeInvalidStateError): api instance has been destroyed"},
      {Version::kOlder, ErrCodeInvalidStateError, std::nullopt,
       "vestrel-cpp version: 0.10.3, Vestrel-1005(ErrCodeInvalidStateError): api instance has been destroyed"},
      {Version::kCurrent, ErrCodeNetworkError, Error("dial tcp: refused"),
       "vestrel-cpp version: 2.5.12, Vestrel-1007(ErrCodeNetworkError): api instance has been destroyed, cause: dial "
       "tcp: refused"},
      {Version::kOlder, ErrCodeAPIInvalidConfig, Error::Wrap("outer", Error("inner")),
       "vestrel-cpp version: 0.10.3, Vestrel-1002(ErrCodeAPIInvalidConfig): api instance has been destroyed, cause: "
       "outer: inner"},
  };
  for (const Case& c : cases) {
    Error e = NewSDKError(c.version, c.code, c.cause, "api instance has been destroyed");
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(e.Text(), c.want) << "the cause is in the message only, not a second time";
    const SDKError* sdk = AsSDKError(e);
    // The assertion ends the test here on null, since the lines below dereference the pointer.
    ASSERT_NE(sdk, nullptr);
    EXPECT_EQ(sdk->Error(), c.want);
    EXPECT_EQ(sdk->String(), c.want);
    EXPECT_EQ(sdk->ErrorCode(), c.code);
    EXPECT_EQ(sdk->ServerCode(), 0u);
    EXPECT_EQ(sdk->ServerInfo(), "");
    EXPECT_EQ(sdk->ErrorDetail(), "api instance has been destroyed");
    EXPECT_EQ(sdk->Cause() != nullptr, c.cause.has_value());
  }
  // The one-version helper makes errors of the current client.
  EXPECT_EQ(NewSDKError(ErrCodeUnknown, std::nullopt, "x {}", 1).Message(),
            "vestrel-cpp version: 2.5.12, Vestrel-1000(ErrCodeUnknown): x 1");
}

// 3001 has no row in the table, so only the name falls back to "ErrCodeUnknown". The number is
// printed from the record, and reading the code back must give 3001 and not 1000.
TEST(SDKErrorText, CodeWithoutNameKeepsItsNumber) {
  Error e = NewSDKError(ErrCodeDiskError, std::nullopt, "path {} is a file path", "/tmp/f");
  EXPECT_EQ(e.Message(), "vestrel-cpp version: 2.5.12, Vestrel-3001(ErrCodeUnknown): path /tmp/f is a file path");
  EXPECT_EQ(AsSDKError(e)->ErrorCode(), 3001);
  EXPECT_EQ(GetErrorCodeFromError(&e), 3001);
}

TEST(SDKErrorText, OutsideTextIsNeverAFormat) {
  // A set name with "%" and braces reaches the text as it stands.
  Error e = NewSDKError(ErrCodeAPIInvalidArgument, std::nullopt, "set {} not found", "a%s{}%d");
  // The braces inside the argument stay as they are because formatting runs once, over the fixed
  // format only.
  EXPECT_EQ(AsSDKError(e)->ErrorDetail(), "set a%s{}%d not found");
}

// The class is the server code divided by 1000, so the rows sit close around 500: 499999 gives 499
// and 501000 gives 501, both user errors, while 500000 and 500123 give 500. The 200000 row shows
// that a success class gets no special treatment.
TEST(ServerSDKError, CodeFollowsTheServerClass) {
  struct Case {
    uint32_t server;
    ErrCode want;
  };
  for (const Case& c : {Case{500123, ErrCodeServerException}, Case{500000, ErrCodeServerException},
                        Case{499999, ErrCodeServerUserError}, Case{400201, ErrCodeServerUserError},
                        Case{200000, ErrCodeServerUserError}, Case{501000, ErrCodeServerUserError}}) {
    Error e = NewServerSDKError(c.server, "server says no", std::nullopt, "discover {}", "svc");
    const SDKError* sdk = AsSDKError(e);
    ASSERT_NE(sdk, nullptr);
    EXPECT_EQ(sdk->ErrorCode(), c.want) << c.server;
    EXPECT_EQ(sdk->ServerCode(), c.server);
    EXPECT_EQ(sdk->ServerInfo(), "server says no");
    // Holds for both client codes in the table, because a nonzero server code alone makes the
    // error a peer status.
    EXPECT_EQ(e.Kind(), ErrorKind::kPeerStatus);
    EXPECT_EQ(e.PeerStatus(), static_cast<int>(c.server));
    // Server code and text are reachable only through the record, so code that logs just the
    // message does not show them.
    EXPECT_EQ(e.Message().find("server says no"), std::string::npos) << "server info is not in the text";
    EXPECT_EQ(e.Message().find(std::to_string(c.server)), std::string::npos) << "server code is not in the text";
  }
  Error older = NewServerSDKError(Version::kOlder, 500001, "boom", std::nullopt, "x");
  EXPECT_EQ(older.Message(), "vestrel-cpp version: 0.10.3, Vestrel-1016(ErrCodeServerException): x");
}

// Uses a two-level chain, a timeout caused by a server's answer, to show that the version changes
// at both levels while codes, kind and server answer stay.
TEST(SDKErrorInVersion, RebuildsTheErrorAndItsClientCausesAndLeavesOtherErrors) {
  Error root = NewServerSDKError(400301, "not found", std::nullopt, "service {} not found", "svc");
  Error outer = NewSDKError(ErrCodeAPITimeoutError, root, "fail to sync GetOneInstance");
  Error told = InVersion(outer, Version::kOlder);
  EXPECT_EQ(told.Message(),
            "vestrel-cpp version: 0.10.3, Vestrel-1004(ErrCodeAPITimeoutError): fail to sync GetOneInstance, cause: "
            "vestrel-cpp version: 0.10.3, Vestrel-1006(ErrCodeServerUserError): service svc not found");
  // The kind is derived again during the rebuild and comes out the same, since it depends on the
  // client code and server code, which are kept.
  EXPECT_EQ(told.Kind(), outer.Kind());
  const SDKError* sdk = AsSDKError(told);
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ClientVersion(), Version::kOlder);
  ASSERT_NE(sdk->Cause(), nullptr);
  const SDKError* cause = AsSDKError(*sdk->Cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->ServerCode(), 400301u);
  EXPECT_EQ(cause->ServerInfo(), "not found");
  // Going back gives the first message exactly, as nothing but the version differs between the two
  // records.
  EXPECT_EQ(InVersion(told, Version::kCurrent).Message(), outer.Message()) << "and back";

  Error plain(ErrorKind::kUnavailable, "connection refused");
  EXPECT_EQ(InVersion(plain, Version::kOlder).Message(), plain.Message());
  // An error without a client record must not gain one by passing through InVersion.
  EXPECT_EQ(AsSDKError(InVersion(plain, Version::kOlder)), nullptr);
}

TEST(ErrCodeTables, NamesTypesIndexAndRetry) {
  EXPECT_EQ(ErrCodeToString(0), "Success");
  EXPECT_EQ(ErrCodeToString(1000), "ErrCodeUnknown");
  EXPECT_EQ(ErrCodeToString(1015), "ErrCodeServiceNotFound");
  EXPECT_EQ(ErrCodeToString(1021), "ErrCodeConsumerInitCalleeError");
  // These lie around and between the table's codes: 1 and 999 fall in the gap after success, 1022
  // is the first code past the last row, and 2001 and 3001 are declared codes without a row.
  for (ErrCode unnamed : {-1, 1, 999, 1022, 2001, 3001}) EXPECT_EQ(ErrCodeToString(unnamed), "ErrCodeUnknown") << unnamed;

  EXPECT_EQ(GetErrCodeType(1001), UserError);
  EXPECT_EQ(GetErrCodeType(1003), VestrelError);
  EXPECT_EQ(GetErrCodeType(1021), UserError);
  EXPECT_EQ(GetErrCodeType(0), VestrelError) << "a code without a type counts as the client's";
  EXPECT_EQ(GetErrCodeType(3001), VestrelError);

  EXPECT_EQ(ErrCodeFromIndex(0), 0);
  // Walks each row after success to confirm that index i holds code 999 + i. The name check would
  // catch a lookup that is off by one, where code 1000 would land on row 0 and read "Success".
  for (int i = 1; i < ErrCodeCount; ++i) {
    EXPECT_EQ(ErrCodeFromIndex(i), 999 + i);
    EXPECT_NE(ErrCodeToString(999 + i), "Success");
  }
  // The count itself, 23, is the first index outside the table, as the last row has index 22.
  EXPECT_EQ(ErrCodeFromIndex(ErrCodeCount), std::nullopt);
  EXPECT_EQ(ErrCodeFromIndex(-1), std::nullopt);

  // Sweeps the whole range, gaps and server call outcomes included, so a further code that became
  // retryable by accident would fail here.
  for (ErrCode c = 0; c <= 3001; ++c) EXPECT_EQ(Retryable(c), c == 1007 || c == 1016) << c;
}

// Covers both overloads: a null pointer and a successful status give 0, a plain error gives 1000,
// and a failed status gives the code of its client record.
TEST(GetErrorCodeFromError, NoneClientAndOther) {
  EXPECT_EQ(GetErrorCodeFromError(nullptr), 0);
  EXPECT_EQ(GetErrorCodeFromError(cx_common::Ok()), 0);
  Error plain("not a client error");
  EXPECT_EQ(GetErrorCodeFromError(&plain), 1000);
  EXPECT_EQ(AsSDKError(plain), nullptr);
  cx_common::Status failed = cx_common::Fail(NewSDKError(ErrCodeAPITimeoutError, std::nullopt, "late"));
  EXPECT_EQ(GetErrorCodeFromError(failed), 1004);
  // Wrapping keeps the outer error's own detail, which a plain wrapper does not have.
  Error wrapped = Error::Wrap("outer", NewSDKError(ErrCodeAPITimeoutError, std::nullopt, "late"));
  // The timeout's 1004 is hidden by the wrapper, so a caller that needs the code must read it
  // before wrapping.
  EXPECT_EQ(GetErrorCodeFromError(&wrapped), 1000);
}

// Takes one code from each group of the mapping except the server codes, whose kind the server
// error test checks. ErrCodeDiskError stands for codes outside the table, which take the default
// kind.
TEST(SDKErrorKind, FollowsTheCode) {
  EXPECT_EQ(NewSDKError(ErrCodeAPIInvalidArgument, std::nullopt, "x").Kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(NewSDKError(ErrCodeAPITimeoutError, std::nullopt, "x").Kind(), ErrorKind::kDeadline);
  EXPECT_EQ(NewSDKError(ErrCodeNetworkError, std::nullopt, "x").Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(NewSDKError(ErrCodeServiceNotFound, std::nullopt, "x").Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(NewSDKError(ErrCodeDiskError, std::nullopt, "x").Kind(), ErrorKind::kInternal);
}

}  // namespace
}  // namespace vestrel::model
