// The OBS stand-in: the bucket listing of the service (ListBucketResult in its namespace, url
// encoding with "%20" for a blank, delimiters for parallel-file-system buckets) behind its "OBS"
// header signature, the key signed in its URL encoding. Starts on a free loopback port; safe for
// concurrent use.
#pragma once

#include "testing/bucketpeer/xmlserver.h"

namespace testing_obs {

testing_bucketpeer::XmlDialect Dialect();

class Server : public testing_bucketpeer::XmlServer {
 public:
  explicit Server(testing_bucketpeer::XmlOptions options) : XmlServer(Dialect(), std::move(options)) {}
};

}  // namespace testing_obs
