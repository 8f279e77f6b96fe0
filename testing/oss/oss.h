// The OSS stand-in: the bucket listing of the service (ListBucketResult, url encoding with "+"
// for a blank) behind its "OSS" header signature, the key signed as it stands. Starts on a free
// loopback port; safe for concurrent use.
#pragma once

#include "testing/bucketpeer/xmlserver.h"

namespace testing_oss {

testing_bucketpeer::XmlDialect Dialect();

class Server : public testing_bucketpeer::XmlServer {
 public:
  explicit Server(testing_bucketpeer::XmlOptions options) : XmlServer(Dialect(), std::move(options)) {}
};

}  // namespace testing_oss
