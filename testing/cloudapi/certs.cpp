/*
 * Makes a CA and a server certificate by running openssl in a new temporary directory, whose
 * lifetime is tied to the TestCerts that names it.
 */
#include "testing/cloudapi/certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testing_cloudapi {

TestCerts::TestCerts(TestCerts&& o) noexcept
    : dir(std::move(o.dir)), ca_file(std::move(o.ca_file)), cert_file(std::move(o.cert_file)), key_file(std::move(o.key_file)) {
  // A moved-from string need not be empty, and the destructor removes whatever dir names; clearing
  // it leaves the new object as sole owner.
  o.dir.clear();
}

TestCerts::~TestCerts() {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

cx_common::Result<TestCerts> MakeTestCerts() {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "cx-certs-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return cx_common::Fail("cannot make a temporary directory");
  TestCerts c;
  // From here on c owns the directory, so a failing step below also removes it on return.
  c.dir = buf.data();
  c.ca_file = c.dir + "/ca.pem";
  c.cert_file = c.dir + "/server.pem";
  c.key_file = c.dir + "/server.key";
  {
    std::ofstream ext(c.dir + "/ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  }
  // The directory name comes from mkdtemp (letters, digits, "/", "-" and "."), never from input.
  const std::string d = c.dir;
  // The order matters: the last step signs server.csr from the second with the CA certificate and
  // key from the first, and takes the subject names from ext.cnf, which is closed and so flushed
  // by then.
  const std::vector<std::string> steps = {
      "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=cx-test-ca -keyout " + d + "/ca.key -out " + d +
          "/ca.pem",
      "openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost -keyout " + d + "/server.key -out " + d + "/server.csr",
      "openssl x509 -req -sha256 -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem",
  };
  for (const auto& s : steps) {
    const std::string cmd = s + " >/dev/null 2>&1";
    if (int rc = std::system(cmd.c_str()); rc != 0) {
      return cx_common::Fail("openssl failed (status " + std::to_string(rc) + ")");
    }
  }
  return c;
}

}  // namespace testing_cloudapi
