// The vabo-standin program as another process would use it: flags, port file, signed
// requests, a clean stop on SIGTERM, and no secret key in its output.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace testing_vabo {
namespace {

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vabo-program-XXXXXX").string();
    dir_ = mkdtemp(templ.data());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the program with `args`; its standard output and error go to files in dir_.
  void Spawn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), VABO_STANDIN_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = std::move(env);
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, VABO_STANDIN_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits (bounded) for the port file; 0 when the program did not write it.
  int WaitForPort(const std::string& file) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      std::ifstream in(file);
      int port = 0;
      if (in >> port && port > 0) return port;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

  int StopAndWait() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int RunToEnd(std::vector<std::string> args) {
    Spawn(std::move(args));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Output(const char* which) const {
    std::ifstream in(dir_ + "/" + which);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  pid_t pid_ = 0;
};

TEST_F(Program, ServesUntilSigtermAndNeverPrintsSecretKeys) {
  std::string port_file = dir_ + "/port";
  Spawn({"--listen", "127.0.0.1:0", "--data-dir", dir_ + "/data", "--credential", "AKIDone:first-secret-value",
         "--port-file", port_file, "--log-requests"},
        {"VABO_STANDIN_CREDENTIALS=AKIDtwo:second-secret-value"});
  int port = WaitForPort(port_file);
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
  auto faulted = cli.Get("/bk-1/k");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);

  EXPECT_EQ(StopAndWait(), 0);
  std::string out = Output("stdout") + Output("stderr");
  EXPECT_NE(out.find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
  EXPECT_NE(out.find("AKIDone"), std::string::npos) << out;
  EXPECT_NE(out.find("AKIDtwo"), std::string::npos) << out;
  EXPECT_EQ(out.find("first-secret-value"), std::string::npos) << out;
  EXPECT_EQ(out.find("second-secret-value"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir_ + "/data/buckets"));
}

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
    EXPECT_EQ(RunToEnd(c.args), 2) << c.says;
    EXPECT_NE(Output("stderr").find(c.says), std::string::npos) << Output("stderr");
  }
  // A refused start: the bucket name is not valid.
  EXPECT_EQ(RunToEnd({"--bucket", "Bad_Name"}), 1);
  EXPECT_NE(Output("stderr").find("Bad_Name"), std::string::npos);
}

}  // namespace
}  // namespace testing_vabo
