// Which backend the environment chooses, and machines installed in-process by tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "catalogue/queries.h"
#include "platform/registry.h"
#include "platform/sim/sim.h"

namespace clockpipe::platform {
namespace {

// Servers that answer or not, as a case says; the probes count how often they were asked.
bool pipewireUp = false;
// The probes take no arguments, so each case sets their answers through these variables before it
// makes its choice.
bool jackUp = false;
// Shared by both probes and set back to 0 for each case.
int asked = 0;
bool pipewireAnswers() {
  ++asked;
  return pipewireUp;
}
bool jackAnswers() {
  ++asked;
  return jackUp;
}

// One environment and build, with the choice expected from them. An empty `chosen` switches the
// check from the backend's name to the problem text; the note is compared either way.
struct ChoiceCase {
  const char* why;
  const char* backendVar;
  const char* simVar;
  std::vector<std::string_view> platformOwn;
  bool withJack;
  bool pipewireAnswering;
  bool jackAnswering;
  std::string chosen;   // empty: no backend
  std::string problem;  // the fatal message when none is chosen
  std::string note;
  bool probed;  // whether any server was asked
};

TEST(BackendChoice, FollowsTheEnvironmentThenTheDescriptionThenTheServersThatAnswer) {
  // The makers can be null because the test only looks at which backend is chosen and never builds
  // one. A null probe means there is no server to ask: coreaudio is chosen on its own platform
  // with nothing probed. The order matters, as jack is removed by its index and the unknown-name
  // message lists the backends in this order.
  const std::array<Backend, 4> built = {Backend{"sim", nullptr, nullptr, nullptr},
                                        Backend{"pipewire", nullptr, nullptr, &pipewireAnswers},
                                        Backend{"jack", nullptr, nullptr, &jackAnswers},
                                        Backend{"coreaudio", nullptr, nullptr, nullptr}};
  // The order is the preference: with both servers up, pipewire wins.
  const std::vector<std::string_view> desktop = {"pipewire", "jack"};
  const std::vector<std::string_view> mac = {"coreaudio"};
  const std::string neither = "no audio server answered (tried pipewire, jack)";
  // The rows follow the precedence: a backend named in the environment, then a machine
  // description, then the platform's own backends, and last the empty simulated machine. Only an
  // unknown name is fatal; servers that do not answer just leave a note.
  const ChoiceCase cases[] = {
      {"named", "jack", nullptr, desktop, true, false, false, "jack", "", "", false},
      {"named over a description", "jack", "/m.json", desktop, true, true, true, "jack", "", "",
       false},
      {"named sim over the platform's own", "sim", nullptr, desktop, true, true, true, "sim", "",
       "", false},
      {"a description means the simulated machine", nullptr, "/m.json", desktop, true, true, true,
       "sim", "", "", false},
      {"empty values count as unset", "", "", desktop, true, true, true, "pipewire", "", "", true},
      {"the desktop's daemon first", nullptr, nullptr, desktop, true, true, true, "pipewire", "",
       "", true},
      {"JACK when no daemon answers", nullptr, nullptr, desktop, true, false, true, "jack", "", "",
       true},
      {"neither answers: the empty machine, and which were tried", nullptr, nullptr, desktop, true,
       false, false, "sim", "", neither, true},
      {"only those built are tried", nullptr, nullptr, desktop, false, false, false, "sim", "",
       "no audio server answered (tried pipewire)", true},
      {"macOS: the frameworks, always there", nullptr, nullptr, mac, true, false, false,
       "coreaudio", "", "", false},
      {"the platform's own not built: an empty simulated machine, nothing tried",
       nullptr,
       nullptr,
       {"pulse"},
       true,
       false,
       false,
       "sim",
       "",
       "",
       false},
      {"unknown, with the backends built", "pulse", nullptr, desktop, true, true, true, "",
       "unknown CLOCKPIPE_BACKEND \"pulse\": this build has sim, pipewire, jack, coreaudio", "",
       false},
      {"names are exact", "SIM", nullptr, desktop, false, true, true, "",
       "unknown CLOCKPIPE_BACKEND \"SIM\": this build has sim, pipewire, coreaudio", "", false},
  };
  for (const ChoiceCase& c : cases) {
    // A fresh copy for each case, so that taking jack out does not carry over to the next one.
    std::vector<Backend> list(built.begin(), built.end());
    if (!c.withJack) list.erase(list.begin() + 2);
    pipewireUp = c.pipewireAnswering;
    jackUp = c.jackAnswering;
    asked = 0;
    const BackendChoice choice = chooseBackend(c.backendVar, c.simVar, list, c.platformOwn);
    if (c.chosen.empty()) {
      EXPECT_EQ(choice.backend, nullptr) << c.why;
      EXPECT_EQ(choice.problem, c.problem) << c.why;
    } else {
      // The name is read through this pointer on the next line, so a null must stop the test here;
      // the problem text then says why nothing was chosen.
      ASSERT_NE(choice.backend, nullptr) << c.why << ": " << choice.problem;
      EXPECT_EQ(choice.backend->name, c.chosen) << c.why;
    }
    EXPECT_EQ(choice.note, c.note) << c.why;
    // Only whether a server was asked is checked, not how often.
    EXPECT_EQ(asked > 0, c.probed) << c.why;
  }
}

// Unlike the table above, the real list must have both makers for each backend.
TEST(BackendChoice, EveryBuildHasTheSimulatedMachineFirst) {
  ASSERT_FALSE(builtBackends().empty());
  EXPECT_EQ(builtBackends().front().name, "sim");
  for (const Backend& b : builtBackends()) {
    EXPECT_NE(b.makeAudio, nullptr) << b.name;
    EXPECT_NE(b.makeMidi, nullptr) << b.name;
  }
}

// A machine with one output device and one MIDI destination of the same name. The id is always 5,
// so the same query tells two machines apart by the name it returns. The name goes into the JSON
// as it is and must not hold a quote or a backslash.
std::string oneDevice(const std::string& name) {
  return R"({"audio":{"devices":[{"id":5,"name":")" + name +
         R"(","output_streams":[{"channels":2}]}]},"midi":{"destinations":[{"name":")" + name +
         R"("}]}})";
}

// Asks the backend in force at the moment of the call, which must have at least one destination.
std::string destinationName() {
  return midiName(platform::midi().getDestination(0));
}

// Audio and MIDI are checked separately, since each is installed as its own half of the machine.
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
    // The outer machine must answer again, which shows that leaving the inner scope restores the
    // previous backend and does not merely clear it.
    EXPECT_EQ(stringProp(5, kAudioObjectPropertyName), "Outer");
    EXPECT_EQ(destinationName(), "Outer");
  }
  // Nothing installed: the process's own backend. Without CLOCKPIPE_SIM and without a
  // system backend built, that is the empty simulated machine.
  if (builtBackends().size() == 1 && std::getenv("CLOCKPIPE_BACKEND") == nullptr &&
      std::getenv("CLOCKPIPE_SIM") == nullptr) {
    // Checked only under the condition above, because a system backend or a described machine
    // could have devices of its own.
    EXPECT_TRUE(deviceIDs().empty());
    EXPECT_EQ(platform::midi().getNumberOfDestinations(), 0u);
  }
}

}  // namespace
}  // namespace clockpipe::platform
