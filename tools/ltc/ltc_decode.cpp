// Decodes the LTC on one channel of a WAV file and says whether the frames came through
// whole: every frame one after the previous, none missing, none repeated.
//
//   ltc_decode FILE.wav [--channel C] [--fps N] [--list]
//              [--expect-frames N [--expect-start HH:MM:SS:FF]]
//
// Channels count from 1. The last line is the summary:
//   frames N first HH:MM:SS:FF last HH:MM:SS:FF consecutive yes|no missing M repeated R peak P
// Exit status 0; 2 for bad arguments or an unreadable file; 1 when --expect-frames is given
// and the decode is not N consecutive frames from the expected start (default 01:00:00:00).
// ltc_gen's guard frames just before and after may or may not decode; either way is fine.
#include <ltc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wav_reader.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "ltc_decode: %s\n", why.c_str());
  std::exit(2);
}

std::string text(const SMPTETimecode& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u:%02u", t.hours, t.mins, t.secs, t.frame);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  long channel = 1;
  double fps = 25;
  bool list = false;
  long expect = -1;
  long long expectStart = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after " + a);
      return argv[++i];
    };
    if (a == "--channel") {
      channel = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--fps") {
      fps = std::strtod(value().c_str(), nullptr);
    } else if (a == "--list") {
      list = true;
    } else if (a == "--expect-start") {
      unsigned h, m, sec, f;
      if (std::sscanf(value().c_str(), "%u:%u:%u:%u", &h, &m, &sec, &f) != 4) {
        usage("--expect-start wants HH:MM:SS:FF");
      }
      expectStart = ((static_cast<long long>(h) * 60 + m) * 60 + sec) * 1000 + f;
    } else if (a == "--expect-frames") {
      expect = std::strtol(value().c_str(), nullptr, 10);
    } else if (path.empty()) {
      path = a;
    } else {
      usage("unexpected argument " + a);
    }
  }
  if (path.empty()) usage("no WAV file given");
  if (fps <= 0) usage("bad --fps");

  WavReader wav;
  std::string error;
  if (!wav.open(path, error)) usage(error);
  if (channel < 1 || channel > static_cast<long>(wav.channels)) {
    usage("--channel out of range: the file has " + std::to_string(wav.channels) + " channels");
  }

  LTCDecoder* dec = ltc_decoder_create(static_cast<int>(wav.rate / fps), 64);
  std::vector<float> block(4096);
  ltc_off_t pos = 0;
  long count = 0;
  long missing = 0;
  long repeated = 0;
  long long previous = 0;
  long long firstNumber = 0;
  float peak = 0;
  SMPTETimecode first{};
  SMPTETimecode last{};
  const long perSecond = std::lround(fps);
  for (;;) {
    const std::size_t n =
        wav.readChannel(static_cast<std::uint32_t>(channel - 1), block.data(), block.size());
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(block[i]));
    ltc_decoder_write_float(dec, block.data(), n, pos);
    pos += static_cast<ltc_off_t>(n);
    LTCFrameExt frame;
    while (ltc_decoder_read(dec, &frame)) {
      SMPTETimecode t;
      ltc_frame_to_time(&t, &frame.ltc, 0);
      const long long number =
          ((static_cast<long long>(t.hours) * 60 + t.mins) * 60 + t.secs) * perSecond + t.frame;
      if (list) std::printf("%s\n", text(t).c_str());
      if (count == 0) {
        first = t;
        firstNumber = number;
      } else if (number <= previous) {
        ++repeated;
      } else if (number > previous + 1) {
        missing += number - previous - 1;
      }
      previous = number;
      last = t;
      ++count;
    }
  }
  ltc_decoder_free(dec);

  const bool consecutive = count > 0 && missing == 0 && repeated == 0;
  std::printf("frames %ld first %s last %s consecutive %s missing %ld repeated %ld peak %.6f\n",
              count, count ? text(first).c_str() : "-", count ? text(last).c_str() : "-",
              consecutive ? "yes" : "no", missing, repeated, static_cast<double>(peak));
  if (expect >= 0) {
    // The start given as HH:MM:SS:FF is counted in this file's frame numbering.
    long long start = 3600LL * perSecond;
    if (expectStart >= 0) {
      const long long secs = expectStart / 1000;
      start = secs * perSecond + expectStart % 1000;
    }
    const long long end = start + expect - 1;
    const bool covers = firstNumber <= start && previous >= end;
    const bool onlyGuards = firstNumber >= start - 1 && previous <= end + 1;
    if (!(consecutive && covers && onlyGuards)) return 1;
  }
  return 0;
}
