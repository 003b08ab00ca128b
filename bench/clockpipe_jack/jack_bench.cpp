// The measurements of bench/clockpipe_jack/run.sh, against the JACK server named by
// JACK_DEFAULT_SERVER:
//
//   clockpipe_jack_bench wav RAW CHANNELS OUT.wav
//       wraps 16-bit little-endian frames in a WAV file, for jack-play
//   clockpipe_jack_bench cpu CLOCKPIPE RAW WAV CHANNELS
//       plays RAW with clockpipe (standard input redirected from the file) and WAV with
//       jack-play, at the same time into system:playback_1.., and prints the processor time
//       each took: "clockpipe_s jackplay_s wall_s"
//   clockpipe_jack_bench midi CLOCKPIPE LINES_PER_SECOND SECONDS
//       writes numbered lines to clockpipe --midi at a steady rate; a client of our own
//       receives them and keeps each event's frame time. Prints, in milliseconds:
//       "spacing_p50 spacing_p99 spacing_max writer_p99 latency_p50 latency_p99
//        delivery_p50 delivery_p99 received sent"
//       spacing: |time between two events - the writer's interval|; writer: the same for
//       the writer's own writes; latency: from the write to the event's time in the
//       receiving buffer; delivery: from the write to the receiving process call.
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Depending on its first argument, the program writes a WAV file, compares the processor time of
// two players, or times MIDI events. The last two modes start their children through spawn and
// judge them by exit status or by their first line of output. In the MIDI mode two threads share a
// Sink: JACK's thread appends what arrives, while the main thread paces the writes and stamps each
// one. The two sides are joined only after the child has ended and the client is deactivated, by
// the number each message carries.
extern char** environ;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "clockpipe_jack_bench: %s\n", why.c_str());
  std::exit(2);
}

