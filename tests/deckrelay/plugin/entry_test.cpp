// The host's side of the frame: the export list of the built file, DllGetClassObject, the
// calls on the object, and where OnLoad sends its first exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "plugin_run.h"

namespace {

using namespace marquell::test;

TEST(Module, ExportsOnlyDllGetClassObject) {
  std::string command = std::string("nm -D --defined-only '") + DECKRELAY_MODULE + "'";
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char address[64], kind[8], name[512];
    if (std::sscanf(line, "%63s %7s %511s", address, kind, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(names, std::set<std::string>{"DllGetClassObject"});
}

TEST(Entry, RefusesEveryOtherClassOrInterfaceAndLeavesThePointerAlone) {
  deckhost::DeckHost host(DECKRELAY_MODULE);
  auto entry = host.entry();
  int sentinel = 0;
  // One byte changed anywhere in either record, padding included, is enough to be refused.
  for (std::size_t at = 0; at < sizeof(hostabi::Guid); ++at) {
    for (bool in_class : {true, false}) {
      hostabi::Identifier clsid = hostabi::plugin_class();
      hostabi::Identifier iid = hostabi::basic_interface();
      (in_class ? clsid : iid).bytes()[at] ^= 0x01;
      void* object = &sentinel;
      EXPECT_EQ(entry(clsid.guid(), iid.guid(), &object), hostabi::class_not_available)
          << "byte " << at << (in_class ? " class" : " iid");
      EXPECT_EQ(object, &sentinel);
    }
  }
  // The identifiers swapped are no match either.
  void* object = &sentinel;
  EXPECT_EQ(entry(hostabi::basic_interface().guid(), hostabi::plugin_class().guid(), &object),
            hostabi::class_not_available);
  EXPECT_EQ(object, &sentinel);
  // Nor are the records a plug-in with a 32-bit first member would compare against: the first
  // 16 bytes of such a record at the start of the host's.
  hostabi::Identifier narrow = hostabi::plugin_class();
  const std::uint32_t data1 = 0xED8A8D87;
  const std::uint16_t rest[2] = {0xF4F9, 0x4DCD};
  std::memset(narrow.bytes(), 0, sizeof(hostabi::Guid));
  std::memcpy(narrow.bytes(), &data1, 4);
  std::memcpy(narrow.bytes() + 4, rest, 4);
  std::memcpy(narrow.bytes() + 8, hostabi::plugin_class().guid().Data4, 8);
  EXPECT_EQ(entry(narrow.guid(), hostabi::basic_interface().guid(), &object),
            hostabi::class_not_available);
  EXPECT_EQ(object, &sentinel);
}

TEST(Entry, CreatesAFreshObjectEachTime) {
  deckhost::DeckHost a(DECKRELAY_MODULE);
  deckhost::DeckHost b(DECKRELAY_MODULE);
  ASSERT_EQ(a.create(), hostabi::ok);
  ASSERT_EQ(b.create(), hostabi::ok);
  EXPECT_NE(a.plugin(), nullptr);
  EXPECT_NE(a.plugin(), b.plugin());
  // Created but never loaded: Release has no thread to join and still returns.
  EXPECT_LT(a.release(), 1s);
  EXPECT_LT(b.release(), 1s);
}

// Every call goes through the slot the host calls by, so a function declared out of the host's
// order answers for another here (or lands on the destructor).
TEST(Bridge, DescribesItselfAndDeclaresNoParametersOrInterface) {
  deckhost::DeckHost host(DECKRELAY_MODULE);
  ASSERT_EQ(host.create(), hostabi::ok);

  hostabi::PluginInfo info{};
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(host.get_plugin_info(&info), hostabi::ok);
  EXPECT_STREQ(info.PluginName, "Marquell");
  EXPECT_STREQ(info.Author, "Marquell");
  EXPECT_STREQ(info.Description,
               "Sends the decks to Marquell (position, tempo, track, cues) for its stage and "
               "timecode");
  EXPECT_STREQ(info.Version, "1.0");
  EXPECT_EQ(info.Bitmap, nullptr);
  EXPECT_EQ(info.Flags, 0u);

  for (int id : {0, 1, 7, -1, 1000}) EXPECT_EQ(host.on_parameter(id), hostabi::ok) << id;
  char text[64] = "untouched";
  EXPECT_EQ(host.get_parameter_string(0, text, sizeof text), hostabi::not_implemented);
  EXPECT_STREQ(text, "untouched");
  hostabi::PluginInterface ui{};
  EXPECT_EQ(host.get_user_interface(&ui), hostabi::not_implemented);
  EXPECT_EQ(host.unexpected_calls(), std::vector<std::string>{});
}

TEST(OnLoad, ReadsThePortLikeAtoi) {
  apptest::TestServer server;
  const std::string port = std::to_string(server.port());
  for (const std::string& value : {port, port + "abc", "  " + port, "+" + port}) {
    SCOPED_TRACE("MARQUELL_PORT=\"" + value + "\"");
    server.clear();
    {
      ScopedEnv env("MARQUELL_PORT", value);
      ScopedEnv mdns("MARQUELL_MDNS_HOST", local_mdns_host());
      deckhost::DeckHost host(DECKRELAY_MODULE);
      ASSERT_EQ(host.create(), hostabi::ok);
      ASSERT_EQ(host.load(), hostabi::ok);
      EXPECT_TRUE(server.wait_for_probes(1, 5s));
      host.release();
    }
    auto probes = server.probes();
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes[0].host, "127.0.0.1");
  }
}

TEST(OnLoad, FallsBackTo17080WhenThePortIsUnsetOrUnusable) {
  std::optional<apptest::TestServer> server;
  try {
    server.emplace(17080);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 17080 is taken on this machine";
  }
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("abc"), std::optional<std::string>("0"),
        std::optional<std::string>("-8080"), std::optional<std::string>("70000")}) {
    SCOPED_TRACE(value ? "MARQUELL_PORT=\"" + *value + "\"" : "MARQUELL_PORT unset");
    server->clear();
    ScopedEnv env("MARQUELL_PORT", value);
    ScopedEnv mdns("MARQUELL_MDNS_HOST", local_mdns_host());
    deckhost::DeckHost host(DECKRELAY_MODULE);
    ASSERT_EQ(host.create(), hostabi::ok);
    ASSERT_EQ(host.load(), hostabi::ok);
    EXPECT_TRUE(server->wait_for_probes(1, 5s));
    host.release();
  }
}

}  // namespace
