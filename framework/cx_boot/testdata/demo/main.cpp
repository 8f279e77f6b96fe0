// A small service on the framework for the start-up and shutdown tests: it registers two named
// quitters (the first waits for the file named by CX_DEMO_RELEASE, so that a test can look at
// the process while quitters run) and drains for CX_DEMO_DRAIN_MS milliseconds. Its Echo
// service runs through the framework's chain: the text "wait" waits on the call's context,
// "ignore" sleeps for a minute whatever the context says. With CX_DEMO_CRASH set, a guarded
// background task throws once the process has started. CX_DEMO_TLS_CERT, CX_DEMO_TLS_KEY and
// CX_DEMO_TLS_CLIENT_CA are its TLS settings.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "cxtest/echo.grpc.pb.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_common/recover.h"

namespace {

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

class DemoEcho final : public cxtest::Echo::Service {
 public:
  explicit DemoEcho(std::shared_ptr<const cx_interceptor::ServerChain> chain) : chain_(std::move(chain)) {}
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    return chain_->Unary(sc, "/cxtest.Echo/Echo", req, resp, [&](const cx_common::ContextPtr& ctx) {
      if (req->text() == "wait") {
        Say("handler waiting");
        ctx->Wait();
        Say("handler context ended: " + ctx->Err().error().Text());
      } else if (req->text() == "ignore") {
        Say("handler ignoring its context");
        std::this_thread::sleep_for(std::chrono::minutes(1));
      }
      resp->set_text(req->text());
      return grpc::Status::OK;
    });
  }

 private:
  std::shared_ptr<const cx_interceptor::ServerChain> chain_;
};

}  // namespace

int main(int argc, char** argv) {
  cx_boot::Bootstrapper boot;
  boot.SetDescription("demo: a small service on the framework, for its start-up and shutdown tests.");
  boot.RegisterAppContext(argc, argv);
  // Set (even empty) to serve behind the access check.
  if (const char* token = std::getenv("CX_DEMO_ACCESS_TOKEN")) boot.SetAccessToken(token);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  boot.SetTls({.CertFile = env("CX_DEMO_TLS_CERT"), .KeyFile = env("CX_DEMO_TLS_KEY"),
               .ClientCaFile = env("CX_DEMO_TLS_CLIENT_CA")});
  boot.RegisterGRPCRegFunc([](cx_boot::GrpcRegistrar& r) { r.AddService(std::make_shared<DemoEcho>(r.Chain())); },
                           "RegisterDemoEcho");
  // A plain route on the REST port, as the worker's "/candelete" is.
  boot.RegisterHttpHandlerRegFunc(
      [](httplib::Server& s) {
        s.Get("/demo/plain", [](const httplib::Request&, httplib::Response& w) { w.set_content("plain", "text/plain"); });
      },
      "RegisterDemoPlain");
  boot.RegisterQuitter("demo quitter", [] {
    Say("demo quitter running");
    const char* release = std::getenv("CX_DEMO_RELEASE");
    for (int i = 0; release != nullptr && i < 3000 && access(release, F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  boot.RegisterQuitter("demo quitter", [] { Say("second registration of a name must not run"); });
  boot.RegisterQuitter("second quitter", [] { Say("second quitter running"); });
  auto quit = boot.Bootstrap();
  if (std::getenv("CX_DEMO_CRASH") != nullptr) {
    std::thread([] {
      (void)cx_common::RunWithRecover("demo crasher", [] { throw std::runtime_error("demo background crash"); });
    }).join();
  }
  Say("bootstrapped grpc=" + std::to_string(boot.BoundGRPCPort()));
  const char* drain = std::getenv("CX_DEMO_DRAIN_MS");
  quit(std::chrono::milliseconds(drain ? std::atoi(drain) : 100));
}
