// The vabo-standin program as another process would use it: flags, port file, signed
// requests, a clean stop on SIGTERM, and no secret key in its output.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/build_paths_testing.h"

namespace fs = std::filesystem;

namespace testing_vabo {
namespace {

// Each test gets its own directory and runs the real binary in it. Spawn replaces the child, so
// Output speaks of the latest run.
class Program : public ::testing::Test {
 protected:
  // Starts the program with `args`, its output collected.
  void Spawn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // A failed ASSERT_TRUE leaves only Spawn, not the test that called it, which is why callers
    // check child_ afterwards.
    auto c = testing_support::ChildProcess::Start({VABO_STANDIN_BIN, std::move(args), std::move(env)});
    ASSERT_TRUE(c) << c.error();
    child_ = std::move(*c);
  }

  // The exit code of a run to its end; -1 when it hangs.
  int RunToEnd(std::vector<std::string> args) {
    Spawn(std::move(args));
    if (!child_) return -1;
    return child_->Wait().value_or(-1);
  }

  std::string Output(const char* which) const {
    if (!child_) return "";
    return std::string_view(which) == "stdout" ? child_->Out() : child_->Err();
  }

  // Members are built in this order and destroyed in reverse: dir_ needs tmp_ to exist, and child_
  // goes before the directory it may be using.
  testing_support::TempDir tmp_{"vabo-program"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<testing_support::ChildProcess> child_;
};

// One credential comes by flag and the other by environment variable, so both ways of passing a
// key are checked against the collected output.
TEST_F(Program, ServesUntilSigtermAndNeverPrintsSecretKeys) {
  std::string port_file = dir_ + "/port";
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the port file tells
  // the test which one it got.
  Spawn({"--listen", "127.0.0.1:0", "--data-dir", dir_ + "/data", "--credential", "AKIDone:first-secret-value",
         "--port-file", port_file, "--log-requests"},
        {"VABO_STANDIN_CREDENTIALS=AKIDtwo:second-secret-value"});
  ASSERT_TRUE(child_);
  int port = child_->WaitForPortFile(port_file);
  ASSERT_GT(port, 0) << Output("stderr");

  httplib::Client cli("127.0.0.1", port);
  // Unsigned requests are refused once credentials are configured.
  auto refused = cli.Put("/bk-1/k", "v", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("<Code>AccessDenied</Code>"), std::string::npos);
  // The control endpoint works across processes.
  auto fault = cli.Post("/__standin/faults", R"({"status":503,"path":"/bk-1/*"})", "application/json");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 200);
  // A fault is answered only to requests the service would serve: an unsigned one is still
  // refused, and the fault stays pending.
  auto faulted = cli.Get("/bk-1/k");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 403);
  auto pending = cli.Get("/__standin/faults");
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->body.find("\"status\":503"), std::string::npos) << pending->body;

  // Stopping comes before the output is read, so whatever is printed during shutdown is searched
  // too. Exit code 0 shows that the signal led to an orderly end.
  EXPECT_EQ(child_->Stop(), 0);
  std::string out = child_->Output();
  EXPECT_NE(out.find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
  // Finding both key ids proves that both credentials were taken in; without that, the missing
  // secrets below would prove little.
  EXPECT_NE(out.find("AKIDone"), std::string::npos) << out;
  EXPECT_NE(out.find("AKIDtwo"), std::string::npos) << out;
  EXPECT_EQ(out.find("first-secret-value"), std::string::npos) << out;
  EXPECT_EQ(out.find("second-secret-value"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir_ + "/data/buckets"));
}

// The paths carry no bucket name, so these requests also depend on --default-bucket.
TEST_F(Program, SyntheticObjectsOfTheFlagAreServed) {
  std::string port_file = dir_ + "/port";
  // The size is what follows the last colon: a:b:3 is an object named a:b with 3 bytes. The other
  // size is 6 GiB, beyond what 32 bits can hold.
  Spawn({"--default-bucket", "bk-1", "--synthetic", "big:6442450944", "--synthetic", "a:b:3", "--port-file", port_file});
  ASSERT_TRUE(child_);
  int port = child_->WaitForPortFile(port_file);
  ASSERT_GT(port, 0) << Output("stderr");
  httplib::Client cli("127.0.0.1", port);
  // HEAD checks the announced length without transferring 6 GiB.
  auto big = cli.Head("/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->get_header_value("Content-Length"), "6442450944");
  auto small = cli.Get("/a:b");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body.size(), 3u);
  EXPECT_EQ(child_->Stop(), 0);

  // In turn: trailing junk after the number, no size, no name, and a well-formed value that is
  // refused because no --default-bucket goes with it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--synthetic", "big:6x"},
                                                                 {"--synthetic", "big"},
                                                                 {"--synthetic", ":12"},
                                                                 {"--synthetic", "big:12"}}) {
    EXPECT_EQ(RunToEnd(args), 2) << args.back();
    EXPECT_NE(Output("stderr").find("--synthetic needs"), std::string::npos) << Output("stderr");
  }
}

// Exit codes are part of the contract: 0 for help, 2 for a command line that cannot be understood,
// 1 for a start refused later.
TEST_F(Program, HelpAndBadFlags) {
  EXPECT_EQ(RunToEnd({"--help"}), 0);
  EXPECT_NE(Output("stdout").find("--data-dir DIR"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--listen", "nowhere"}, "--listen needs HOST:PORT"},
      {{"--listen", "127.0.0.1:99999"}, "--listen needs HOST:PORT"},
      {{"--credential", "no-colon"}, "--credential needs ID:KEY"},
      {{"--credential"}, "--credential needs ID:KEY"},
      {{"--min-part-size", "5x"}, "--min-part-size needs a number"},
      {{"--signing-form", "Internal"}, "--signing-form needs public, internal or either"},
      {{"--signing-form"}, "--signing-form needs public, internal or either"},
      {{"--frobnicate"}, "unknown argument"},
  };
  for (const auto& c : cases) {
    // The cases include a port above 65535, flags at the end with no value, and a value in the
    // wrong letter case.
    EXPECT_EQ(RunToEnd(c.args), 2) << c.says;
    EXPECT_NE(Output("stderr").find(c.says), std::string::npos) << Output("stderr");
  }
  // A refused start: the bucket name is not valid.
  EXPECT_EQ(RunToEnd({"--bucket", "Bad_Name"}), 1);
  // The message has to name the rejected bucket, not just report a failure.
  EXPECT_NE(Output("stderr").find("Bad_Name"), std::string::npos);
}

}  // namespace
}  // namespace testing_vabo