void quiet(const char*) {}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double monotonic() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Starts args[0], which must be a path because PATH is not searched. The pointer arrays are filled
// only once their string vectors are complete, since a growing vector would move the strings and
// leave the pointers dangling.
pid_t spawn(const std::vector<std::string>& args, int in, int out,
            const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> argText = args;
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  // Error output shares the descriptor of standard output, so in the MIDI mode a child's complaint
  // can end up in the text that die prints.
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    die("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Nearest rank on a sorted copy, so the caller's order is kept. With 10 values, p = 50 gives rank
// 5, index 4, and p = 99 gives rank 10, index 9. An empty set gives NAN.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// ---- wav ----------------------------------------------------------------------------------

int wav(const std::string& raw, int channels, const std::string& out) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream w(out, std::ios::binary);
  // Both helpers copy the value as it lies in memory, which matches WAV's byte order on a
  // little-endian machine.
  const auto u32 = [&](std::uint32_t v) { w.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { w.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(data.size());
  w.write("RIFF", 4);
  // The size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
  // data chunk's header, then the samples.
  u32(36 + bytes);
  w.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(48000);
  // Bytes per second, then bytes per frame: 192000 and 4 for two channels.
  u32(48000u * 2u * static_cast<std::uint32_t>(channels));
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  w.write("data", 4);
  u32(bytes);
  w.write(data.data(), static_cast<std::streamsize>(data.size()));
  return 0;
}

// ---- cpu ----------------------------------------------------------------------------------

int cpu(const std::string& clockpipe, const std::string& raw, const std::string& wavFile,
        int channels) {
  const int devnull = ::open("/dev/null", O_RDWR);
  const int input = ::open(raw.c_str(), O_RDONLY);
  if (devnull < 0 || input < 0) die("cannot open the input");
  std::string list;
  // Three channels give "1,2,3".
  for (int c = 1; c <= channels; ++c) list += (c > 1 ? "," : "") + std::to_string(c);
  const double t0 = monotonic();
  spawn({"/usr/bin/jack-play", "-n", "jackplay", "-u", wavFile}, devnull, devnull,
        {"JACK_PLAY_CONNECT_TO=system:playback_%d"});
  const pid_t ours = spawn({clockpipe, "--device", "system", "--channels", list}, input, devnull);
  double cpuOurs = 0, cpuPlayer = 0;
  for (int left = 2; left > 0; --left) {
    int status = 0;
    rusage use{};
    // Takes whichever child ends first. The usage is that child's own, where getrusage for all
    // children would add the two together.
    const pid_t pid = wait4(-1, &status, 0, &use);
    if (pid < 0) die("wait4");
    const double used = seconds(use.ru_utime) + seconds(use.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die(std::string(pid == ours ? "clockpipe" : "jack-play") + " did not end normally");
    }
    (pid == ours ? cpuOurs : cpuPlayer) = used;
  }
  std::printf("%.3f %.3f %.3f\n", cpuOurs, cpuPlayer, monotonic() - t0);
  return 0;
}

// ---- midi ---------------------------------------------------------------------------------

struct Received {
  int seq;
  jack_nframes_t frame;   // frame time of the event
  jack_time_t eventTime;  // that frame time on JACK's microsecond clock
  jack_time_t callTime;   // when the process call that held it ran
};

// Written on JACK's thread and read by midi. The storage is allocated in full beforehand so that
// process never allocates; entries below count are complete, and events beyond the capacity are
// dropped.
struct Sink {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  std::vector<Received> events = std::vector<Received>(100000);
  std::atomic<std::size_t> count{0};

  // Runs on JACK's process thread.
  static int process(jack_nframes_t n, void* arg) {
    auto* s = static_cast<Sink*>(arg);
    void* buffer = jack_port_get_buffer(s->port, n);
    const jack_nframes_t start = jack_last_frame_time(s->client);
    // Read once per call, so events delivered in the same cycle share one callTime.
    const jack_time_t now = jack_get_time();
    std::size_t at = s->count.load(std::memory_order_relaxed);
    const jack_nframes_t events = jack_midi_get_event_count(buffer);
    for (jack_nframes_t i = 0; i < events && at < s->events.size(); ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, buffer, i) != 0 || e.size != 3) continue;
      // An event's time is an offset within the cycle; adding the cycle's start makes it
      // comparable across cycles.
      const jack_nframes_t frame = start + e.time;
      // Rebuilds the line number from two 7-bit data bytes: 0x48 and 0x01 give 72 + 128 = 200.
      s->events[at++] = Received{e.buffer[1] | (e.buffer[2] << 7), frame,
                                 jack_frames_to_time(s->client, frame), now};
    }
    // Release order makes the entries visible to a thread that reads this count with acquire.
    s->count.store(at, std::memory_order_release);
    return 0;
  }
};

int midi(const std::string& clockpipe, double rate, double duration) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  Sink sink;
  jack_status_t status{};
  sink.client = jack_client_open("bench-sink", JackNoStartServer, &status);
  if (sink.client == nullptr) die("no JACK server");
  sink.port = jack_port_register(sink.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(sink.client, &Sink::process, &sink);
  // process may run from here on, so the client, the port and the callback must be set before.
  if (jack_activate(sink.client) != 0) die("cannot activate the receiver");
  const double sampleRate = jack_get_sample_rate(sink.client);

  int toChild[2], fromChild[2];
  // Close-on-exec keeps the child from inheriting our writing end; holding it, the child would
  // never see its input end.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
  // The client's name is asked for because JACK may have changed it if "bench-sink" was taken.
  const pid_t child =
      spawn({clockpipe, "--midi", std::string(jack_get_client_name(sink.client)) + ":in"},
            toChild[0], fromChild[1]);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char ok[256] = {};
  // Waits for the child's first output. With our copy of its writing end closed, a child that dies
  // early gives 0 here instead of a hang.
  const ssize_t got = ::read(fromChild[0], ok, sizeof ok - 1);
  if (got <= 0 || std::strncmp(ok, "ok ", 3) != 0)
    die("clockpipe did not start: " + std::string(ok));

  const auto lines = static_cast<int>(rate * duration);
  // Two 7-bit bytes hold 0 to 16383; a higher number would wrap and be matched with the wrong
  // write.
  if (lines > 16384) die("at most 16384 numbered lines");
  const double interval = 1.0 / rate;
  std::vector<jack_time_t> written(static_cast<std::size_t>(lines));
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const auto step = static_cast<long>(interval * 1e9);
  for (int k = 0; k < lines; ++k) {
    // Each deadline follows from the previous deadline, not from the present time, so one late
    // wake-up does not shift the later lines.
    next.tv_nsec += step;
    // A loop, because below one line per second the step exceeds a second.
    while (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec += 1;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    char line[32];
    const int n = std::snprintf(line, sizeof line, "f2 %02x %02x\n", k & 0x7f, (k >> 7) & 0x7f);
    // Stamped before the write, so the latency includes the write itself.
    written[static_cast<std::size_t>(k)] = jack_get_time();
    if (::write(toChild[1], line, static_cast<std::size_t>(n)) != n) die("clockpipe went away");
  }
  ::close(toChild[1]);
  // Waiting before the receiver is deactivated lets the last lines still reach it.
  int childStatus = 0;
  ::waitpid(child, &childStatus, 0);
  jack_deactivate(sink.client);
  const std::size_t count = sink.count.load(std::memory_order_acquire);
  jack_client_close(sink.client);

  std::vector<double> spacing, writer, latency, delivery;
  for (std::size_t i = 0; i < count; ++i) {
    const Received& r = sink.events[i];
    if (r.seq < 0 || r.seq >= lines) continue;
    latency.push_back(static_cast<double>(r.eventTime - written[std::size_t(r.seq)]) / 1000.0);
    delivery.push_back(static_cast<double>(r.callTime - written[std::size_t(r.seq)]) / 1000.0);
    // Only neighbours in number are compared; across a lost line the gap would span two intervals
    // or more.
    if (i > 0 && sink.events[i - 1].seq == r.seq - 1) {
      // The frame counter is 32 bits wide and wraps; the signed difference stays right across
      // that, as from 4294967290 to 10, which is 16 frames.
      const double apart =
          static_cast<std::int32_t>(r.frame - sink.events[i - 1].frame) / sampleRate;
      // At 100 lines per second and 48 kHz, events 528 frames apart are 11 ms apart, a deviation
      // of 1 ms.
      spacing.push_back(std::fabs(apart - interval) * 1000.0);
    }
  }
  for (int k = 1; k < lines; ++k) {
    const double apart =
        static_cast<double>(written[std::size_t(k)] - written[std::size_t(k - 1)]) / 1e6;
    writer.push_back(std::fabs(apart - interval) * 1000.0);
  }
  std::printf("%.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %zu %d\n", percentile(spacing, 50),
              percentile(spacing, 99),
              spacing.empty() ? NAN : *std::max_element(spacing.begin(), spacing.end()),
              percentile(writer, 99), percentile(latency, 50), percentile(latency, 99),
              percentile(delivery, 50), percentile(delivery, 99), count, lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "wav") return wav(a[1], std::atoi(a[2].c_str()), a[3]);
  if (a.size() == 5 && a[0] == "cpu") return cpu(a[1], a[2], a[3], std::atoi(a[4].c_str()));
  if (a.size() == 4 && a[0] == "midi") {
    return midi(a[1], std::atof(a[2].c_str()), std::atof(a[3].c_str()));
  }
  die("usage: wav RAW CHANNELS OUT | cpu CLOCKPIPE RAW WAV CHANNELS | midi CLOCKPIPE RATE SECONDS");
}
