// A real Azure Blob service for the tests: the emulator azurite-blob (installed by
// scripts/peers.sh under tools/peers), started on 127.0.0.1 with a port the system picks, in a
// fresh data directory, and stopped when the object goes. Test-only; not part of any library.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/fennic/peer_testing.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/build_paths_testing.h"

namespace sources::azure::testpeer {

// The emulator's built-in account.
inline constexpr const char* kAccount = "devstoreaccount1";
inline constexpr const char* kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class Azurite {
 public:
  Azurite() {
    (void)fennic::testpeer::kProxyVariablesCleared;
    const std::string script = std::string(CX_PEERS_DIR) + "/node_modules/azurite/dist/src/blob/main.js";
    if (!std::filesystem::exists(script)) {
      error_ = "azurite is not installed at " + script + ": run scripts/peers.sh";
      return;
    }
    auto child = testing_support::ChildProcess::Start({"node",
                                                       {script, "--blobHost", "127.0.0.1", "--blobPort", "0",
                                                        "--location", dir_.path(), "--disableTelemetry", "--loose"}});
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    // "Azurite Blob service successfully listens on http://127.0.0.1:<port>"
    port_ = child_->WaitForPort("listens on http://127.0.0.1:", ::sources::s3::testpeer::kStartLimit);
    if (port_ <= 0) error_ = "azurite did not start: " + child_->Output();
  }
  ~Azurite() {
    if (child_) (void)child_->Stop();  // how it ended matters to no test
  }
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  testing_support::TempDir dir_{"azurite-test"};
  std::unique_ptr<testing_support::ChildProcess> child_;
  int port_ = 0;
  std::string error_;
};

// Requests for "https://<account>.blob.<suffix>/..." reach the emulator through the loopback
// transport of the S3 tests, which keeps that host in the Host header.
using EmulatorTransport = ::sources::s3::testpeer::LoopbackTransport;

}  // namespace sources::azure::testpeer
