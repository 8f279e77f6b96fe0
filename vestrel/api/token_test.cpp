/*
 * Checks the pod name lookup, the token built from a configuration, and the location answer. The
 * first two depend on process-wide environment variables, so they run inside an EnvScope, which
 * saves the old values, applies the test's and puts the old ones back on destruction. UUIDs are
 * random, so the tests check their shape and that they differ, not their value.
 */
#include "vestrel/api/token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace vestrel::api {
namespace {

// Sets the named variables for its lifetime (empty: unset) and restores them after.
class EnvScope {
 public:
  explicit EnvScope(std::map<std::string, std::string> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string before the variable changes, since setenv and unsetenv may invalidate
      // the pointer getenv gave.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // A nullopt marks a variable that was unset, so the destructor removes it rather than leaving it
  // set to an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(PodName, FirstSetVariableInOrderWins) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // Each case names all four variables, so that nothing set on the machine running the test can
  // decide the result.
  const std::vector<Case> cases = {
      {{{"CONTAINER_NAME", ""}, {"TAMBIK_POD_NAME", ""}, {"POD_NAME", ""}, {"MY_POD_NAME", ""}}, ""},
      {{{"CONTAINER_NAME", ""}, {"TAMBIK_POD_NAME", ""}, {"POD_NAME", "pod"}, {"MY_POD_NAME", "my"}}, "pod"},
      {{{"CONTAINER_NAME", ""}, {"TAMBIK_POD_NAME", ""}, {"POD_NAME", ""}, {"MY_POD_NAME", "my"}}, "my"},
      {{{"CONTAINER_NAME", ""}, {"TAMBIK_POD_NAME", "t"}, {"POD_NAME", "pod"}, {"MY_POD_NAME", "my"}}, "t"},
      {{{"CONTAINER_NAME", "c"}, {"TAMBIK_POD_NAME", "t"}, {"POD_NAME", "pod"}, {"MY_POD_NAME", "my"}}, "c"},
  };
  for (const auto& c : cases) {
    // Built anew in each pass and destroyed at its end, so one case's variables are gone before
    // the next saves its own.
    EnvScope env(c.vars);
    EXPECT_EQ(PodName(), c.want) << c.want;
  }
}

bool IsUpperV4(const std::string& uid) {
  if (uid.size() != 36) return false;
  for (size_t i = 0; i < uid.size(); ++i) {
    const char ch = uid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(ch)) || std::islower(static_cast<unsigned char>(ch))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, where
  // the variant bits 10 leave just 8, 9, A or B.
  return uid[14] == '4' && std::string("89AB").find(uid[19]) != std::string::npos;
}

TEST(NewSDKToken, CarriesTheClientsIdentity) {
  // With the first two names unset, POD_NAME must win over MY_POD_NAME, so the token should say
  // "pod-a".
  EnvScope env({{"CONTAINER_NAME", ""}, {"TAMBIK_POD_NAME", ""}, {"POD_NAME", "pod-a"}, {"MY_POD_NAME", "pod-b"},
                {"HOSTNAME", "host-1"}});
  auto loaded = config::LoadConfiguration("global:\n  api:\n    bindIP: 10.1.2.3\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  auto& cfg = *loaded;
  cfg->SetDefault();
  ASSERT_TRUE(cfg->Verify().has_value());
  const model::SDKToken token = NewSDKToken(*cfg);
  EXPECT_EQ(token.IP, "10.1.2.3");
  EXPECT_EQ(token.PID, static_cast<int32_t>(::getpid()));
  EXPECT_TRUE(IsUpperV4(token.UID)) << token.UID;
  EXPECT_EQ(token.Client, "vestrel-cpp");
  EXPECT_EQ(token.Version, "2.5.12");
  EXPECT_EQ(token.PodName, "pod-a");
  EXPECT_EQ(token.HostName, "host-1");

  std::set<std::string> uids;
  // The set drops repeats, so a single UID seen twice would leave fewer than 100.
  for (int i = 0; i < 100; ++i) uids.insert(NewSDKToken(*cfg).UID);
  EXPECT_EQ(uids.size(), 100u) << "every client gets a fresh UID";
}

TEST(GetLocation, AnswersTheCurrentLocationWithItsHostAsIP) {
  auto values = model::NewValueContext();
  auto initial = GetLocation(*values);
  // Either answer is accepted for a new context: no location, or one with empty fields.
  if (initial) {
    EXPECT_EQ(initial->IP, "");
    EXPECT_EQ(initial->Region, "");
  }
  // The host is last in Location but becomes the IP in the response. Left empty here, it must
  // still give an answer, with an empty IP.
  values->SetCurrentLocation(model::Location{"south", "z1", "c9", ""}, std::nullopt);
  auto got = GetLocation(*values);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->IP, "");
  EXPECT_EQ(got->Region, "south");
  EXPECT_EQ(got->Zone, "z1");
  EXPECT_EQ(got->Campus, "c9");
  values->SetCurrentLocation(model::Location{"north", "z2", "c1", "10.0.0.9"}, std::nullopt);
  got = GetLocation(*values);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->IP, "10.0.0.9");
  EXPECT_EQ(got->Region, "north");
}

}  // namespace
}  // namespace vestrel::api
