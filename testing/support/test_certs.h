// Certificates for TLS tests, made when the test runs (nothing is kept in the repository): a
// certificate authority, a server certificate it signs for "localhost" and 127.0.0.1, a client
// certificate it signs, and a client certificate of another authority that the first does not
// know. Every key and certificate is written as PEM into a directory of the caller's.
//
// Keys are P-256 and certificates last a day: enough for a test, useless for anything else.
#pragma once

#include <string>

#include "framework/cx_common/error.h"

namespace testing_support {

struct TestCerts {
  std::string caCert;         // the authority that signs the server and the client
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
  std::string strangerCert, strangerKey;  // signed by an authority nobody trusts

  // Makes everything in `dir` (which must exist); the fields hold the file paths.
  static cx_common::Result<TestCerts> Make(const std::string& dir);
};

}  // namespace testing_support
