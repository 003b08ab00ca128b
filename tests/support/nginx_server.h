// nginx, started for one test on a free loopback port with its own configuration, prefix and
// logs in a temporary directory, and stopped when the object goes. Every request to the
// application's paths is read in full by nginx itself (it proxies them to a location of its
// own), so that its access log shows the exact length of what it took in.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Writes a configuration file, spawns nginx on it and returns from the constructor only once a TCP
// connect succeeds, so a test can send requests straight away. Requests to the /traktor paths go
// out again through proxy_pass to /reply or /sink on the same port, and those two locations do not
// log, so the inner request adds no line of its own. The log readers open their files afresh at
// each call. The destructor and a failed start both end the child through stop().
extern char** environ;

namespace marquell::test {

// One access log line. content_length stays text because nginx logs "-" for a header the request
// did not send.
struct AccessLine {
  std::string method, uri, protocol, host;
  int status = 0;
  std::int64_t request_length = 0;
  std::string content_length;
};

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel to choose a free port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class NginxServer {
 public:
  // `reply` is the body nginx gives to every probe and document post.
  NginxServer(const std::string& dir, const std::string& reply) : dir_(dir), port_(free_port()) {
    const std::string p = std::to_string(port_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. With daemon and master_process off, the spawned process is itself the
    // one that serves, and pid_ can be signalled and waited for. `reply` lands between single
    // quotes in a `return` directive, so it must hold no single quote and no dollar sign, which
    // nginx would take as a variable.
    std::ofstream(dir_ + "/nginx.conf")
        << "master_process off;\ndaemon off;\nworker_processes 1;\n"
        << "error_log " << dir_ << "/error.log warn;\npid " << dir_ << "/nginx.pid;\n"
        << "events { worker_connections 64; }\nhttp {\n"
        << "  log_format app '$request_method|$request_uri|$server_protocol|$status|"
           "$request_length|$content_length|$http_host';\n"
        << "  access_log " << dir_ << "/access.log app;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
        << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fcgi;\n  uwsgi_temp_path " << dir_
        << "/uwsgi;\n  scgi_temp_path " << dir_ << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << p << ";\n    client_max_body_size 500m;\n"
        << "    location = /traktor { proxy_pass http://127.0.0.1:" << p << "/reply; }\n"
        << "    location /traktor/file { proxy_pass "
        << "http://127.0.0.1:" << p << "/sink; }\n"
        << "    location = /reply { access_log off; default_type application/json; return 200 '"
        << reply << "'; }\n"
        << "    location = /sink { access_log off; return 200; }\n  }\n}\n";
    const std::string conf = dir_ + "/nginx.conf";
    const std::string err = dir_ + "/startup.log";
    std::vector<std::string> args = {"nginx", "-p", dir_, "-c", conf, "-e", dir_ + "/error.log"};
    // These pointers reach into the strings of `args`, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs after the open above, so standard error joins standard output in startup.log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, "nginx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start nginx (installed by scripts/setup.sh)");
    // A constructor that throws never gets its destructor run, so an nginx still alive after the
    // wait has to be ended here.
    if (!wait_until_listening()) {
      stop();
      throw std::runtime_error("nginx did not come up: " + read(err) + read(dir_ + "/error.log"));
    }
  }
  ~NginxServer() { stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a later call, such as the destructor's after an explicit stop(), do nothing.
    pid_ = -1;
  }

  // nginx logs a request when it has finished with it, so a line can appear slightly after the
  // client has its reply.
  std::vector<AccessLine> access_log() const {
    std::vector<AccessLine> out;
    std::istringstream in(read(dir_ + "/access.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::size_t from = 0;
      for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
        f.push_back(line.substr(from, bar - from));
      }
      f.push_back(line.substr(from));
      // Six bars make seven fields; a URI with a bar of its own gives eight, and its line is
      // skipped.
      if (f.size() != 7) continue;
      out.push_back({f[0], f[1], f[2], f[6], std::stoi(f[3]), std::stoll(f[4]), f[5]});
    }
    return out;
  }
  std::string error_log() const { return read(dir_ + "/error.log"); }

 private:
  // Gives an empty string for a file that cannot be opened.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool wait_until_listening() const {
    // 500 tries with 10 ms between them, about five seconds, each on a fresh socket.
    for (int i = 0; i < 500; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace marquell::test
