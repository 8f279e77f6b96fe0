#include "cmd/common/startup.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>

namespace cmd::common {

void FatalExit(const cx_logger::Logger& log, const std::string& message) {
  log.WithOptions({cx_logger::OnFatal([] {})}).Fatal(message);
  (void)log.Sync();  // the process ends either way; a failed flush has nowhere to be told
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string HeapReport() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return "";
  (void)malloc_info(0, f);  // an empty report says enough when the allocator has none
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace

void startPprof(const PProfConfig& conf, const cx_logger::Logger& log, const cx_common::ContextPtr& stop) {
  if (!conf.IsOpen) {
    log.Info("startPprof conf ", {cx_logger::String("port", conf.Port), cx_logger::Bool("isOpen", conf.IsOpen)});
    return;
  }
  httplib::Server server;
  // The process's own runtime figures: the allocator's heap, the process status and its threads.
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("heap\nstatus\nthreads\ncmdline\n", "text/plain");
  });
  server.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(HeapReport(), "text/xml");
  });
  server.Get("/debug/pprof/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Slurp("/proc/self/status"), "text/plain");
  });
  server.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Slurp("/proc/self/stat"), "text/plain");
  });
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Slurp("/proc/self/cmdline"), "text/plain");
  });
  // Loopback only: the endpoints tell about the process's memory and are not for the network.
  std::string where = "127.0.0.1:" + conf.Port;
  int port = 0;
  try {
    port = std::stoi(conf.Port);
  } catch (const std::exception&) {
    FatalExit(log, "start pprof fail, err:listen tcp: address " + where + ": invalid port");
  }
  errno = 0;
  if (!server.bind_to_port("127.0.0.1", port)) {
    int err = errno;
    FatalExit(log, "start pprof fail, err:listen tcp " + where + ": bind: " + (err ? std::strerror(err) : "failed"));
  }
  // A stop that comes before the server listens finds nothing to stop (the server only stops
  // once it runs): it is asked again until the server has returned.
  std::atomic<bool> returned{false};
  std::jthread stopper;
  if (stop) {
    stopper = std::jthread([&] {
      stop->Wait();
      while (!returned.load()) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  server.listen_after_bind();
  returned.store(true);
  if (stop && stop->Done()) return;
  FatalExit(log, "start pprof fail, err:http: Server closed");
}

std::jthread PprofTask(const PProfConfig& conf, const cx_logger::Logger& log) {
  return std::jthread([conf, log](std::stop_token st) {
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    std::stop_callback onStop(st, cancel);
    startPprof(conf, log, ctx);
  });
}

}  // namespace cmd::common
