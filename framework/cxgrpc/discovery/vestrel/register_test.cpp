/*
 * Tests the registration against a recording provider and a fake clock, so that seconds of
 * heartbeats pass without real waiting. The fixture builds a Register through NewRegister with
 * that provider; the provider logs each call in one event list, which lets tests compare the exact
 * order of registration, beats, deregistration and destruction. Tests with a running heartbeat
 * advance the clock only once the beat task sleeps on it, and then wait for it to sleep again
 * before reading results. The last tests cover client creation, the domain mapping and the setting
 * checks.
 */
#include "framework/cxgrpc/discovery/vestrel/register.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "vestrel/pkg/model/provider_requests.h"

namespace cxgrpc::discovery::vestrel {
namespace {

using namespace std::chrono_literals;
namespace model = ::vestrel::model;

// A distinctive value, so that a search of the error output finds it if it is ever written there.
constexpr const char* kToken = "planted-s3cret-token";

// Records what the registration sends; beats listed in `failBeats` (1-based) fail.
class RecordingProvider final : public Provider {
 public:
  explicit RecordingProvider(cx_common::ClockPtr clock) : clock_(std::move(clock)) {}

  cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> Register(
      model::InstanceRegisterRequest* request) override {
    std::lock_guard lock(mu_);
    // Logged before the refusal is decided, so a refused registration still shows in the events.
    events.push_back("register");
    registrations.push_back(*request);
    if (refuseRegistration) return cx_common::Fail(cx_common::ErrorKind::kPeerStatus, "400201 existed resource");
    return std::make_shared<model::InstanceRegisterResponse>();
  }
  cx_common::Status Heartbeat(model::InstanceHeartbeatRequest* request) override {
    std::lock_guard lock(mu_);
    events.push_back("beat");
    beats.push_back(*request);
    // Measured from the provider's construction, so with a fresh clock the first beat is expected
    // at 1500 ms.
    beatTimes.push_back(clock_->Now() - start);
    // The beat is already stored, so the size is its 1-based number: the second beat sees 2 and
    // fails if `failBeats` holds 2.
    if (failBeats.contains(static_cast<int>(beats.size()))) {
      return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "1007 network error");
    }
    return cx_common::Ok();
  }
  cx_common::Status Deregister(model::InstanceDeRegisterRequest* request) override {
    {
      // The inner scope releases the lock before the hook runs. The hook advances the clock, which
      // may wake a beat, and Heartbeat takes the same mutex; holding it here would deadlock when
      // the hook waits for that beat.
      std::lock_guard lock(mu_);
      events.push_back("deregister");
      deregistrations.push_back(*request);
    }
    if (duringDeregister) duringDeregister();
    return cx_common::Ok();
  }
  void Destroy() override {
    std::lock_guard lock(mu_);
    events.push_back("destroy");
    destroyed = true;
  }

  // Returns a copy made under the lock, since the heartbeat task may be appending meanwhile.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events;
  }

  size_t Beats() const {
    std::lock_guard lock(mu_);
    return beats.size();
  }

  cx_common::ClockPtr clock_;
  // Initialised from clock_, which therefore has to be declared above it.
  cx_common::TimePoint start = clock_->Now();
  mutable std::mutex mu_;
  bool refuseRegistration = false;
  std::set<int> failBeats;
  std::vector<model::InstanceRegisterRequest> registrations;
  std::vector<model::InstanceHeartbeatRequest> beats;
  std::vector<cx_common::Duration> beatTimes;
  std::vector<model::InstanceDeRegisterRequest> deregistrations;
  std::vector<std::string> events;
  std::function<void()> duringDeregister;  // runs inside Deregister, outside the lock
  std::atomic<bool> destroyed = false;
};

struct Fixture {
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>();
  // Built from `clock`, so the order of these two members matters.
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>(clock);
  RegisterPtr reg;

  Fixture() {
    // The lambda captures `this` but runs only inside NewRegister; afterwards the register and the
    // fixture share ownership of the provider.
    auto r = NewRegister("Production", "trulmet", kToken, "10.1.2.3", 9090,
                         [this]() -> cx_common::Result<ProviderPtr> { return provider; });
    EXPECT_TRUE(r.has_value());
    reg = *r;
  }
};

