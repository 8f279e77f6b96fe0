/*
 * Drives the plugin registry and the plugin manager with fake plugins whose behaviour is scripted
 * by name. A test registers fakes through the fixture, marks in the shared script which ones are
 * disabled or fail, and then takes the manager through init, start and destroy. The fakes log what
 * reaches them in that script, so a test can compare the log with the returned codes and texts.
 * Script entries must be set before the step that reads them, and plugins are added before Init.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/manager.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin {
namespace {

using model::ErrCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// What the fake plugins of a test do, and what happened to them, by plugin name.
struct Script {
  // The fakes look their name up here at the moment of the call, so a test may fill these sets
  // after registering the plugins.
  std::set<std::string> disabled, failInit, failStart, failDestroy;
  std::vector<std::string> events;  // "<what>:<name>" in the order they happened
  // The PluginIndex each plugin saw in its Init context, kept apart from the registry's answer so
  // that the two can be compared.
  std::map<std::string, int32_t> initIndex;
};

// A second type interface, so that a plugin of the wrong kind can be offered.
class Pinger : public virtual Plugin {
 public:
  // Not part of Plugin, so calling it through a looked-up pointer needs a cast to Pinger, and its
  // answer shows which plugin was reached.
  virtual std::string Ping() const = 0;
};
// Unrelated to Pinger, so a dynamic cast from an Other to Pinger yields null.
class Other : public virtual Plugin {};

// Overrides what the tests script or log and leaves ID and GetSDKContextID to PluginBase, which is
// why a successful Init has to end in PluginBase::Init.
class FakePlugin : public Pinger, public PluginBase {
 public:
  FakePlugin(PluginType type, std::string name, Script* script) : type_(type), name_(std::move(name)), script_(script) {}
  std::string Ping() const override { return "pong " + name_; }
  std::string Name() const override { return name_; }
  PluginType Type() const override { return type_; }
  bool IsEnable(const config::ConfigurationImpl&) const override {
    // Logged before the answer is worked out, so a disabled plugin leaves a trace of having been
    // asked too.
    script_->events.push_back("enable:" + name_);
    return !script_->disabled.contains(name_);
  }
  cx_common::Status Init(const InitContext& ctx) override {
    // The event comes before the failure check, so a plugin whose Init fails is still in the log;
    // a failed Init then returns without reaching PluginBase::Init.
    script_->events.push_back("init:" + name_);
    script_->initIndex[name_] = ctx.PluginIndex;
    if (script_->failInit.contains(name_)) return cx_common::Fail(cx_common::ErrorKind::kInternal, "init broke");
    return PluginBase::Init(ctx);
  }
  cx_common::Status Start() override {
    script_->events.push_back("start:" + name_);
    if (script_->failStart.contains(name_)) return cx_common::Fail(cx_common::ErrorKind::kInternal, "start broke");
    return cx_common::Ok();
  }
  cx_common::Status Destroy() override {
    script_->events.push_back("destroy:" + name_);
    if (script_->failDestroy.contains(name_)) return cx_common::Fail(cx_common::ErrorKind::kInternal, "destroy broke");
    return cx_common::Ok();
  }

 private:
  PluginType type_;
  std::string name_;
  // Not owned. It points at the fixture's script, which must outlive every call made on the
  // plugin.
  Script* script_;
};

// Claims the load balancer type without implementing Pinger, the interface the fixture demands for
// that type. The death test offers it to the registry to trigger the refusal.
class OtherPlugin : public Other, public PluginBase {
 public:
  std::string Name() const override { return "stranger"; }
  PluginType Type() const override { return model::TypeLoadBalancer; }
};

// Forwards every operation, as the type proxies do; IsEnable says so when asked.
class FakeProxy : public Pinger, public PluginProxy {
 public:
  void SetRealPlugin(std::shared_ptr<Plugin> plugin, model::Engine*) override {
    // A plugin that is no Pinger would leave real_ null and the forwarding calls would dereference
    // it; the fixture's types both require Pinger, so the cast succeeds here.
    real_ = std::dynamic_pointer_cast<Pinger>(plugin);
  }
  std::string Ping() const override { return real_->Ping(); }
  cx_common::Status Destroy() override { return real_->Destroy(); }
  std::string GetSDKContextID() const override { return real_->GetSDKContextID(); }
  int32_t ID() const override { return real_->ID(); }
  cx_common::Status Init(const InitContext& ctx) override { return real_->Init(ctx); }
  bool IsEnable(const config::ConfigurationImpl&) const override {
    // ADD_FAILURE marks the test as failed but lets it run on, so a value still has to be
    // returned.
    ADD_FAILURE() << "the manager asks the plugin, not its proxy";
    return false;
  }
  std::string Name() const override { return real_->Name(); }
  cx_common::Status Start() override { return real_->Start(); }
  PluginType Type() const override { return real_->Type(); }

 private:
  std::shared_ptr<Pinger> real_;
};

ErrCode CodeOf(const cx_common::Error& e) { return model::GetErrorCodeFromError(&e); }
// An error that is not a client error gives a marker text instead of a null dereference, so a
// wrong kind of error shows up as a readable mismatch.
std::string DetailOf(const cx_common::Error& e) {
  const auto* sdk = model::AsSDKError(e);
  return sdk ? sdk->ErrorDetail() : "<not a client error>";
}

constexpr PluginType kRouter = model::TypeServiceRouter;
constexpr PluginType kBalancer = model::TypeLoadBalancer;

// Holds one registry and one manager built on it, with two types that share an interface and a
// proxy class. The circuit breaker type is deliberately not registered, which gives the tests a
// type that neither the registry nor the manager knows.
class PluginManagerTest : public ::testing::Test {
 protected:
  PluginManagerTest() {
    registry_.RegisterPluginInterface<Pinger>(kRouter, "Pinger");
    registry_.RegisterPluginInterface<Pinger>(kBalancer, "Pinger");
    registry_.RegisterPluginProxy<FakeProxy>(kRouter);
    registry_.RegisterPluginProxy<FakeProxy>(kBalancer);
  }

  void Add(PluginType type, const std::string& name) {
    // The factory copies type and name, so it does not depend on the arguments of Add staying
    // alive. The null second argument means the plugin brings no settings kind.
    registry_.RegisterConfigurablePlugin([this, type, name] { return std::make_shared<FakePlugin>(type, name, &script_); },
                                         nullptr);
  }

  // Fills the context and starts the manager. PluginIndex is not set here, because it differs per
  // plugin and the manager supplies it: a plugin registered third sees 3.
  cx_common::Status Init(const std::vector<PluginType>& types, const Manager::Delegate& delegate = nullptr) {
    ctx_.Config = config_.get();
    ctx_.Plugins = &manager_;
    ctx_.SDKContextID = "ctx-1";
    return manager_.InitPlugins(ctx_, types, nullptr, delegate);
  }

  std::vector<std::string> Events(std::string_view what) const {
    std::vector<std::string> out;
    for (const auto& e : script_.events) {
      // The colon is part of the match, so one event word cannot match a longer one that starts
      // alike. For "init" the entry "init:r1" is cut after 4 + 1 characters and gives "r1".
      if (e.starts_with(std::string(what) + ":")) out.push_back(e.substr(what.size() + 1));
    }
    return out;
  }

  // Declaration order matters from here on: the registry takes the address of kinds_, and the
  // manager is built from the registry, so each must be constructed before its user.
  config::PluginConfigRegistry kinds_;
  Registry registry_{&kinds_};
  Script script_;
  std::unique_ptr<config::ConfigurationImpl> config_ = config::NewDefaultConfiguration({});
  PluginManager manager_{registry_};
  InitContext ctx_;
};

TEST_F(PluginManagerTest, IdsFollowTheOrderOfRegistrationFromOne) {
  Add(kRouter, "r1");
  Add(kBalancer, "b1");
  Add(kRouter, "r2");
  EXPECT_EQ(*registry_.GetPluginId(kRouter, "r1"), 1);
  // One counter serves both types: b1 takes 2 between the two routers, so r2 gets 3 and not 2.
  EXPECT_EQ(*registry_.GetPluginId(kBalancer, "b1"), 2);
  EXPECT_EQ(*registry_.GetPluginId(kRouter, "r2"), 3);
  // A later registration of a name replaces the earlier one and takes a new id.
  Add(kRouter, "r1");
  EXPECT_EQ(*registry_.GetPluginId(kRouter, "r1"), 4);
}

// An unknown type and an unknown name are told apart by code: the first is a plugin error, the
// second an invalid configuration.
TEST_F(PluginManagerTest, RegistryLookupErrors) {
  Add(kRouter, "r1");
  auto noType = registry_.GetPluginId(model::TypeCircuitBreaker, "r1");
  ASSERT_FALSE(noType);
  EXPECT_EQ(CodeOf(noType.error()), model::ErrCodePluginError);
  EXPECT_EQ(DetailOf(noType.error()), "GetPlugin: invalid plugin type circuitBreaker");
  auto noName = registry_.GetPluginId(kRouter, "nope");
  ASSERT_FALSE(noName);
  EXPECT_EQ(CodeOf(noName.error()), model::ErrCodeAPIInvalidConfig);
  EXPECT_EQ(DetailOf(noName.error()), "GetPlugin: plugin name nope not registered");
}

// The smallest settings record that can be registered. Its KindName is the text the test expects
// back as the kind's name.
struct FakeSettings : config::PluginConfig {
  void SetDefault() override {}
  cx_common::Status Verify() override { return cx_common::Ok(); }
  std::string_view KindName() const override { return "FakeSettings"; }
  config::YamlNode ToYaml() const override { return {}; }
  void FromYaml(const config::YamlReader&) override {}
};

TEST_F(PluginManagerTest, RegistersTheSettingsKindWithThePlugin) {
  // The second factory is what makes the registry enter a settings kind under the plugin's type
  // and name.
  registry_.RegisterConfigurablePlugin([this] { return std::make_shared<FakePlugin>(kRouter, "r1", &script_); },
                                       [] { return std::make_shared<FakeSettings>(); });
  const auto* kind = kinds_.Find(kRouter, "r1");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->name, "FakeSettings");
  EXPECT_EQ(kinds_.Find(kRouter, "r2"), nullptr);
}

TEST_F(PluginManagerTest, InitMakesProxiesOfEnabledPluginsAndIndexesThemById) {
  Add(kRouter, "r1");
  Add(kRouter, "r2");
  Add(kBalancer, "b1");
  // r2 is registered second, so disabling it leaves a gap at id 2. Ids come from registration, not
  // from being enabled, and b1 keeps 3.
  script_.disabled = {"r2"};
  ASSERT_TRUE(Init({kRouter, kBalancer}));
  EXPECT_THAT(manager_.GetPluginsByType(kRouter), ElementsAre("r1"));
  auto r1 = manager_.GetPlugin(kRouter, "r1");
  ASSERT_TRUE(r1);
  // The proxy is handed out, and answers for the plugin.
  ASSERT_NE(dynamic_cast<FakeProxy*>(*r1), nullptr);
  EXPECT_EQ(dynamic_cast<Pinger*>(*r1)->Ping(), "pong r1");
  // The proxy has no id or context of its own; both values come from the PluginBase part of the
  // real plugin, which took them from the context in Init.
  EXPECT_EQ((*r1)->ID(), 1);
  EXPECT_EQ((*r1)->GetSDKContextID(), "ctx-1");
  EXPECT_EQ(script_.initIndex["b1"], 3);
  auto byId = manager_.GetPluginById(3);
  ASSERT_TRUE(byId);
  EXPECT_EQ((*byId)->Name(), "b1");
  auto disabledId = manager_.GetPluginById(2);
  ASSERT_FALSE(disabledId);
  EXPECT_EQ(CodeOf(disabledId.error()), model::ErrCodePluginError);
  EXPECT_EQ(DetailOf(disabledId.error()), "GetPluginById: not registered plugin id 2");
  // r2 is absent because a disabled plugin is never initialised. The order between the types is
  // left open.
  EXPECT_THAT(Events("init"), UnorderedElementsAre("r1", "b1"));
}

TEST_F(PluginManagerTest, LookupErrorsOfTheManager) {
  Add(kRouter, "r1");
  Add(kBalancer, "b1");
  script_.disabled = {"b1"};
  ASSERT_TRUE(Init({kRouter, kBalancer}));
  struct Case {
    PluginType type;
    std::string name;
    ErrCode code;
    std::string detail;
  };
  // Each row is a lookup that must fail after a successful Init, with the code and the exact text
  // expected.
  const std::vector<Case> cases = {
      {model::TypeCircuitBreaker, "r1", model::ErrCodePluginError, "GetPlugin: invalid plugin type circuitBreaker"},
      {kRouter, "nope", model::ErrCodeAPIInvalidConfig, "GetPlugin: plugin name nope not registered"},
      // Registered but disabled: its type's table is there and empty.
      {kBalancer, "b1", model::ErrCodeAPIInvalidConfig, "GetPlugin: plugin name b1 not registered"},
  };
  for (const Case& c : cases) {
    auto got = manager_.GetPlugin(c.type, c.name);
    ASSERT_FALSE(got) << c.detail;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.detail;
    EXPECT_EQ(DetailOf(got.error()), c.detail);
    // A failed lookup starts the error itself, so there is no underlying cause to report.
    EXPECT_EQ(model::AsSDKError(got.error())->Cause(), nullptr);
  }
  // Listing by type is more lenient than looking up by name: a type whose plugins are all disabled
  // and a type that is not registered both give an empty list.
  EXPECT_TRUE(manager_.GetPluginsByType(kBalancer).empty());
  EXPECT_TRUE(manager_.GetPluginsByType(model::TypeCircuitBreaker).empty());
}

TEST_F(PluginManagerTest, AFailingInitDestroysEveryEnabledPluginAndStaysUninitialised) {
  Add(kRouter, "r1");
  Add(kRouter, "r2");
  Add(kBalancer, "b1");
  Add(kBalancer, "b2");
  script_.failInit = {"r2"};
  script_.disabled = {"b2"};
  // The failure is also printed to standard output. The captured text is fetched before the first
  // ASSERT, since a failed ASSERT would leave the test with the capture still running.
  testing::internal::CaptureStdout();
  auto s = Init({kRouter, kBalancer});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), model::ErrCodePluginError);
  EXPECT_EQ(DetailOf(s.error()), "InitPlugins: fail to init plugin name serviceRouter:r2");
  // The plugin's own message is kept as the cause, while the outer text names the type and plugin
  // that failed.
  ASSERT_NE(model::AsSDKError(s.error())->Cause(), nullptr);
  EXPECT_EQ(model::AsSDKError(s.error())->Cause()->Message(), "init broke");
  EXPECT_THAT(out, HasSubstr("InitPlugins: fail to init plugin name serviceRouter:r2, err: init broke\n"));
  // b1 never got to Init and is destroyed too; b2 was never enabled.
  EXPECT_THAT(Events("destroy"), UnorderedElementsAre("r1", "r2", "b1"));
  // The exact list shows that initialisation stops at the first failure: r1 succeeds, r2 fails,
  // and b1 of the next type is not tried.
  EXPECT_THAT(Events("init"), ElementsAre("r1", "r2"));
  // After a failed Init the manager refuses to start with the same code as when Init was never
  // called.
  auto start = manager_.StartPlugins();
  ASSERT_FALSE(start);
  EXPECT_EQ(CodeOf(start.error()), model::ErrCodeInvalidStateError);
}

TEST_F(PluginManagerTest, AFailingDelegateDestroysThePlugins) {
  Add(kRouter, "r1");
  // The delegate's error becomes the cause, and the outer text names the delegate instead of a
  // plugin. r1 has to be destroyed although nothing was wrong with it.
  auto s = Init({kRouter}, [] { return cx_common::Fail(cx_common::ErrorKind::kInternal, "no engine"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), model::ErrCodePluginError);
  EXPECT_EQ(DetailOf(s.error()), "InitPlugins: fail to init delegate");
  EXPECT_EQ(model::AsSDKError(s.error())->Cause()->Message(), "no engine");
  EXPECT_THAT(Events("destroy"), ElementsAre("r1"));
}

TEST_F(PluginManagerTest, ATypeWithoutPluginsFailsInit) {
  Add(kRouter, "r1");
  // The router type is valid and comes first, so the unregistered second type must fail the whole
  // call and still have r1 destroyed.
  auto s = Init({kRouter, model::TypeCircuitBreaker});
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), model::ErrCodePluginError);
  EXPECT_EQ(DetailOf(s.error()), "InitPlugins: invalid plugin type circuitBreaker");
  EXPECT_THAT(Events("destroy"), ElementsAre("r1"));
}

// Covers both wrong orders of calls. They share one code and differ in their text.
TEST_F(PluginManagerTest, InitTwiceAndStartBeforeInitAreRefused) {
  Add(kRouter, "r1");
  auto early = manager_.StartPlugins();
  ASSERT_FALSE(early);
  EXPECT_EQ(CodeOf(early.error()), model::ErrCodeInvalidStateError);
  EXPECT_EQ(DetailOf(early.error()), "manager has not been initialized");
  ASSERT_TRUE(Init({kRouter}));
  auto again = Init({kRouter});
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), model::ErrCodeInvalidStateError);
  EXPECT_EQ(DetailOf(again.error()), "manager has been initialized");
  // A single event proves that the refused second call did not initialise r1 again.
  EXPECT_THAT(Events("init"), ElementsAre("r1"));
}

TEST_F(PluginManagerTest, AStartFailureDestroysThoseStartedAndReturnsThePluginsError) {
  Add(kRouter, "r1");
  Add(kRouter, "r2");
  Add(kRouter, "r3");
  script_.failStart = {"r2"};
  ASSERT_TRUE(Init({kRouter}));
  auto s = manager_.StartPlugins();
  ASSERT_FALSE(s);
  // A start failure comes back as the plugin gave it, unlike an Init failure, which is wrapped
  // with the plugin's name.
  EXPECT_EQ(s.error().Message(), "start broke");
  std::vector<std::string> started = Events("start");
  std::vector<std::string> destroyed = Events("destroy");
  // The order in which plugins start is not promised, so both lists are sorted and compared as
  // sets. If r1 and r2 were started, exactly those two must be destroyed and r3 appears in neither
  // list.
  std::sort(started.begin(), started.end());
  std::sort(destroyed.begin(), destroyed.end());
  // Every plugin started, the failing one included, is destroyed; the rest are left alone.
  EXPECT_EQ(destroyed, started);
  // Without this check two empty lists would satisfy the comparison above.
  EXPECT_TRUE(std::find(started.begin(), started.end(), "r2") != started.end());
}

TEST_F(PluginManagerTest, DestroyGathersEveryFailure) {
  Add(kRouter, "r1");
  Add(kRouter, "r2");
  Add(kBalancer, "b1");
  // One failure in each type, with r2 succeeding, so the test notices if destruction stops at the
  // first error or at the end of a type.
  script_.failDestroy = {"r1", "b1"};
  ASSERT_TRUE(Init({kRouter, kBalancer}));
  ASSERT_TRUE(manager_.StartPlugins());
  auto s = manager_.DestroyPlugins();
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), model::ErrCodePluginError);
  EXPECT_EQ(DetailOf(s.error()), "DestroyPlugins: plugins destroy errors");
  // The failures sit two levels down: the outer client error has one cause, and that cause is a
  // collection holding one error per failed plugin.
  const cx_common::Error* cause = model::AsSDKError(s.error())->Cause();
  ASSERT_NE(cause, nullptr);
  const auto* gathered = model::CollectedError::Of(*cause);
  ASSERT_NE(gathered, nullptr);
  std::vector<std::string> texts;
  for (const auto& e : gathered->Errors()) texts.push_back(e.Message());
  EXPECT_THAT(texts, UnorderedElementsAre("DestroyPlugins: plugin serviceRouter:r1 error, destroy broke",
                                          "DestroyPlugins: plugin loadBalancer:b1 error, destroy broke"));
  EXPECT_THAT(Events("destroy"), UnorderedElementsAre("r1", "r2", "b1"));
}

TEST_F(PluginManagerTest, SubscribersRunInTheOrderTheySubscribed) {
  Add(kRouter, "r1");
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    // Subscribing has to happen before Init, and reading the subscribers after it; the death test
    // below covers the opposite orders. The index is captured by value so that each handler keeps
    // its own number after the loop moves on.
    manager_.RegisterEventSubscriber(model::OnServiceAdded, {[&order, i](const model::PluginEvent&) {
                                       order.push_back(i);
                                       return cx_common::Ok();
                                     }});
  }
  ASSERT_TRUE(Init({kRouter}));
  // An event type nobody subscribed to gives an empty list and is not an error.
  EXPECT_TRUE(manager_.GetEventSubscribers(model::OnServiceDeleted).empty());
  for (const auto& h : manager_.GetEventSubscribers(model::OnServiceAdded)) {
    ASSERT_TRUE(h.Callback(model::PluginEvent{model::OnServiceAdded, {}}));
  }
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
}

// PluginBase can stand alone: Init takes the index and context id from the context, and Start,
// Destroy and IsEnable all answer positively. Derived plugins can therefore override just the
// operations they care about.
TEST(PluginBaseTest, AnswersTheBaseType) {
  PluginBase base;
  EXPECT_EQ(base.Type(), 4096u);
  EXPECT_EQ(base.Name(), "TypePluginBase");
  InitContext ctx;
  ctx.PluginIndex = 7;
  ctx.SDKContextID = "abc";
  ASSERT_TRUE(base.Init(ctx));
  EXPECT_EQ(base.ID(), 7);
  EXPECT_EQ(base.GetSDKContextID(), "abc");
  EXPECT_TRUE(base.Start());
  EXPECT_TRUE(base.Destroy());
  auto cfg = config::NewDefaultConfiguration({});
  EXPECT_TRUE(base.IsEnable(*cfg));
}

using PluginManagerDeathTest = PluginManagerTest;

// EXPECT_DEATH runs its statement in a child process, so the registry and manager of this process
// are unchanged by the misuse. That is why the test can go on to add r1 and initialise normally
// afterwards.
TEST_F(PluginManagerDeathTest, MisuseStopsTheProcess) {
  EXPECT_DEATH(registry_.RegisterPluginInterface<Pinger>(kRouter, "Pinger"),
               "duplicate register for plugin type serviceRouter");
  EXPECT_DEATH(registry_.RegisterPluginProxy<FakeProxy>(kBalancer),
               "duplicate register for plugin proxy type loadBalancer");
  // The registration call itself builds a plugin to learn its name and check its interface, so the
  // mistake surfaces here and not at Init. The parentheses are escaped because the expected text
  // is a regular expression.
  EXPECT_DEATH(registry_.RegisterConfigurablePlugin([] { return std::make_shared<OtherPlugin>(); }, nullptr),
               "Vestrel-1003\\(ErrCodePluginError\\): plugin stranger for type loadBalancer must implement Pinger "
               "interface");
  // Has to come before the Init below, since reading subscribers is refused only while the manager
  // is uninitialised.
  EXPECT_DEATH((void)manager_.GetEventSubscribers(model::OnServiceAdded), "manager has not initialized");
  Add(kRouter, "r1");
  ASSERT_TRUE(Init({kRouter}));
  EXPECT_DEATH(manager_.RegisterEventSubscriber(model::OnServiceAdded, {}), "manager has initialized");
}

}  // namespace
}  // namespace vestrel::plugin
