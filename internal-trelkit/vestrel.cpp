/*
 * Keeps one registry service for the process and does instance lookups and call reports through
 * it. GetVestrelService creates the service on demand from the installed factory's consumer;
 * vestrelService then forwards each call to vestrelServiceImpl, which talks to the consumer and
 * logs the outcome. Three mutexes guard the service slot with its counter, the factory, and the
 * log sink. ServiceMu is the outer one: the other two may be taken while it is held, not the
 * reverse.
 */
#include "internal-trelkit/vestrel.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/date.h"

namespace internal_trelkit {
namespace {

std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}
// As a function-local static it is built on first use, so a factory can be installed even from
// another file's static initialiser.
ConsumerAPIFactory& Factory() {
  static ConsumerAPIFactory f = []() -> cx_common::Result<ConsumerAPIPtr> {
    return cx_common::Fail("no registry client is available in this build");
  };
  return f;
}

std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
RegistryLogSink& Sink() {
  static RegistryLogSink s = [](const std::string& line) {
    const std::string now =
        cx_common::FormatLayout(cx_common::SystemClock()->WallNow(), "%Y/%m/%d %H:%M:%S", cx_common::Zone::kLocal);
    // No newline is added here: callers of Log end their lines with one.
    std::fprintf(stderr, "%s %s", now.c_str(), line.c_str());
  };
  return s;
}

void Log(const std::string& line) {
  // The sink is copied under the lock and called after it is released, so a slow sink does not
  // block SetRegistryLogSink, and a sink that calls that function does not deadlock on this
  // non-recursive mutex. An empty sink turns the log off.
  RegistryLogSink sink;
  {
    std::lock_guard lock(SinkMu());
    sink = Sink();
  }
  if (sink) sink(line);
}

class vestrelServiceImpl {
 public:
  explicit vestrelServiceImpl(ConsumerAPIPtr consumer) : consumer_(std::move(consumer)) {}

  cx_common::Result<Instance> GetOneInstance(const std::string& ns, const std::string& service) {
    GetOneInstanceRequest req;
    req.FlowID = 1;
    req.Namespace = ns;
    req.Service = service;
    req.LbPolicy = "weightedRandom";
    const cx_common::ClockPtr clock = cx_common::SystemClock();
    // Now() is read right around the registry call, so the logged time leaves out building the
    // request and logging.
    const auto start = clock->Now();
    auto resp = consumer_->GetOneInstance(req);
    const auto took = clock->Now() - start;
    if (!resp) {
      Log(fmt::format("fail to sync GetOneInstance, err is {}\n", resp.error().Message()));
      return cx_common::Fail("fail to sync GetOneInstance, err is " + resp.error().Message());
    }
    Log(fmt::format("success to sync GetOneInstance, count is {}, consume is {}\n", resp->Instances.size(),
                    FormatDuration(took)));
    // An answer without instances is turned into an error, since front() on an empty list is
    // undefined. The log then shows the success line with count 0 followed by the failure line.
    if (resp->Instances.empty()) {
      const std::string msg = "fail to sync GetOneInstance, no instance of " + ns + "/" + service;
      Log(msg + "\n");
      return cx_common::Fail(msg);
    }
    const Instance& first = resp->Instances.front();
    Log(fmt::format("sync instance is id={}, address={}:{}\n", first.Id, first.Host, first.Port));
    // `first` points into `resp`, which ends with this function, so the caller gets its own copy.
    return first;
  }

  cx_common::Status UpdateServiceCallResult(const Instance& instance, std::chrono::nanoseconds delay) {
    ServiceCallResult r;
    r.CalledInstance = instance;
    // Status and code are fixed because this path reports successful calls only; the delay is the
    // part that varies.
    r.RetStatus = kRetSuccess;
    r.RetCode = 0;
    r.Delay = delay;
    if (auto st = consumer_->UpdateServiceCallResult(r); !st) {
      Log(fmt::format("fail to UpdateServiceCallResult, err is {}\n", st.error().Message()));
      return cx_common::Fail("fail to UpdateServiceCallResult, err is " + st.error().Message());
    }
    return cx_common::Ok();
  }

  void Destroy() { consumer_->Destroy(); }

