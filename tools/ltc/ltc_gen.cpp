// Writes SMPTE LTC as little-endian signed 16-bit frames on standard output, ready for
// clockpipe's standard input: the LTC on one column, the other columns silent.
//
//   ltc_gen [--rate HZ] [--fps N] [--seconds S] [--column C] [--columns N] [--start HH:MM:SS:FF]
//
// Defaults: 48000 Hz, 25 fps, 5 seconds, column 1 of 1, start 01:00:00:00. Columns count
// from 1, like clockpipe's channels.
//
// A decoder can't read the very first frame of a signal (it has no bit clock yet) nor the
// very last (nothing follows its sync word), so one guard frame is written before the start
// and one after the end: every frame from the start on, seconds × fps of them, decodes.
#include <ltc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "ltc_gen: %s\n", why.c_str());
  std::exit(2);
}

double number(const char* text, const char* flag) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') usage(std::string("bad value for ") + flag);
  return v;
}

bool writeAll(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 48000;
  double fps = 25;
  double seconds = 5;
  long column = 1;
  long columns = 1;
  SMPTETimecode start{};
  std::strcpy(start.timezone, "+0000");
  start.hours = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage("missing value after " + flag);
    const char* value = argv[++i];
    if (flag == "--rate") {
      rate = number(value, "--rate");
    } else if (flag == "--fps") {
      fps = number(value, "--fps");
    } else if (flag == "--seconds") {
      seconds = number(value, "--seconds");
    } else if (flag == "--column") {
      column = static_cast<long>(number(value, "--column"));
    } else if (flag == "--columns") {
      columns = static_cast<long>(number(value, "--columns"));
    } else if (flag == "--start") {
      unsigned h, m, s, f;
      if (std::sscanf(value, "%u:%u:%u:%u", &h, &m, &s, &f) != 4)
        usage("--start wants HH:MM:SS:FF");
      start.hours = static_cast<unsigned char>(h);
      start.mins = static_cast<unsigned char>(m);
      start.secs = static_cast<unsigned char>(s);
      start.frame = static_cast<unsigned char>(f);
    } else {
      usage("unknown flag " + flag);
    }
  }
  if (rate < 8000 || fps <= 0 || seconds < 0) usage("rate, fps or seconds out of range");
  if (columns < 1 || column < 1 || column > columns) usage("--column must be within --columns");

  const LTC_TV_STANDARD standard =
      fps == 25 ? LTC_TV_625_50 : (fps == 24 ? LTC_TV_FILM_24 : LTC_TV_525_60);
  LTCEncoder* enc = ltc_encoder_create(rate, fps, standard, 0);
  if (enc == nullptr) usage("libltc refused the rate and frame rate");
  ltc_encoder_set_timecode(enc, &start);
  ltc_encoder_dec_timecode(enc);

  const auto videoFrames = static_cast<long>(seconds * fps) + 2;
  std::vector<unsigned char> out;
  for (long k = 0; k < videoFrames; ++k) {
    ltc_encoder_encode_frame(enc);
    ltcsnd_sample_t* buf = nullptr;
    const int n = ltc_encoder_get_bufferptr(enc, &buf, 1);
    out.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(columns) * 2, 0);
    for (int i = 0; i < n; ++i) {
      // libltc's 8-bit samples sit around 128.
      const auto v =
          static_cast<std::uint16_t>(static_cast<std::int16_t>((int(buf[i]) - 128) * 256));
      const std::size_t at = (static_cast<std::size_t>(i) * static_cast<std::size_t>(columns) +
                              static_cast<std::size_t>(column - 1)) *
                             2;
      out[at] = static_cast<unsigned char>(v & 0xFF);
      out[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    if (!writeAll(out.data(), out.size())) return 1;
    ltc_encoder_inc_timecode(enc);
  }
  ltc_encoder_free(enc);
  return 0;
}
