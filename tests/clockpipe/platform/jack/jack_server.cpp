#include "jack_server.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace jacktest {
namespace {

void quiet(const char*) {}

std::atomic<int> serial{0};

// JACK keeps what all servers of a user share under /dev/shm: a registry of servers and
// segments, and one metadata database, which any jackd deletes when it stops, from under
// the servers of other tests running beside it (their clients then fail to open). Each test
// program therefore gets a /dev/shm of its own, in a mount namespace of its own that the
// servers and programs it starts inherit. This must happen before the process has a second
// thread, so it runs before main. Without the privilege to do so, the tests share the
// system's /dev/shm and may trip over one another when run in parallel.
const bool ownSharedMemory = [] {
  if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}();

}  // namespace

void silenceJack() {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
}

JackServer::JackServer(Mode mode, unsigned period)
    : name_("marquell-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)) {
  silenceJack();
  std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_};
  if (mode == Mode::Synchronous) args.emplace_back("-S");
  const std::string frames = std::to_string(period);
  for (const char* a : {"-d", "dummy", "-r", "48000", "-p", frames.c_str(), "-P", "8", "-C", "0"}) {
    args.emplace_back(a);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "jackd", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start jackd (installed by scripts/setup.sh)");
  }
  // It answers once a client can open; a few hundred milliseconds on a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (jack_client_t* c = open("probe")) {
      jack_client_close(c);
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("jackd ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("jackd did not answer within 20 s");
}

JackServer::~JackServer() {
  stop();
}

std::vector<std::pair<std::string, std::string>> JackServer::env() const {
  return {{"JACK_DEFAULT_SERVER", name_}, {"CLOCKPIPE_BACKEND", "jack"}};
}

jack_client_t* JackServer::open(const std::string& clientName) const {
  jack_status_t status{};
  return jack_client_open(
      clientName.c_str(),
      static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName), &status,
      name_.c_str());
}

void JackServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a frozen server takes its SIGTERM once it goes on
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // JACK names a semaphore file after the server and each client; one of a client that
  // ended without closing (as clockpipe does after an "err" line) outlives the server.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("jack_sem.", 0) == 0 && file.find("_" + name_ + "_") != std::string::npos) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

void JackServer::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void JackServer::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::vector<std::string> portsOf(const JackServer& server, const std::string& pattern,
                                 const char* type, unsigned long flags) {
  std::vector<std::string> names;
  jack_client_t* c = server.open("lookup");
  if (c == nullptr) return names;
  if (const char** ports = jack_get_ports(c, pattern.c_str(), type, flags)) {
    for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
    jack_free(ports);
  }
  jack_client_close(c);
  return names;
}

bool hasClient(const JackServer& server, const std::string& clientName) {
  jack_client_t* c = server.open("lookup");
  if (c == nullptr) return false;
  char* uuid = jack_get_uuid_for_client_name(c, clientName.c_str());
  const bool found = uuid != nullptr;
  if (uuid != nullptr) jack_free(uuid);
  jack_client_close(c);
  return found;
}

}  // namespace jacktest
