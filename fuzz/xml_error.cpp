// The XML error documents ("<Error><Code>..</Code><Message>..</Message></Error>") of the object
// services' failure answers, through each of their readers: the S3 client's (ParseServiceError,
// of the S3-family listers and downloaders), the worker's OSS and OBS downloaders'
// (XmlAnswerError) and the Azure client's (ServiceError).
//
// What must hold: any body gives an error of kind peer status with the answer's status and a
// text; the readers agree on the document's Code (and Message, where two read it); a body that
// is not such a document leaves the code empty, and the S3 reader then says what the status was.
#include <string>
#include <utility>

#include "framework/fennic/transport.h"
#include "fuzz/fuzz.h"
#include "sources/azure/azclient.h"
#include "sources/s3/s3client.h"
#include "worker/pkg/transfer/objsource/objsource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = cx_fuzz::Text(data, size);
  constexpr int kStatus = 403;

  const auto [code, message] = worker::transfer::objsource::XmlErrorFields(body);

  const sources::s3::ServiceError s3 = sources::s3::ParseServiceError(kStatus, body);
  FUZZ_EXPECT(s3.status == kStatus);
  FUZZ_EXPECT(s3.code == code);
  FUZZ_EXPECT(!s3.message.empty());
  if (!message.empty()) FUZZ_EXPECT(s3.message == message);
  const cx_common::Error s3Error = sources::s3::ToError(s3);
  FUZZ_EXPECT(s3Error.Is(cx_common::ErrorKind::kPeerStatus) && s3Error.PeerStatus() == kStatus);
  FUZZ_EXPECT(!s3Error.Text().empty());

  fennic::Response resp;
  resp.status = kStatus;
  const cx_common::Error workerError = worker::transfer::objsource::XmlAnswerError("obs", "x-obs-error-code")(resp, body);
  FUZZ_EXPECT(workerError.Is(cx_common::ErrorKind::kPeerStatus) && workerError.PeerStatus() == kStatus);
  FUZZ_EXPECT(workerError.Text().starts_with("obs: status 403"));
  if (!code.empty()) FUZZ_EXPECT(workerError.Text().find(", code " + code) != std::string::npos);

  const cx_common::Error azError = sources::azure::ServiceError(resp, body);
  FUZZ_EXPECT(azError.Is(cx_common::ErrorKind::kPeerStatus) && azError.PeerStatus() == kStatus);
  FUZZ_EXPECT(azError.Text() == "azure blob: status 403" + (code.empty() ? std::string() : ", code " + code));
  return 0;
}
