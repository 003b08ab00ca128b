#include "pipewire_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.h"

extern char** environ;

namespace marquell::test {
namespace {

using namespace std::chrono_literals;

// Null sinks in place of sound cards, made by the daemon itself at start. They are never
// suspended when idle: the session manager's idle timer (wireplumber 0.4) can fire just as a
// client links to the sink, and the suspended sink then stops driving the new link after a
// few periods, a race of theirs that would make a test's run end by chance.
std::string sinksConfig() {
  std::string conf = "context.objects = [\n";
  for (const NullSink* s : {&stereoSink(), &eightSink()}) {
    std::string positions;
    for (const std::string& p : s->positions) positions += " " + p;
    conf +=
        "  { factory = adapter\n    args = {\n"
        "      factory.name = support.null-audio-sink\n"
        "      node.name = \"" +
        std::string(s->name) + "\"\n      node.description = \"" + s->description +
        "\"\n      media.class = Audio/Sink\n      audio.position = [" + positions +
        " ]\n      session.suspend-timeout-seconds = 0\n    }\n  }\n";
  }
  return conf + "]\n";
}

// The session manager without what a desktop session brings and a test must not touch: the
// portal (it needs D-Bus), device reservation (D-Bus too), and the monitors of sound cards,
// cameras and video devices, which belong to the machine's own session.
const char* const kHeadlessLua =
    "default_access.properties[\"enable-flatpak-portal\"] = false\n"
    "alsa_monitor.properties[\"alsa.reserve\"] = false\n"
    "alsa_monitor.enabled = false\n"
    "v4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";

// wireplumber.conf as installed, less the bluetooth part (it asks D-Bus for BlueZ).
std::string wireplumberConfig() {
  for (const char* path :
       {"/etc/wireplumber/wireplumber.conf", "/usr/share/wireplumber/wireplumber.conf"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string conf, line;
    while (std::getline(in, line)) {
      if (line.find("bluetooth") == std::string::npos) conf += line + "\n";
    }
    return conf;
  }
  throw std::runtime_error("no wireplumber.conf: wireplumber is installed by scripts/setup.sh");
}

}  // namespace

std::string installedProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed (scripts/setup.sh installs it)");
}

namespace {

// Variables of the user's own session that would lead a daemon or a client elsewhere.
bool foreign(const std::string& entry) {
  for (const char* prefix :
       {"PIPEWIRE_", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=",
        "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=", "JACK_DEFAULT_SERVER="}) {
    if (entry.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Starts `program` with `env` in place of the user's session variables, its output in
// `log`; it is killed when this thread ends, so that nothing outlives a test that dies.
pid_t spawnDaemon(const std::string& program, const std::vector<std::string>& env,
                  const std::string& log) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!foreign(*e)) envText.emplace_back(*e);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only calls that are safe between fork and exec in a threaded process.
    // SIGKILL, not SIGTERM: a daemon a test has frozen would never act on a SIGTERM.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

bool running(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // a frozen one acts on the SIGTERM once it runs again
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid = -1;
}

std::string tail(const std::string& path) {
  const std::string text = readFile(path);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

const NullSink& stereoSink() {
  static const NullSink sink{"marquell-stereo", "Marquell Stereo", {"FL", "FR"}};
  return sink;
}

const NullSink& eightSink() {
  static const NullSink sink{
      "marquell-eight", "Marquell Eight", {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"}};
  return sink;
}

PipeWireDaemon::PipeWireDaemon() {
  namespace fs = std::filesystem;
  runtime_ = dir_ / "run";
  fs::create_directories(runtime_);
  ::chmod(runtime_.c_str(), 0700);  // as the session's runtime directory is
  fs::create_directories(dir_.path() / "config/pipewire/pipewire.conf.d");
  fs::create_directories(dir_.path() / "config/wireplumber/main.lua.d");
  fs::create_directories(dir_.path() / "state");
  dir_.write("config/pipewire/pipewire.conf.d/50-marquell-sinks.conf", sinksConfig());
  dir_.write("config/wireplumber/main.lua.d/51-marquell-headless.lua", kHeadlessLua);
  dir_.write("config/wireplumber/wireplumber.conf", wireplumberConfig());

  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_,
                                        "XDG_CONFIG_HOME=" + dir_ / "config",
                                        "XDG_STATE_HOME=" + dir_ / "state"};
  pipewire_ = spawnDaemon(installedProgram("pipewire"), env, dir_ / "pipewire.log");
  // The session manager gives up at once when the daemon's socket is not there yet.
  const auto socketDeadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(runtime_ + "/pipewire-0") && running(pipewire_) &&
         std::chrono::steady_clock::now() < socketDeadline) {
    std::this_thread::sleep_for(5ms);
  }
  wireplumber_ = spawnDaemon(installedProgram("wireplumber"), env, dir_ / "wireplumber.log");

  // Ready once both sinks show their playback ports (the session manager has set them up)
  // and the default sink has been named.
  std::vector<std::string> ports;
  for (const NullSink* s : {&stereoSink(), &eightSink()}) {
    for (const std::string& p : s->positions)
      ports.push_back(std::string(s->name) + ":playback_" + p);
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const std::string listed = pipewireTool(*this, {"pw-link", "-i"}, 5);
    bool all = true;
    for (const std::string& p : ports) all = all && listed.find(p + "\n") != std::string::npos;
    if (all && pipewireTool(*this, {"pw-metadata", "-n", "default", "0", "default.audio.sink"}, 5)
                       .find(stereoSink().name) != std::string::npos) {
      return;
    }
    if (!running(pipewire_) || !running(wireplumber_) ||
        std::chrono::steady_clock::now() > deadline) {
      const std::string logs = "pipewire: " + tail(dir_ / "pipewire.log") +
                               "\nwireplumber: " + tail(dir_ / "wireplumber.log");
      stop();
      throw std::runtime_error("the PipeWire daemon did not come up within 20 s\n" + logs);
    }
    std::this_thread::sleep_for(20ms);
  }
}

PipeWireDaemon::~PipeWireDaemon() {
  stop();
}

std::vector<std::pair<std::string, std::string>> PipeWireDaemon::env() const {
  return {{"XDG_RUNTIME_DIR", runtime_},
          {"PIPEWIRE_RUNTIME_DIR", runtime_},
          {"PIPEWIRE_REMOTE", "pipewire-0"}};
}

void PipeWireDaemon::exportEnv() const {
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

void PipeWireDaemon::stop() {
  end(wireplumber_);
  end(pipewire_);
}

std::string pipewireTool(const PipeWireDaemon& daemon, std::vector<std::string> args,
                         int timeoutSeconds) {
  Spawn s;
  s.program = installedProgram(args.front());
  s.args.assign(args.begin() + 1, args.end());
  s.env = daemon.env();
  s.timeoutSeconds = timeoutSeconds;
  const Outcome o = runProgram(s);
  return o.status == 0 ? o.out : std::string();
}

}  // namespace marquell::test
