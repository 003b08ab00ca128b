// The deck state document as the application receives it, byte for byte: the plug-in is
// loaded by deckhost, answers come from the script, and the first posted document is compared
// with a text written out by hand.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "plugin_run.h"

namespace {

using namespace marquell::test;

// JSON has no spelling for NaN or infinity, so these answers have to come out as null for a
// number, as the NumberEdges case expects for baseBpm and grid. As a play answer, NaN has to read
// as false.
constexpr double nan_answer = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_answer = std::numeric_limits<double>::infinity();

Answer num(double v) {
  return Answer::of(v);
}
Answer text(std::string v) {
  return Answer::of(std::move(v));
}
Answer fails() {
  return Answer::failure();
}

// Runs the plug-in against a fresh server until one post has arrived, then returns the body of the
// first post. The wait uses EXPECT because gtest's ASSERT macros only work in functions returning
// void. If nothing arrived, the empty string makes the caller's comparison fail instead of
// indexing an empty vector. More posts may come in before the release, which is why only posts[0]
// counts.
std::string first_document(const Answers& answers) {
  apptest::TestServer server;
  LoadedPlugin plugin(server.port(), answers);
  EXPECT_TRUE(server.wait_for_posts(1, 5s));
  plugin.release();
  auto posts = server.posts();
  return posts.empty() ? std::string() : posts[0].body;
}

// The whole entry for a deck that does not count as loaded: no path, title or other member may
// follow, even if the script has answers for them.
std::string unloaded(int deck) {
  return "{\"deck\":" + std::to_string(deck) + ",\"loaded\":false}";
}

// The sequence number is fixed at 1, so this matches only the first post of a run. A test that
// compares later posts has to replace that number itself.
std::string document(const std::string& d1, const std::string& d2, const std::string& d3,
                     const std::string& d4) {
  return R"({"app":"VirtualDJ","seq":1,"master":null,"decks":[)" + d1 + "," + d2 + "," + d3 + "," +
         d4 + "]}";
}

// Deck 2 with every query answered; deck 1 loaded at exactly one half; decks 3 and 4 with
// nothing answered.
Answers full_deck_2() {
  // The answers are chosen so that each derived member has a recognisable value. Times go in as
  // milliseconds and come out as seconds: 12345 becomes 12.345. The tempo is get_bpm over get_bpm
  // absolute, 130 / 125 = 1.04. The loop points 4000 and 6000 give a start of 4 and a length of
  // (6000 - 4000) / 1000 = 2. Cues 2 and 7 leave gaps around them, and 0.75 shows that a flag need
  // not be exactly 1 to count as set. The deck 1 path must not appear in any document.
  return {
      {"deck 1 loaded", num(0.5)},
      {"deck 1 get_filepath", text("/never/asked.mp3")},
      {"deck 2 loaded", num(1)},
      {"deck 2 get_filepath", text("/Music/Artist/Track 01.mp3")},
      {"deck 2 get_title", text("Night Drive")},
      {"deck 2 get_artist", text("Kai Moreno")},
      {"deck 2 get_key", text("Am")},
      {"deck 2 get_songlength", num(215)},
      {"deck 2 get_time elapsed absolute", num(12345)},
      {"deck 2 play", num(1)},
      {"deck 2 get_bpm absolute", num(125)},
      {"deck 2 get_bpm", num(130)},
      {"deck 2 get_firstbeat", num(0.25)},
      {"deck 2 get_volume", num(0.8)},
      {"deck 2 loop", num(0)},
      {"deck 2 get_loop_in_time", num(4000)},
      {"deck 2 get_loop_out_time", num(6000)},
      {"deck 2 has_cue 2", num(1)},
      {"deck 2 cue_pos 2 mseconly", num(1500)},
      {"deck 2 cue_name 2", text("Intro")},
      {"deck 2 has_cue 7", num(0.75)},
      {"deck 2 cue_pos 7 mseconly", num(90000.5)},
      {"deck 2 cue_name 7", text("Drop")},
  };
}

// Written by hand rather than formatted from the answers, so neither the plug-in's formatting nor
// the current locale can slip into the expectation. Numbers carry six decimals, while the cue
// members type and length are plain zeros.
const std::string full_deck_2_text =
    R"({"deck":2,"loaded":true,"file":"/Music/Artist/Track 01.mp3","title":"Night Drive",)"
    R"("artist":"Kai Moreno","key":"Am","length":215.000000,"elapsed":12.345000,"play":true,)"
    R"("baseBpm":125.000000,"tempo":1.040000,"grid":0.250000,"volume":0.800000,)"
    R"("inLoop":false,"cueStart":4.000000,"cueLength":2.000000,"cues":[)"
    R"({"n":2,"type":0,"start":1.500000,"length":0,"name":"Intro"},)"
    R"({"n":7,"type":0,"start":90.000500,"length":0,"name":"Drop"}]})";

TEST(Document, NoDeckLoaded) {
  // Failed, zero, exactly one half and unanswered "loaded" all give the two-member form.
  auto doc = first_document({{"deck 1 loaded", fails()},
                             {"deck 2 loaded", num(0)},
                             {"deck 3 loaded", num(0.5)},
                             {"deck 4 loaded", Answer::failure(5)}});
  EXPECT_EQ(doc, document(unloaded(1), unloaded(2), unloaded(3), unloaded(4)));
  // Checks the helper itself: {"deck":2,"loaded":false} is 25 bytes, so a stray space in the
  // expected text would show here.
  EXPECT_EQ(unloaded(2).size(), 25u);
}

TEST(Document, EveryMemberOfALoadedDeck) {
  EXPECT_EQ(first_document(full_deck_2()),
            document(unloaded(1), full_deck_2_text, unloaded(3), unloaded(4)));
}

// Over a whole run, every numeric query arrives at the host's GetInfo and every text query at
// its GetStringInfo (the host's slots, not our header's), each document carries the host's
// answers, and the host's other three callbacks are never called.
TEST(Document, AWholeRunAsksOnlyThroughTheQueryCallbacks) {
  apptest::TestServer server;
  LoadedPlugin plugin(server.port(), full_deck_2());
  // Ten posts take the sequence number to two digits, so its width changes within the run.
  ASSERT_TRUE(server.wait_for_posts(10, 10s));
  plugin.release();

  const auto posts = server.posts();
  for (std::size_t i = 0; i < posts.size(); ++i) {
    std::string expected = document(unloaded(1), full_deck_2_text, unloaded(3), unloaded(4));
    // The 7 replaced characters are "seq":1 including its quotes. For the tenth post, i is 9 and
    // the text becomes "seq":10. The rest of the document must stay identical, since the scripted
    // answers never change.
    expected.replace(expected.find("\"seq\":1"), 7, "\"seq\":" + std::to_string(i + 1));
    EXPECT_EQ(posts[i].body, expected) << "post " << i;
  }
  std::size_t numbers = 0, texts = 0;
  // The conditional yields one of the two counters itself, not a copy, so the addition lands in
  // the right one.
  for (const auto& q : plugin.host().queries()) {
    (q.kind == deckhost::Query::Kind::number ? numbers : texts) += 1;
  }
  // Both counters must have moved; otherwise an empty query log would let this part of the test
  // pass without showing anything.
  EXPECT_GT(numbers, 0u);
  EXPECT_GT(texts, 0u);
  EXPECT_EQ(plugin.host().unexpected_calls(), std::vector<std::string>{});
}

// In a comma locale the printf family writes 215,000000, which would break the JSON by splitting
// one number into two values. The documents must be the same bytes as under the C locale.
TEST(Document, NumbersKeepTheirPointUnderADecimalCommaLocale) {
  // The host's process may run under such a locale; the plug-in shares it.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 missing";
  auto doc = first_document(full_deck_2());
  // The locale belongs to the whole process, so it is put back before anything else runs in this
  // test binary.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(doc, document(unloaded(1), full_deck_2_text, unloaded(3), unloaded(4)));
}

struct DeckCase {
  const char* name;
  Answers deck1;  // answers for deck 1, which is loaded; decks 2 to 4 stay unloaded
  std::string expected;
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it, a failure would show the struct as a dump of raw bytes.
void PrintTo(const DeckCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadedDeck : public ::testing::TestWithParam<DeckCase> {};

TEST_P(LoadedDeck, IsWrittenByteForByte) {
  Answers answers = {{"deck 1 loaded", num(1)}};
  // Cases name their commands without the deck, so "play" becomes "deck 1 play" here. A command
  // that a case leaves out stays unanswered, which has to read the same as a failure.
  for (const auto& [command, answer] : GetParam().deck1) answers["deck 1 " + command] = answer;
  EXPECT_EQ(first_document(answers),
            document(GetParam().expected, unloaded(2), unloaded(3), unloaded(4)));
}

// The fallbacks when nothing but "loaded" is answered: empty strings for texts, null for numbers,
// false for flags, an empty cue list, and a tempo of 1 rather than null. It has to be defined
// above deck_cases, which copies it during initialisation in the order of definition.
const std::string all_failed =
    R"({"deck":1,"loaded":true,"file":"","title":"","artist":"","key":"","length":null,)"
    R"("elapsed":null,"play":false,"baseBpm":null,"tempo":1.000000,"grid":null,)"
    R"("volume":null,"inLoop":false,"cueStart":null,"cueLength":null,"cues":[]})";

// Deck 1's members after "key" up to "cues", for cases about the strings or the cues only.
std::string deck1(const std::string& strings, const std::string& cues) {
  // The strings argument must hold file, title, artist and key without a trailing comma, as one is
  // added here. The cues argument is the finished list, separated by commas, or empty.
  return R"({"deck":1,"loaded":true,)" + strings +
         R"(,"length":null,"elapsed":null,"play":false,"baseBpm":null,"tempo":1.000000,)"
         R"("grid":null,"volume":null,"inLoop":false,"cueStart":null,"cueLength":null,"cues":[)" +
         cues + "]}";
}

const DeckCase deck_cases[] = {
    {"EveryQueryFails", {}, all_failed},
    {"FailedStatusesOtherThanMinusOne",
     {{"play", Answer::failure(1)}, {"loop", Answer::failure(2)}},
     all_failed},
    {"EscapesInTexts",
     {{"get_filepath", text("C:\\Music\\\"Q\".mp3")},
      {"get_title", text("say \"hi\"\\\nnext\ttab\x01\x1f del\x7f")},
      {"get_artist", text("Bj\xc3\xb6rk \xf0\x9f\x8e\xb5 / AC")},
      {"get_key", text("")}},
     deck1(R"("file":"C:\\Music\\\"Q\".mp3","title":"say \"hi\"\\\u000anext\u0009tab\u0001)"
           R"(\u001f del)"
           "\x7f"
           R"(","artist":"Bj)"
           "\xc3\xb6"
           R"(rk )"
           "\xf0\x9f\x8e\xb5"
           R"( / AC","key":"")",
           "")},
    {"TextAnswerCutAt4095Bytes",
     {{"get_title", text(std::string(5000, 'x'))}},
     deck1(R"("file":"","title":")" + std::string(4095, 'x') + R"(","artist":"","key":"")", "")},
    {"NumberEdges",
     {{"get_songlength", num(1e25)},
      {"get_time elapsed absolute", num(-0.0)},
      {"get_bpm absolute", num(inf_answer)},
      {"get_bpm", num(0)},
      {"get_firstbeat", num(nan_answer)},
      {"get_volume", num(-1.5)},
      {"play", num(nan_answer)},
      {"loop", num(0.5000001)},
      {"get_loop_out_time", num(6000)}},
     R"({"deck":1,"loaded":true,"file":"","title":"","artist":"","key":"",)"
     R"("length":10000000000000000905969664.0000,"elapsed":-0.000000,"play":false,)"
     R"("baseBpm":null,"tempo":1.000000,"grid":null,"volume":-1.500000,"inLoop":true,)"
     R"("cueStart":null,"cueLength":null,"cues":[]})"},
    {"TempoOneWhenTheBaseFailsAndLoopPointsWithoutALoop",
     {{"get_bpm", num(128)},
      {"get_bpm absolute", fails()},
      {"loop", num(0)},
      {"get_loop_in_time", num(4000)},
      {"get_loop_out_time", num(6000)}},
     R"({"deck":1,"loaded":true,"file":"","title":"","artist":"","key":"","length":null,)"
     R"("elapsed":null,"play":false,"baseBpm":null,"tempo":1.000000,"grid":null,)"
     R"("volume":null,"inLoop":false,"cueStart":4.000000,"cueLength":2.000000,"cues":[]})"},
    {"CueGapsLeaveNoStrayComma",
     {{"has_cue 1", num(0.5)},
      {"cue_pos 1 mseconly", num(1000)},
      {"has_cue 3", num(1)},
      {"cue_pos 3 mseconly", num(3000)},
      {"cue_name 3", fails()},
      {"has_cue 4", num(1)},
      {"cue_pos 4 mseconly", fails()},
      {"cue_name 4", text("no position")},
      {"has_cue 5", num(1)},
      {"cue_pos 5 mseconly", num(5000)},
      {"cue_name 5", text("Five \"5\"")},
      {"has_cue 6", num(1)},
      {"cue_pos 6 mseconly", num(inf_answer)},
      {"has_cue 8", num(1)},
      {"cue_pos 8 mseconly", num(-250)},
      {"cue_name 8", text("neg")},
      {"has_cue 9", num(1)},
      {"cue_pos 9 mseconly", num(9000)}},
     deck1(R"("file":"","title":"","artist":"","key":"")",
           R"({"n":3,"type":0,"start":3.000000,"length":0,"name":""},)"
           R"({"n":5,"type":0,"start":5.000000,"length":0,"name":"Five \"5\""},)"
           R"({"n":8,"type":0,"start":-0.250000,"length":0,"name":"neg"})")},
    {"OnlyTheLastCue",
     {{"has_cue 8", num(1)}, {"cue_pos 8 mseconly", num(0)}, {"cue_name 8", text("x")}},
     deck1(R"("file":"","title":"","artist":"","key":"")",
           R"({"n":8,"type":0,"start":0.000000,"length":0,"name":"x"})")},
};

