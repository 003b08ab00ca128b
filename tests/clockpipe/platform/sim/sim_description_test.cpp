// How the simulated machine reads its description: one policy for both halves, and nothing
// passes unseen. A member the reader does not know, a value of the wrong kind, or a count the
// platform cannot express ends clockpipe with one line that says where the value stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_machine.h"

namespace {

using marquell::test::Outcome;
using Machine = marquell::test::SimMachine;

struct Case {
  std::string machine;
  std::vector<std::string> args;  // the mode that reads the half in question
  std::string err;                // the whole of standard error
};

const std::vector<std::string> kAudio = {"--list"};
const std::vector<std::string> kMidi = {"--midi-list"};

std::string device(const std::string& members) {
  return R"({"audio":{"devices":[{"name":"Dev",)" + members + "}]}}";
}

void expectRefused(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome r = Machine(c.machine).run(c.args);
    EXPECT_EQ(r.err, "clockpipe: sim: " + c.err + "\n") << c.machine;
    EXPECT_EQ(r.status, 1) << c.machine;
    EXPECT_EQ(r.out, "") << c.machine;
  }
}

TEST(SimDescription, AnUnknownMemberIsNamedWithWhereItStands) {
  expectRefused({
      {R"({"audio":{"device":[]}})", kAudio, "unknown member \"device\" in audio"},
      {device(R"("nmae":"x")"), kAudio, "unknown member \"nmae\" in audio.devices[0]"},
      {device(R"("output_streams":[{"channels":2},{"chanels":2}])"), kAudio,
       "unknown member \"chanels\" in audio.devices[0].output_streams[1]"},
      {device(R"("faults":{"stop_after":3})"), kAudio,
       "unknown member \"stop_after\" in audio.devices[0].faults"},
      {R"({"audio":{"refuse":{"begin":-1}}})", kAudio, "unknown member \"begin\" in audio.refuse"},
      {R"({"midi":{"destination":[]}})", kMidi, "unknown member \"destination\" in midi"},
      {R"({"midi":{"destinations":[{"name":"A"},{"nmae":"B"}]}})", kMidi,
       "unknown member \"nmae\" in midi.destinations[1]"},
  });
}

// At the top level, where something stands is the file itself.
TEST(SimDescription, TheTopLevelNamesTheFile) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {R"({"comment":"a typo of a member"})", "unknown member \"comment\""},
      {R"([{"audio":{}}])", "is not a JSON object"},
      {R"({"audio":{"devices":[{"rate":1e999}]}})", "is not JSON: number overflow parsing '1e999'"},
      {R"({"audio":)",
       "is not JSON: parse error at line 1, column 10: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    const Machine m(c.text);
    const Outcome r = m.run(kAudio);
    const std::string file = "the machine description " + m.description.string();
    const std::string problem = c.problem;
    EXPECT_EQ(r.err, "clockpipe: sim: " +
                         (problem.rfind("unknown", 0) == 0 ? problem + " in " + file
                                                           : file + " " + problem) +
                         "\n");
    EXPECT_EQ(r.status, 1) << c.text;
  }
}

TEST(SimDescription, AValueOfTheWrongKindIsNamedWithWhereItStands) {
  expectRefused({
      {R"({"audio":[]})", kAudio, "audio must be an object, not array"},
      {device(R"("rate":"fast")"), kAudio, "audio.devices[0].rate must be a number, not string"},
      {device(R"("name":5)"), kAudio, "audio.devices[0].name must be a text, not number"},
      {device(R"("name_hex":"4g")"), kAudio, "audio.devices[0].name_hex must be hex digits"},
      {device(R"("id":-3)"), kAudio, "audio.devices[0].id must be an unsigned 32-bit number"},
      {device(R"("clock":"fast")"), kAudio, "audio.devices[0].clock must be \"paced\" or \"free\""},
      {device(R"("fail":{"lnam":"sometimes"})"), kAudio,
       "audio.devices[0].fail.lnam: unknown kind \"sometimes\" (known: \"size\", \"data\", "
       "\"null\", \"all\")"},
      {device(R"("faults":{"stop_after_blocks":-1})"), kAudio,
       "audio.devices[0].faults.stop_after_blocks must be an integer from 0 to "
       "9223372036854775807"},
      {R"({"audio":{"refuse":{"start":4294967296}}})", kAudio,
       "audio.refuse.start must be a status (a signed 32-bit number)"},
      {R"({"audio":{"capture":true}})", kAudio, "audio.capture must be a text, not boolean"},
      {R"({"midi":{"destinations":[{"name":5}]}})", kMidi,
       "midi.destinations[0].name must be a text, not number"},
      {R"({"midi":{"client_status":"no"}})", kMidi,
       "midi.client_status must be a status (a signed 32-bit number)"},
  });
}

// Channel counts reach the program as 32-bit fields: per stream, as the frame's byte size
// (4 bytes a channel) and as the byte size of a block. Counts beyond them were once cut to 32
// bits while the "ok " line reported them whole, and a capture then died on an allocation.
TEST(SimDescription, CountsThePlatformCannotExpressAreRefused) {
  const std::string half = R"("output_streams":[{"channels":2147483648},{"channels":2147483648}])";
  expectRefused({
      {device(R"("output_streams":[{"channels":4294967296}])"), kAudio,
       "audio.devices[0].output_streams[0].channels must be an unsigned 32-bit number"},
      {device(half), kAudio,
       "audio.devices[0].output_streams: 4294967296 output channels in all, more than the "
       "1073741823 whose frame size fits 32 bits"},
      {device(R"("output_streams":[{"channels":1073741824}])"), kAudio,
       "audio.devices[0].output_streams: 1073741824 output channels in all, more than the "
       "1073741823 whose frame size fits 32 bits"},
      {device(R"("output_streams":[{"channels":1073741823}])"), kAudio,
       "audio.devices[0].buffer_frames: a block of 512 frames of 1073741823 channels is more "
       "than a 32-bit byte size holds"},
      // Playing with a capture reads the same description first: the same line, no abort.
      {R"({"audio":{"devices":[{"name":"Dev",)" + half + R"(}],"capture":"c.wav"}})",
       {"--device", "dev", "--channels", "1"},
       "audio.devices[0].output_streams: 4294967296 output channels in all, more than the "
       "1073741823 whose frame size fits 32 bits"},
  });
}

// The widest device that fits is listed with its whole count.
TEST(SimDescription, TheWidestExpressibleDeviceIsListedWhole) {
  const Outcome r =
      Machine(device(R"("buffer_frames":1,"output_streams":[{"channels":1073741823}])"))
          .run(kAudio);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1073741823\t48000\tDev\n");
}

}  // namespace
