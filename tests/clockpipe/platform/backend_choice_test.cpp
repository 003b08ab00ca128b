// Which backend the environment chooses, and machines installed in-process by tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "catalogue/queries.h"
#include "platform/backends.h"
#include "platform/sim/sim.h"

namespace clockpipe::platform {
namespace {

struct ChoiceCase {
  const char* why;
  const char* backendVar;
  const char* simVar;
  std::string_view platformOwn;
  bool withJack;
  std::string chosen;   // empty: no backend
  std::string problem;  // the fatal message when none is chosen
};

TEST(BackendChoice, FollowsTheEnvironmentThenTheDescriptionThenThePlatform) {
  const std::array<Backend, 3> built = {Backend{"sim", nullptr, nullptr},
                                        Backend{"jack", nullptr, nullptr},
                                        Backend{"coreaudio", nullptr, nullptr}};
  const ChoiceCase cases[] = {
      {"named", "jack", nullptr, "jack", true, "jack", ""},
      {"named over a description", "jack", "/m.json", "jack", true, "jack", ""},
      {"named sim over the platform's own", "sim", nullptr, "jack", true, "sim", ""},
      {"a description means the simulated machine", nullptr, "/m.json", "jack", true, "sim", ""},
      {"empty values count as unset", "", "", "jack", true, "jack", ""},
      {"the platform's own", nullptr, nullptr, "jack", true, "jack", ""},
      {"macOS: the frameworks", nullptr, nullptr, "coreaudio", true, "coreaudio", ""},
      {"the platform's own not built: an empty simulated machine", nullptr, nullptr, "jack", false,
       "sim", ""},
      {"unknown, with the backends built", "pulse", nullptr, "jack", true, "",
       "unknown CLOCKPIPE_BACKEND \"pulse\": this build has sim, jack, coreaudio"},
      {"names are exact", "SIM", nullptr, "jack", false, "",
       "unknown CLOCKPIPE_BACKEND \"SIM\": this build has sim, coreaudio"},
  };
  for (const ChoiceCase& c : cases) {
    std::vector<Backend> list(built.begin(), built.end());
    if (!c.withJack) list.erase(list.begin() + 1);
    const BackendChoice choice = chooseBackend(c.backendVar, c.simVar, list, c.platformOwn);
    if (c.chosen.empty()) {
      EXPECT_EQ(choice.backend, nullptr) << c.why;
      EXPECT_EQ(choice.problem, c.problem) << c.why;
    } else {
      ASSERT_NE(choice.backend, nullptr) << c.why << ": " << choice.problem;
      EXPECT_EQ(choice.backend->name, c.chosen) << c.why;
    }
  }
}

TEST(BackendChoice, EveryBuildHasTheSimulatedMachineFirst) {
  ASSERT_FALSE(builtBackends().empty());
  EXPECT_EQ(builtBackends().front().name, "sim");
  for (const Backend& b : builtBackends()) {
    EXPECT_NE(b.makeAudio, nullptr) << b.name;
    EXPECT_NE(b.makeMidi, nullptr) << b.name;
  }
}

std::string oneDevice(const std::string& name) {
  return R"({"audio":{"devices":[{"id":5,"name":")" + name +
         R"(","output_streams":[{"channels":2}]}]},"midi":{"destinations":[{"name":")" + name +
         R"("}]}})";
}

std::string destinationName() {
  return midiName(platform::midi().getDestination(0));
}

TEST(ScopedBackend, AnswersForItsLifetimeAndGivesTheOneBeforeBack) {
  {
    const ScopedBackend outer(sim::makeAudio(oneDevice("Outer")),
                              sim::makeMidi(oneDevice("Outer")));
    EXPECT_EQ(stringProp(5, kAudioObjectPropertyName), "Outer");
    {
      const ScopedBackend inner(sim::makeAudio(oneDevice("Inner")),
                                sim::makeMidi(oneDevice("Inner")));
      EXPECT_EQ(stringProp(5, kAudioObjectPropertyName), "Inner");
      EXPECT_EQ(destinationName(), "Inner");
    }
    EXPECT_EQ(stringProp(5, kAudioObjectPropertyName), "Outer");
    EXPECT_EQ(destinationName(), "Outer");
  }
  // Nothing installed: the process's own backend. Without CLOCKPIPE_SIM and without a
  // system backend built, that is the empty simulated machine.
  if (builtBackends().size() == 1 && std::getenv("CLOCKPIPE_BACKEND") == nullptr &&
      std::getenv("CLOCKPIPE_SIM") == nullptr) {
    EXPECT_TRUE(deviceIDs().empty());
    EXPECT_EQ(platform::midi().getNumberOfDestinations(), 0u);
  }
}

}  // namespace
}  // namespace clockpipe::platform
