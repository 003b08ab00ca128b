// The HTTP client against loopback peers made of plain sockets: what it sends, byte for byte,
// how it reads replies, and how it ends when the peer or another thread cuts it short.
#include "plugin/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "raw_server.h"

namespace {

// While above 0, every shutdown of this test program (the client's cancellation among them, as
// the client is linked in) first says so in `shutdown_held` and then waits this long: the
// cancellation is held between reading a slot and shutting its descriptor down.
std::atomic<int> shutdown_pause_ms{0};
std::atomic<bool> shutdown_held{false};

}  // namespace

extern "C" int shutdown(int fd, int how) noexcept {
  if (const int pause = shutdown_pause_ms.load(); pause > 0) {
    shutdown_held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return static_cast<int>(::syscall(SYS_shutdown, fd, how));
}

namespace {

using deckrelay::http;
using namespace marquell::test;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The probe's request, with the reply body kept.
deckrelay::HttpRequest get(const sockaddr_in& addr, std::string* response) {
  return {
      .addr = addr, .host = "127.0.0.1", .method = "GET", .path = "/traktor", .response = response};
}

// `length` bytes of `file` streamed as an upload streams them.
deckrelay::HttpRequest post_file(const sockaddr_in& addr, std::FILE* file, std::int64_t length,
                                 std::string* response) {
  return {.addr = addr,
          .host = "127.0.0.1",
          .method = "POST",
          .path = "/f",
          .content_type = "application/octet-stream",
          .file = file,
          .file_length = length,
          .response = response};
}

// A temporary file holding `content`, open for reading from its start.
struct TempFile {
  explicit TempFile(const std::string& content) {
    file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    std::rewind(file);
  }
  ~TempFile() { std::fclose(file); }
  std::FILE* file;
};

struct Call {
  std::int32_t status = -99;
  std::string response = "untouched";
  std::atomic<std::int32_t> slot{-1};
  std::atomic<bool> running{true};
};

// What the server saw and what it answers: reads the request, replies, closes.
struct Echo {
  std::promise<std::string> request;
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
};

RawServer::Handler answering(Echo& echo) {
  return [&echo](int fd, RawServer&) {
    echo.request.set_value(read_request(fd));
    writeAll(fd, echo.reply);
  };
}

TEST(HttpRequest, HeadsAndBodiesAreSentExactly) {
  const std::string doc = R"({"seq":1,"decks":[]})";
  const std::string bytes("\x00\x01\xff track bytes", 15);
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    const char* content_type;
    std::string body;
    std::string file_content;  // streamed when not empty
    std::string expected;
  } cases[] = {
      {"probe", "GET", "/traktor", nullptr, "", "",
       "GET /traktor HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"text post", "POST", "/traktor", "application/json", doc, "",
       "POST /traktor HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
       "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n" +
           doc},
      {"file post", "POST", "/traktor/file?path=/a%20b.mp3", "application/octet-stream",
       "ignored when a file is given", bytes,
       "POST /traktor/file?path=/a%20b.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
       "Content-Type: application/octet-stream\r\nContent-Length: 15\r\n\r\n" +
           bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echo echo;
    RawServer server(answering(echo));
    Call call;
    std::unique_ptr<TempFile> file;
    if (!c.file_content.empty()) file = std::make_unique<TempFile>(c.file_content);
    call.status = http({.addr = server.addr(),
                        .host = "127.0.0.1",
                        .method = c.method,
                        .path = c.path,
                        .content_type = c.content_type,
                        .body = c.body,
                        .file = file ? file->file : nullptr,
                        .file_length = static_cast<std::int64_t>(c.file_content.size()),
                        .response = &call.response},
                       call.slot, call.running);
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(echo.request.get_future().get(), c.expected);
    EXPECT_EQ(call.slot.load(), -1);
  }
}

TEST(HttpRequest, HostHeaderCarriesTheHostTextAlone) {
  Echo echo;
  RawServer server(answering(echo));
  Call call;
  http({.addr = server.addr(), .host = "marquell.local", .method = "GET", .path = "/traktor"},
       call.slot, call.running);
  EXPECT_EQ(echo.request.get_future().get(),
            "GET /traktor HTTP/1.1\r\nHost: marquell.local\r\nConnection: close\r\n\r\n");
}

TEST(HttpReply, StatusAndBodyAreParsed) {
  const std::string binary("\x00\r\n\x01", 4);
  struct Case {
    const char* name;
    std::string reply;
    std::int32_t status;
    std::string body;
  } cases[] = {
      {"ok with body", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", 200, "hello"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"error status", "HTTP/1.0 500 Internal Server Error\r\n\r\noops", 500, "oops"},
      {"body after the first blank line only", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", 200,
       "a\r\n\r\nb"},
      {"raw bytes kept", "HTTP/1.1 200 OK\r\n\r\n" + binary, 200, binary},
      {"head without a blank line", "HTTP/1.1 200 OK\r\nX-Never: ends", 200, ""},
      {"not HTTP", "ICY 200 OK\r\n\r\nbody anyway", 0, "body anyway"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\nx", 0, "x"},
      {"no space", "HTTP/1.1\r\n\r\n", 0, ""},
      {"status read like atoi", "HTTP/1.1   +404abc\r\n\r\n", 404, ""},
      {"absurd status saturates", "HTTP/1.1 99999999999999999999 Big\r\n\r\n", INT_MAX, ""},
      {"empty reply", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echo echo;
    echo.reply = c.reply;
    RawServer server(answering(echo));
    Call call;
    call.status = http(get(server.addr(), &call.response), call.slot, call.running);
    EXPECT_EQ(call.status, c.status);
    EXPECT_EQ(call.response, c.body);
    EXPECT_EQ(call.slot.load(), -1);
  }
}

TEST(HttpReply, CloseInMidBodyKeepsWhatArrived) {
  Echo echo;
  echo.reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this";
  RawServer server(answering(echo));
  Call call;
  call.status = http(get(server.addr(), &call.response), call.slot, call.running);
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.response, "only this");
}

TEST(HttpReply, MultiMegabyteReplyIsCapped) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  RawServer server([&](int fd, RawServer&) {
    read_request(fd);
    writeAll(fd, head + std::string(5 * 1024 * 1024, 'x'));
  });
  Call call;
  call.status = http(get(server.addr(), &call.response), call.slot, call.running);
  EXPECT_EQ(call.status, 200);
  const std::size_t collected = head.size() + call.response.size();
  EXPECT_GE(collected, 1048576u);
  EXPECT_LE(collected, 1052671u);
  EXPECT_EQ(call.slot.load(), -1);
}

TEST(HttpConnect, RefusedConnectionGivesTheSlotBackAndLeavesTheResponseAlone) {
  std::uint16_t port;
  {
    RawServer gone([](int, RawServer&) {});
    port = gone.port();
  }
  Call call;
  // The socket stands in the slot while the connection is asked for, so that a cancellation
  // reaches the wait; a connection that never stood hands the slot back all the same.
  const auto start = Clock::now();
  call.status = http(get(loopback(port), &call.response), call.slot, call.running);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.slot.load(), -1);
  EXPECT_EQ(call.response, "untouched");
  EXPECT_LT(seconds_since(start), 0.4);
}

TEST(HttpConnect, ConnectionNotMadeInHalfASecondIsGivenUp) {
  // A listener whose queue is full drops further connection requests, so they hang.
  RawServer full(RawServer::FullQueue{});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Call call;
  const auto start = Clock::now();
  call.status = http(get(full.addr(), &call.response), call.slot, call.running);
  const double took = seconds_since(start);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.response, "untouched");
  EXPECT_EQ(call.slot.load(), -1);
  EXPECT_GT(took, 0.4);
  EXPECT_LT(took, 1.5);
}

TEST(HttpReply, SilentPeerIsGivenUpAfterTheReceiveLimit) {
  RawServer server([](int fd, RawServer& s) {
    read_request(fd);
    s.hold();
  });
  Call call;
  std::atomic<std::int32_t> seen{-1};
  std::thread watcher([&] {
    for (int i = 0; i < 400 && seen.load() < 0; ++i) {
      seen = call.slot.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  call.status = http(get(server.addr(), &call.response), call.slot, call.running);
  const double took = seconds_since(start);
  watcher.join();
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.response, "");
  EXPECT_GE(seen.load(), 0) << "the socket was never published while connected";
  EXPECT_EQ(call.slot.load(), -1);
  EXPECT_GT(took, 1.8);
  EXPECT_LT(took, 4.0);
  // The published descriptor was closed: it is no longer open in this process.
  EXPECT_EQ(::fcntl(seen.load(), F_GETFD), -1);
}

// Another thread shuts the slot's socket down, as the plug-in's Release does.
TEST(HttpCancel, ShutdownDuringReceiveEndsAtOnceWithWhatArrived) {
  struct Case {
    const char* name;
    std::string sent_before;
    std::int32_t status;
    std::string body;
  } cases[] = {
      {"status line already in", "HTTP/1.1 200 OK\r\n\r\npart", 200, "part"},
      {"nothing yet", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> sent;
    RawServer server([&](int fd, RawServer& s) {
      read_request(fd);
      writeAll(fd, c.sent_before);
      sent.set_value();
      s.hold();
    });
    Call call;
    auto result = std::async(std::launch::async, [&] {
      return http(get(server.addr(), &call.response), call.slot, call.running);
    });
    sent.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int32_t fd = call.slot.load();
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    ::shutdown(fd, SHUT_RDWR);
    call.status = result.get();
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(call.status, c.status);
    EXPECT_EQ(call.response, c.body);
    EXPECT_EQ(call.slot.load(), -1);
  }
}

TEST(HttpFileBody, StreamingFailuresGiveZero) {
  struct Case {
    const char* name;
    std::size_t file_bytes;
    std::int64_t file_length;
    bool running;
    std::size_t body_bytes_seen;  // what the server received after the head
  } cases[] = {
      {"file shorter than announced", 100000, 200000, true, 100000},
      {"negative length", 10, -1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> got;
    RawServer server([&](int fd, RawServer&) {
      std::string all;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
      }
      got.set_value(all);
    });
    TempFile file(std::string(c.file_bytes, 'b'));
    Call call;
    call.running = c.running;
    call.status = http({.addr = server.addr(),
                        .host = "127.0.0.1",
                        .method = "POST",
                        .path = "/traktor/file?path=/x",
                        .content_type = "application/octet-stream",
                        .file = file.file,
                        .file_length = c.file_length,
                        .response = &call.response},
                       call.slot, call.running);
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.response, "untouched");
    EXPECT_EQ(call.slot.load(), -1);
    const std::string all = got.get_future().get();
    const std::size_t head_end = all.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(all.find("Content-Length: " + std::to_string(c.file_length) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(all.size() - head_end - 4, c.body_bytes_seen);
  }
}

// An exchange that finds `running` already clear (Release came first) does not even connect:
// nothing of it would be read, and a connection wait would only hold Release up.
TEST(HttpCancel, AlreadyStoppedExchangeSendsNothing) {
  for (const char* content_type : {static_cast<const char*>(nullptr), "application/json"}) {
    RawServer server([](int fd, RawServer&) { read_request(fd); });
    TempFile file(std::string(1000, 'b'));
    Call call;
    call.running = false;
    call.status = http({.addr = server.addr(),
                        .host = "127.0.0.1",
                        .method = "POST",
                        .path = "/traktor",
                        .content_type = content_type,
                        .body = "{}",
                        .file = content_type == nullptr ? file.file : nullptr,
                        .file_length = 1000,
                        .response = &call.response},
                       call.slot, call.running);
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.response, "untouched");
    EXPECT_EQ(call.slot.load(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the acceptor polls every 20
    EXPECT_EQ(server.accepted(), 0);
  }
}

TEST(HttpFileBody, StoppedBetweenPiecesSendsNoFurtherPiece) {
  // The peer clears the flag as soon as the first bytes arrive; the file is much larger than
  // what the socket buffers can hold, so the rest is never read from the file.
  Call call;
  std::promise<std::size_t> got;
  RawServer server([&](int fd, RawServer&) {
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      call.running = false;
    }
    got.set_value(total);
  });
  const std::size_t size = 64u << 20;
  std::FILE* file = std::tmpfile();
  ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(size)), 0);
  call.status = http(post_file(server.addr(), file, static_cast<std::int64_t>(size), nullptr),
                     call.slot, call.running);
  EXPECT_EQ(call.status, 0);
  EXPECT_LT(got.get_future().get(), size / 2);
  EXPECT_LT(std::ftell(file), static_cast<long>(size / 2));
  std::fclose(file);
}

TEST(HttpFileBody, PeerThatNeverReadsStallsTheSendUntilTheLimit) {
  // Each blocked send has 2 s; the kernel may still take in a few bytes now and then, which
  // starts another send, so the whole can take a multiple of that.
  RawServer server([](int, RawServer& s) { s.hold(); });
  std::FILE* file = std::tmpfile();
  const std::int64_t size = 256ll << 20;
  ASSERT_EQ(::ftruncate(::fileno(file), size), 0);
  Call call;
  const auto start = Clock::now();
  call.status = http(post_file(server.addr(), file, size, nullptr), call.slot, call.running);
  const double took = seconds_since(start);
  std::fclose(file);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.slot.load(), -1);
  EXPECT_GT(took, 1.8);
  EXPECT_LT(took, 15.0);
}

TEST(HttpFileBody, PeerResettingMidBodyFailsTheExchange) {
  RawServer server([](int fd, RawServer&) {
    char buf[4096];
    ::recv(fd, buf, sizeof buf, 0);
    linger hard{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  std::FILE* file = std::tmpfile();
  const std::int64_t size = 64ll << 20;
  ASSERT_EQ(::ftruncate(::fileno(file), size), 0);
  Call call;
  call.status = http(post_file(server.addr(), file, size, &call.response), call.slot, call.running);
  std::fclose(file);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.response, "untouched");
  EXPECT_EQ(call.slot.load(), -1);
}

}  // namespace

namespace {

TEST(HttpCancel, ShutdownDuringStalledSendEndsAtOnceWithoutASignal) {
  // A send on a socket shut down here fails with EPIPE, which would raise SIGPIPE and end the
  // process unless the send asks for no signal; reaching the checks is the test.
  RawServer server([](int, RawServer& s) { s.hold(); });
  std::FILE* file = std::tmpfile();
  const std::int64_t size = 256ll << 20;
  ASSERT_EQ(::ftruncate(::fileno(file), size), 0);
  Call call;
  auto result = std::async(std::launch::async, [&] {
    return http(post_file(server.addr(), file, size, &call.response), call.slot, call.running);
  });
  // Let the socket buffers fill so that the send is blocked.
  while (call.slot.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  ::shutdown(call.slot.load(), SHUT_RDWR);
  call.status = result.get();
  EXPECT_LT(seconds_since(start), 0.5);
  std::fclose(file);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.response, "untouched");
  EXPECT_EQ(call.slot.load(), -1);
}

// A cancellation that lands while the connection is still being made ends the wait at once,
// instead of leaving Release waiting out the connect limit.
TEST(HttpCancel, CancellationDuringTheConnectionWaitEndsItAtOnce) {
  // A listener whose queue is full drops further connection requests, so they hang.
  RawServer full(RawServer::FullQueue{});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Call call;
  auto result = std::async(std::launch::async, [&] {
    return http(get(full.addr(), &call.response), call.slot, call.running);
  });
  const auto start = Clock::now();
  while (call.slot.load() == -1 && seconds_since(start) < 0.3) std::this_thread::yield();
  ASSERT_NE(call.slot.load(), -1) << "the socket was not published during the connection wait";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto cancelled = Clock::now();
  call.running = false;
  deckrelay::cancel_exchange(call.slot);
  call.status = result.get();
  const double took = seconds_since(cancelled);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.response, "untouched");
  EXPECT_EQ(call.slot.load(), -1);
  // The wait would otherwise last to the 500 ms connect limit, 400 ms or more from here.
  EXPECT_LT(took, 0.3);
}

bool shut_down(int fd) {
  return ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
}

// A cancellation reads the slot, and only then shuts the descriptor down. If the exchange could
// close its socket in between, the number could already be the host's next socket, which the
// cancellation would then shut down. Here the cancellation is held in that gap while the
// exchange ends; sockets opened once the exchange has returned must stay whole.
TEST(HttpCancel, CancellationNeverShutsDownADescriptorTheExchangeHasClosed) {
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  RawServer server([answered](int fd, RawServer&) {
    read_request(fd);
    answered.wait();
    writeAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody");
  });
  Call call;
  auto result = std::async(std::launch::async, [&] {
    return http(get(server.addr(), &call.response), call.slot, call.running);
  });
  const auto start = Clock::now();
  while (server.accepted() == 0 && seconds_since(start) < 5) std::this_thread::yield();
  ASSERT_EQ(server.accepted(), 1);
  ASSERT_NE(call.slot.load(), -1);

  shutdown_held = false;
  shutdown_pause_ms = 300;
  auto cancel = std::async(std::launch::async, [&] { deckrelay::cancel_exchange(call.slot); });
  while (!shutdown_held.load() && seconds_since(start) < 5) std::this_thread::yield();
  ASSERT_TRUE(shutdown_held.load());
  // The reply comes and the connection closes: the exchange ends while the cancellation holds.
  answer.set_value();
  call.status = result.get();
  // The host opens sockets of its own; the lowest free numbers come first.
  std::vector<int> host_sockets;
  for (int i = 0; i < 4; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    host_sockets.insert(host_sockets.end(), {pair[0], pair[1]});
  }
  cancel.get();
  shutdown_pause_ms = 0;
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.response, "body");
  EXPECT_EQ(call.slot.load(), -1);
  for (int fd : host_sockets) {
    EXPECT_FALSE(shut_down(fd)) << "the host's socket " << fd << " was shut down";
  }
  for (int fd : host_sockets) ::close(fd);
}

}  // namespace