// The case name becomes the end of the test name, so it must be unique and contain only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, LoadedDeck, ::testing::ValuesIn(deck_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Document, EveryPassAsksTheHostAfresh) {
  apptest::TestServer server;
  // The port has to be in the environment before the module is loaded and started below.
  ScopedEnv env("MARQUELL_PORT", std::to_string(server.port()));
  deckhost::DeckHost host(DECKRELAY_MODULE);
  host.set_script(nlohmann::json::parse(R"({
    "answers": {"deck 3 loaded": 0, "deck 3 get_filepath": "/a.mp3"},
    "changes": [
      {"at_ms": 200, "answers": {"deck 3 loaded": 1}},
      {"at_ms": 400, "answers": {"deck 3 loaded": null}}
    ]})"));
  ASSERT_EQ(host.create(), hostabi::ok);
  ASSERT_EQ(host.load(), hostabi::ok);
  // The posts have to span both script changes, at 200 and 400 ms. If the run ended sooner, the
  // final unloaded state would be missing.
  ASSERT_TRUE(server.wait_for_posts(12, 5s));
  host.release();

  // Unloaded, then loaded with its path, then unloaded again once "loaded" fails.
  const std::string loaded = R"({"deck":3,"loaded":true,"file":"/a.mp3",)";
  std::string states;
  for (const auto& post : server.posts()) {
    char state = post.body.find(loaded) != std::string::npos ? 'L' : 'u';
    // Repeats are collapsed, so uuuLLLLuu becomes uLu and the result does not depend on how many
    // posts fall into each state.
    if (states.empty() || states.back() != state) states += state;
    if (state == 'u') {
      // A 'u' so far only means that the loaded text was not found. This also rules out a deck
      // written as loaded with a missing or different path.
      EXPECT_NE(post.body.find(unloaded(3)), std::string::npos);
    }
  }
  EXPECT_EQ(states, "uLu");
}