 private:
  ConsumerAPIPtr consumer_;
};

class vestrelService final : public VestrelService {
 public:
  explicit vestrelService(ConsumerAPIPtr consumer) : impl_(std::move(consumer)) {}
  void Destroy() override { impl_.Destroy(); }
  cx_common::Result<Instance> GetOneInstance(const std::string& ns, const std::string& service) override {
    return impl_.GetOneInstance(ns, service);
  }
  cx_common::Status UpdateServiceCallResult(const Instance& instance, std::chrono::nanoseconds delay) override {
    return impl_.UpdateServiceCallResult(instance, delay);
  }

 private:
  vestrelServiceImpl impl_;
};

// Held for the whole creation, so that concurrent first callers wait for one creation; lookups
// after it take the lock only to read the pointer, never across registry calls.
std::mutex& ServiceMu() {
  static std::mutex mu;
  return mu;
}
std::unique_ptr<vestrelService>& ServiceSlot() {
  static std::unique_ptr<vestrelService> s;
  return s;
}
// Read and written only with ServiceMu held, like the slot.
int& Creations() {
  static int n = 0;
  return n;
}

}  // namespace

ConsumerAPIFactory SetNewConsumerAPIByConfig(ConsumerAPIFactory factory) {
  std::lock_guard lock(FactoryMu());
  return std::exchange(Factory(), std::move(factory));
}

RegistryLogSink SetRegistryLogSink(RegistryLogSink sink) {
  std::lock_guard lock(SinkMu());
  return std::exchange(Sink(), std::move(sink));
}

cx_common::Result<VestrelService*> GetVestrelService() {
  std::lock_guard lock(ServiceMu());
  // The slot keeps ownership, and the returned pointer stays valid until ResetVestrelService.
  // After CloseVestrelService the slot is still filled, so callers get the closed service and no
  // new client is made.
  if (ServiceSlot()) return ServiceSlot().get();
  // Copying the factory lets it run without FactoryMu, so a replacement installed meanwhile
  // neither waits nor changes this creation.
  ConsumerAPIFactory factory;
  {
    std::lock_guard flock(FactoryMu());
    factory = Factory();
  }
  // This starting error is what remains if an empty factory was installed.
  cx_common::Result<ConsumerAPIPtr> consumer = cx_common::Fail("no registry client factory");
  try {
    if (factory) consumer = factory();
  } catch (const std::exception& e) {
    consumer = cx_common::Fail(e.what());
  }
  // A factory can also succeed with a null pointer; that counts as a failure with its own text.
  // The slot stays empty, so the next call tries again. Log runs with ServiceMu held here, so a
  // sink must not call back into the functions that take it.
  if (!consumer || !*consumer) {
    const std::string why = consumer ? "no consumer API" : consumer.error().Message();
    const std::string msg = "fail to create ConsumerAPI by default configuration, err is " + why;
    Log(msg + "\n");
    return cx_common::Fail(msg);
  }
  ServiceSlot() = std::make_unique<vestrelService>(std::move(*consumer));
  ++Creations();
  return ServiceSlot().get();
}

int VestrelServiceCreations() {
  std::lock_guard lock(ServiceMu());
  return Creations();
}

void CloseVestrelService() {
  std::lock_guard lock(ServiceMu());
  // Lookups do not hold ServiceMu, so Destroy can overlap a running one; new GetVestrelService
  // calls wait until it returns.
  if (ServiceSlot()) ServiceSlot()->Destroy();
}

void ResetVestrelService() {
  std::lock_guard lock(ServiceMu());
  if (ServiceSlot()) ServiceSlot()->Destroy();
  ServiceSlot().reset();
  // The installed factory and log sink are kept; only the service and its count start over.
  Creations() = 0;
}

// The unit is the largest one that gives at least 1, down to plain nanoseconds: 1500 ns fails the
// first test, passes the second and prints "1.5µs". {:g} keeps six significant digits, so 1234567
// ns prints "1.23457ms", and 999999999 ns, still under a second, rounds to "1000ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (d < std::chrono::microseconds(1)) return fmt::format("{}ns", d.count());
  if (d < std::chrono::milliseconds(1)) return fmt::format("{:g}µs", ns / 1e3);
  if (d < std::chrono::seconds(1)) return fmt::format("{:g}ms", ns / 1e6);
  return fmt::format("{:g}s", ns / 1e9);
}

}  // namespace internal_trelkit
