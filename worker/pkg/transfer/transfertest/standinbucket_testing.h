// A bucket of the storage stand-in as a copy test sees it from outside the pipeline: put a
// source object, read a copied object back, and the CRC-64 the stand-in itself computed for an
// object. The requests go through `wire` (a transport that sends every host to the stand-in),
// signed with the bucket's credential; the checksum is the stand-in's own header, so a copy is
// judged by a CRC the client under test did not compute.
//
// TwoBuckets is the stand-in of a copy test: a source and a destination bucket, each with a
// credential of its own, parts below 1 MiB refused but the last (as real services refuse small
// parts), and the transport that sends every bucket host to it.
//
// Test support, not linked into the programs. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/standin.h"
#include "trelkit/client.h"

namespace worker::transfer::transfertest {

class StandinBucket {
 public:
  // `host` is the bucket's public host name ("<bucket>.vb.<region>.vabocloud.com").
  StandinBucket(const std::string& host, const std::string& keyId, const std::string& secret, fennic::TransportPtr wire);

  cx_common::Status Put(const std::string& key, const std::string& body) const;
  // The object's bytes; a missing object is the stand-in's 404 as an error.
  cx_common::Result<std::string> Get(const std::string& key) const;
  // The "x-vabo-hash-crc64ecma" a HEAD answers (decimal), nullopt when the object is missing.
  cx_common::Result<std::optional<std::string>> Crc64(const std::string& key) const;
  // The headers a HEAD of the object answers (its user metadata among them).
  cx_common::Result<fennic::Headers> Head(const std::string& key) const;

 private:
  trelkit::ClientPtr client_;
};

struct TwoBuckets {
  static constexpr char kSrcKey[] = "AKIDcopysrc";
  static constexpr char kSrcSecret[] = "copy-src-secret";
  static constexpr char kDstKey[] = "AKIDcopydst";
  static constexpr char kDstSecret[] = "copy-dst-secret";
  static constexpr char kSrcBucket[] = "src-1250000000";
  static constexpr char kDstBucket[] = "dst-1250000000";
  static constexpr char kRegion[] = "ap-test";
  static constexpr int64_t kMinPart = 1 << 20;

  // The bucket's public host name in kRegion.
  static std::string Host(const std::string& bucket);
  // `n` bytes that differ from one offset to the next, so that a part out of place shows.
  static std::string Content(size_t n, char seed);
  cx_common::Status Start();

  std::unique_ptr<testing_vabo::Server> server;
  std::shared_ptr<testing_support::RedirectTransport> wire;
  std::optional<StandinBucket> src, dst;
};

}  // namespace worker::transfer::transfertest