TEST(Document, AsksTheHostInTheFixedOrder) {
  apptest::TestServer server;
  LoadedPlugin plugin(server.port(), {{"deck 1 loaded", num(1)},
                                      {"deck 1 has_cue 2", num(1)},
                                      {"deck 1 cue_pos 2 mseconly", num(2000)},
                                      {"deck 1 cue_name 2", text("two")},
                                      {"deck 1 has_cue 9", num(1)},
                                      {"deck 3 loaded", fails()}});
  ASSERT_TRUE(server.wait_for_posts(1, 5s));
  plugin.release();

  using Kind = deckhost::Query::Kind;
  // The path follows "loaded" directly, before the other members. A cue's position and name are
  // asked only once has_cue says it is set, here for cue 2 alone. The scan stops at 8, so the
  // answer for cue 9 is never fetched. Decks 2 to 4, unanswered or failed, cost one query each.
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::number, "deck 1 loaded"},
      {Kind::text, "deck 1 get_filepath"},
      {Kind::number, "deck 1 get_bpm absolute"},
      {Kind::number, "deck 1 get_bpm"},
      {Kind::number, "deck 1 get_loop_in_time"},
      {Kind::number, "deck 1 get_loop_out_time"},
      {Kind::number, "deck 1 loop"},
      {Kind::text, "deck 1 get_title"},
      {Kind::text, "deck 1 get_artist"},
      {Kind::text, "deck 1 get_key"},
      {Kind::number, "deck 1 get_songlength"},
      {Kind::number, "deck 1 get_time elapsed absolute"},
      {Kind::number, "deck 1 play"},
      {Kind::number, "deck 1 get_firstbeat"},
      {Kind::number, "deck 1 get_volume"},
      {Kind::number, "deck 1 has_cue 1"},
      {Kind::number, "deck 1 has_cue 2"},
      {Kind::number, "deck 1 cue_pos 2 mseconly"},
      {Kind::text, "deck 1 cue_name 2"},
      {Kind::number, "deck 1 has_cue 3"},
      {Kind::number, "deck 1 has_cue 4"},
      {Kind::number, "deck 1 has_cue 5"},
      {Kind::number, "deck 1 has_cue 6"},
      {Kind::number, "deck 1 has_cue 7"},
      {Kind::number, "deck 1 has_cue 8"},
      {Kind::number, "deck 2 loaded"},
      {Kind::number, "deck 3 loaded"},
      {Kind::number, "deck 4 loaded"},
  };
  // The first pass only probes, so the recorded queries begin with the first document's.
  auto queries = plugin.host().queries();
  // Must stop the test on failure, as the loop below indexes queries up to the size of expected.
  ASSERT_GE(queries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(queries[i].command, expected[i].second) << i;
    EXPECT_EQ(queries[i].kind, expected[i].first) << expected[i].second;
  }
  // The next pass asks afresh, the same way.
  if (queries.size() > expected.size()) {
    // The release may come before a second pass has begun, so this is checked only when more
    // queries were recorded.
    EXPECT_EQ(queries[expected.size()].command, "deck 1 loaded");
  }
}

}  // namespace
