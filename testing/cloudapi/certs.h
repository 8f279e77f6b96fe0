// Throwaway TLS material for tests: a CA and a server certificate for 127.0.0.1 and localhost,
// made fresh in a temporary directory on each call (nothing private is kept in the tree).
// The directory is removed when the TestCerts is destroyed.
#pragma once

#include <string>

#include "framework/cx_common/error.h"

namespace testing_cloudapi {

struct TestCerts {
  TestCerts() = default;
  TestCerts(TestCerts&& o) noexcept;
  TestCerts& operator=(TestCerts&&) = delete;
  TestCerts(const TestCerts&) = delete;
  ~TestCerts();

  std::string dir;
  std::string ca_file;    // PEM certificate of the CA
  std::string cert_file;  // PEM server certificate, signed by the CA
  std::string key_file;   // PEM server key
};

// Uses the `openssl` command; fails with its exit status when it is missing or fails.
cx_common::Result<TestCerts> MakeTestCerts();

}  // namespace testing_cloudapi