TEST(VestrelRegister, OneRegistrationWithATimeToLiveOfTwoAndNothingElse) {
  Fixture f;
  ASSERT_TRUE(f.reg->RegisterInstance().has_value());
  ASSERT_EQ(f.provider->registrations.size(), 1u);
  // A reference into the vector that the next RegisterInstance grows, so it is read only before
  // that call.
  const model::InstanceRegisterRequest& r = f.provider->registrations[0];
  EXPECT_EQ(r.Namespace, "Production");
  EXPECT_EQ(r.Service, "trulmet");
  EXPECT_EQ(r.ServiceToken, kToken);
  EXPECT_EQ(r.Host, "10.1.2.3");
  EXPECT_EQ(r.Port, 9090);
  EXPECT_EQ(r.TTL, 2);
  // Optional fields that the registration leaves unset.
  EXPECT_FALSE(r.Weight || r.Protocol || r.Version || r.Metadata || r.Priority);

  f.provider->refuseRegistration = true;
  auto refused = f.reg->RegisterInstance();
  ASSERT_FALSE(refused.has_value());
  // The text gains our prefix while the kind stays that of the client's error.
  EXPECT_EQ(refused.error().Text(), "fail to register instance, err 400201 existed resource");
  EXPECT_EQ(refused.error().Kind(), cx_common::ErrorKind::kPeerStatus);
}

TEST(VestrelRegister, BeatsEveryOneAndAHalfSecondsAFailureKeepsTheLoopAndTheTokenIsNeverWritten) {
  Fixture f;
  f.provider->failBeats = {2};
  std::ostringstream errs;
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  // HeartBeat blocks until its context ends, so it needs a thread of its own.
  std::thread beating([&] { f.reg->HeartBeat(ctx, f.clock, &errs); });
  for (int i = 1; i <= 4; ++i) {
    // Advancing before the task sleeps would move the time under a ticker that has not yet set its
    // wake-up.
    ASSERT_TRUE(f.clock->WaitForSleepers(1));
    // Each round advances 1499 ms and then 1 ms, which checks both sides of the 1500 ms boundary.
    f.clock->Advance(1499ms);
    ASSERT_TRUE(f.clock->WaitForSleepers(1));
    EXPECT_EQ(f.provider->Beats(), static_cast<size_t>(i - 1)) << "a beat before its 1.5 s";
    // Read before the last millisecond, so that one more entry means the beat has run and the task
    // sleeps again, not that an earlier sleep was counted.
    uint64_t entries = f.clock->SleepEntries();
    f.clock->Advance(1ms);
    ASSERT_TRUE(f.clock->WaitForSleepEntries(entries + 1));
    EXPECT_EQ(f.provider->Beats(), static_cast<size_t>(i));
  }
  // Must come before the join, since HeartBeat returns only when the context ends.
  cancel();
  beating.join();
  // The failed second beat at 3000 ms does not shift the later ones.
  std::vector<cx_common::Duration> want = {1500ms, 3000ms, 4500ms, 6000ms};
  EXPECT_EQ(f.provider->beatTimes, want);
  for (const auto& b : f.provider->beats) {
    EXPECT_EQ(b.Namespace, "Production");
    EXPECT_EQ(b.Service, "trulmet");
    EXPECT_EQ(b.Host, "10.1.2.3");
    EXPECT_EQ(b.Port, 9090);
    EXPECT_EQ(b.ServiceToken, kToken);
  }
  // One dated line for the one failed beat: "2026/12/16 23:59:01 fail to heartbeat, error is …".
  std::string text = errs.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(" fail to heartbeat, error is 1007 network error\n"), std::string::npos) << text;
  // The date layout takes 19 characters and a space follows. Only the separators are checked,
  // because the time is in the local zone.
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[7], '/');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST(VestrelRegister, AStoppedHeartbeatSendsNothingMore) {
  Fixture f;
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::thread beating([&] { f.reg->HeartBeat(ctx, f.clock); });
  // Makes sure the cancellation meets a task already waiting for its first beat, not one still
  // starting.
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  cancel();
  beating.join();
  // Time for six beats at 1.5 s, had the loop survived.
  f.clock->Advance(10s);
  ASSERT_TRUE(f.reg->DeRegister().has_value());
  EXPECT_EQ(f.provider->Beats(), 0u);
  ASSERT_EQ(f.provider->deregistrations.size(), 1u);
  EXPECT_EQ(f.provider->deregistrations[0].ServiceToken, kToken);
  EXPECT_EQ(f.provider->deregistrations[0].Port, 9090);
}

