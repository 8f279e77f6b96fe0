/*
 * Checks the adjuster from two sides: as a plugin taken through registration, creation, Init,
 * Start and Destroy, and as a plain object whose two operations succeed without changing the
 * instance.
 */
#include <gtest/gtest.h>

#include <memory>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/weightadjuster/ratedelay/ratedelay.h"

namespace vestrel::plugin::weightadjuster::ratedelay {
namespace {

TEST(RateDelayAdjusterTest, RegisteredUnderWeightAdjusterWithoutSettingsAndInitialisedWithoutConfig) {
  config::PluginConfigRegistry kinds;
  Registry registry(&kinds);
  // This call supplies what InterfaceOf returns below; the next one adds the entry that PluginsOf
  // lists.
  weightadjuster::Register(registry);
  Register(registry);
  const auto* plugins = registry.PluginsOf(model::TypeWeightAdjuster);
  ASSERT_NE(plugins, nullptr);
  auto it = plugins->find("rateDelayAdjuster");
  ASSERT_NE(it, plugins->end());
  EXPECT_EQ(kinds.Find(model::TypeWeightAdjuster, "rateDelayAdjuster"), nullptr);
  std::shared_ptr<Plugin> plugin = it->second.make();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->Type(), 4103);
  EXPECT_TRUE(registry.InterfaceOf(model::TypeWeightAdjuster)->implements(*plugin));
  InitContext ctx;  // no configuration at all
  // The id given at registration travels through the context into the plugin, and ID() must hand
  // it back after Init.
  ctx.PluginIndex = it->second.pluginId;
  ctx.SDKContextID = "ctx-9";
  ASSERT_TRUE(plugin->Init(ctx));
  EXPECT_EQ(plugin->ID(), it->second.pluginId);
  EXPECT_EQ(plugin->GetSDKContextID(), "ctx-9");
  EXPECT_EQ(plugin->Name(), "rateDelayAdjuster");
  EXPECT_TRUE(plugin->IsEnable(*config::NewDefaultConfiguration({})));
  EXPECT_TRUE(plugin->Start());
  EXPECT_TRUE(plugin->Destroy());
}

TEST(RateDelayAdjusterTest, AdjustsNoWeight) {
  Adjuster adjuster;
  auto node = model::testsupport::MakeInstance("a", 40);
  // A dynamic weight that differs from the static 40 lets the last two checks notice a reset as
  // well as one weight copied over the other.
  node->dynamicWeight = 7;
  auto list = model::testsupport::MakeList({node});
  model::EmptyInstanceGauge gauge;
  auto realTime = adjuster.RealTimeAdjustDynamicWeight(gauge);
  ASSERT_TRUE(realTime);
  EXPECT_FALSE(*realTime);
  auto timed = adjuster.TimingAdjustDynamicWeight(*list);
  ASSERT_TRUE(timed);
  EXPECT_TRUE(timed->empty());
  EXPECT_EQ(node->weight, 40);
  EXPECT_EQ(node->dynamicWeight, 7);
}

}  // namespace
}  // namespace vestrel::plugin::weightadjuster::ratedelay