// A deregistration that takes 3 s on the clock: a heartbeat still running meanwhile beats after
// it. How many tasks slept on the clock when it began is kept.
void SlowDeregistration(Fixture& f, std::atomic<size_t>* sleepersAtDeregister) {
  // The hook holds the clock by shared pointer but the counter by raw pointer, so the counter has
  // to live until the deregistration is over.
  f.provider->duringDeregister = [clock = f.clock, sleepersAtDeregister] {
    const size_t sleepers = clock->Sleepers();
    sleepersAtDeregister->store(sleepers);
    const uint64_t entries = clock->SleepEntries();
    // Two heartbeat intervals, so a beat left running would fall due inside the deregistration.
    clock->Advance(3s);
    // With no sleepers there is no new entry to wait for, so the wait is skipped.
    if (sleepers > 0) (void)clock->WaitForSleepEntries(entries + 1);  // the beat ran and sleeps again
  };
}

TEST(VestrelRegistration, ARefusedRegistrationStartsNoHeartbeatAndStopStillDeregistersAndDestroys) {
  Fixture f;
  f.provider->refuseRegistration = true;
  // A starting value the hook would not store here, so reading 0 later also proves that the hook
  // ran.
  std::atomic<size_t> sleepers{99};
  SlowDeregistration(f, &sleepers);
  std::ostringstream errs;
  Registration r(f.reg, f.clock, &errs);
  auto st = r.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "fail to register instance, err 400201 existed resource");
  EXPECT_FALSE(r.Beating());
  EXPECT_EQ(f.clock->Sleepers(), 0u) << "a heartbeat is waiting for its first beat";
  // Gives a wrongly started heartbeat time to show up in the event list compared below.
  f.clock->Advance(10s);
  EXPECT_TRUE(r.Stop().has_value());
  EXPECT_EQ(sleepers.load(), 0u);
  const std::vector<std::string> want = {"register", "deregister", "destroy"};
  EXPECT_EQ(f.provider->Events(), want);
  EXPECT_EQ(errs.str(), "");
}

TEST(VestrelRegistration, TheHeartbeatEndsBeforeTheDeregistrationAndNoBeatFollowsIt) {
  Fixture f;
  std::atomic<size_t> sleepers{99};
  SlowDeregistration(f, &sleepers);
  Registration r(f.reg, f.clock);
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_TRUE(r.Beating());
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(f.clock->WaitForSleepers(1));
    // Taken before the advance, so the wait below ends only after this round's beat has run.
    const uint64_t entries = f.clock->SleepEntries();
    f.clock->Advance(1500ms);
    ASSERT_TRUE(f.clock->WaitForSleepEntries(entries + 1));
  }
  ASSERT_EQ(f.provider->Beats(), 2u);
  ASSERT_TRUE(r.Stop().has_value());
  EXPECT_EQ(sleepers.load(), 0u) << "the heartbeat still waited on the clock when the deregistration began";
  f.clock->Advance(10s);
  // The whole list is compared, so a beat during the deregistration or after the destruction would
  // fail the test.
  const std::vector<std::string> want = {"register", "beat", "beat", "deregister", "destroy"};
  EXPECT_EQ(f.provider->Events(), want);
  EXPECT_TRUE(f.provider->destroyed.load());
}

TEST(VestrelRegister, AClientThatCannotStartFailsTheRegistration) {
  auto r = NewRegister("Development", "kevrane", kToken, "h", 1, []() -> cx_common::Result<ProviderPtr> {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "1002 fail to verify input config");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "fail to create provider api by default config file, err 1002 fail to verify input config");
}

TEST(VestrelRegister, NamespaceFollowsTheDomainExactly) {
  struct Case {
    const char* domain;
    const char* want;
  } cases[] = {{nullptr, "Development"}, {"", "Development"},  {"dev", "Development"}, {"beta", "Pre-release"},
               {"prod", "Production"},   {"PROD", "Development"}, {"staging", "Development"}};
  // A null pointer cannot be streamed as text, hence the substitute label.
  for (const Case& c : cases) EXPECT_EQ(NamespaceForDomain(c.domain), c.want) << (c.domain ? c.domain : "<unset>");
}

TEST(VestrelRegister, ChecksComeInOrder) {
  struct Case {
    const char* service;
    const char* token;
    int port;
    const char* want;  // null: passes
  } cases[] = {
      {"", "", 0, "empty service name"},         {"svc", "", 0, "empty service token"},
      {"svc", "t", 0, "invalid service port:0"}, {"svc", "t", 65536, "invalid service port:65536"},
      {"svc", "t", 1, nullptr},                  {"svc", "t", 65535, nullptr},
  };
  for (const Case& c : cases) {
    auto st = CheckRegistration(c.service, c.token, c.port);
    if (!c.want) {
      EXPECT_TRUE(st.has_value()) << c.port;
    } else {
      // Ends the test here if the check passed, because error() may only be read from a failure.
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace cxgrpc::discovery::vestrel
