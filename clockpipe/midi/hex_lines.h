// Hex byte lines, read straight off the pipe.
//
// The parser works on the pieces read(2) returns rather than on lines, so that no stdio
// buffer and no line copy sits between the pipe and the send: whatever a read returns is
// scanned at once, every completed line is handed over at its line feed, and a line of any
// length costs no memory beyond the caller's byte store. Whole tokens are read in one go;
// a token cut by the end of a piece goes through a byte-wise state machine that carries it
// into the next piece. Both give the same bytes for any cut of the input.
//
// Grammar of one line: tokens separated by runs of U+0020 (nothing else separates). A token
// is a byte when it is an optional "+" or "-" followed by one or more hex digits (either
// case, leading zeros allowed) whose value is 0..255; "-" only goes with the value 0. Other
// tokens are dropped without a word. A carriage return right before the line feed is not
// part of the line; anywhere else it is an ordinary (non-hex) character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace clockpipe {

namespace hex_lines_detail {

// Classes 0..15 are the hex digits with their value.
enum CharClass : std::uint8_t { kSpace = 16, kLineFeed, kReturn, kPlus, kMinus, kOther };

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kOther;
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = std::uint8_t(c - '0');
  for (unsigned char c = 'a'; c <= 'f'; ++c) {
    t[c] = std::uint8_t(10 + c - 'a');
    t[c - 'a' + 'A'] = std::uint8_t(10 + c - 'a');
  }
  t[' '] = kSpace;
  t['\n'] = kLineFeed;
  t['\r'] = kReturn;
  t['+'] = kPlus;
  t['-'] = kMinus;
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kClass = makeClasses();

}  // namespace hex_lines_detail

class HexLineParser {
 public:
  // The first `capacity` bytes of each line go to `store`; later ones are only counted.
  HexLineParser(std::uint8_t* store, std::size_t capacity) : store_(store), capacity_(capacity) {}

  // Scans one piece of input. At every line feed, onLine(count) is called with the number of
  // bytes the line held (0 for an empty line or one without a single byte token); the first
  // min(count, capacity) of them are in the store until the next call to feed or finish.
  template <typename OnLine>
  void feed(const char* data, std::size_t size, OnLine&& onLine) {
    // The state lives in locals for the scan: stores into the byte store may alias anything,
    // and members would be reloaded after each one.
    State s = state_;
    std::uint8_t* const store = store_;
    const std::size_t capacity = capacity_;
    std::size_t i = 0;
    while (i < size) {
      if (s.token != Token::None || s.pendingCR) {
        if (step(s, data[i++], store, capacity)) lineDone(s, onLine);
        continue;
      }
      // Between tokens: whole tokens are taken in one go, which is most of the input. A
      // token that the end of this piece may cut is left to the byte-wise path, which
      // carries it over to the next piece.
      const char c = data[i];
      if (c == ' ') {
        ++i;
      } else if (c == '\n') {
        ++i;
        lineDone(s, onLine);
      } else if (const std::uint8_t hi = classOf(c),
                 lo = i + 2 < size ? classOf(data[i + 1]) : kOther;
                 (hi | lo) < 16 && (data[i + 2] == ' ' || data[i + 2] == '\n')) {
        // Two digits and a separator: the shape of nearly every token MIDI text is made of.
        if (s.count < capacity) store[s.count] = static_cast<std::uint8_t>(hi * 16 + lo);
        ++s.count;
        i += 2;
      } else {
        // One pass over the token: its value, and whether anything in it is not a digit.
        std::size_t end = i;
        bool negative = false;
        if (c == '+' || c == '-') {
          negative = c == '-';
          ++end;
        }
        const std::size_t digitsFrom = end;
        std::uint32_t value = 0;
        std::size_t strays = 0;
        for (; end < size; ++end) {
          const std::uint8_t cls = hex_lines_detail::kClass[static_cast<unsigned char>(data[end])];
          if (cls < 16) {
            value = value * 16 + cls;
            if (value > 256) value = 256;  // see hexDigit
          } else if (cls == kSpace || cls == kLineFeed) {
            break;
          } else {
            ++strays;
          }
        }
        if (end == size) {
          while (i < size) step(s, data[i++], store, capacity);
          break;
        }
        std::size_t last = end;
        if (data[end] == '\n' && data[end - 1] == '\r') {
          --last;  // a carriage return right before the line feed is not part of the line
          --strays;
        }
        if (strays == 0 && last > digitsFrom && value <= 255 && (!negative || value == 0)) {
          if (s.count < capacity) store[s.count] = static_cast<std::uint8_t>(value);
          ++s.count;
        }
        i = end;
      }
    }
    state_ = s;
  }

  // End of input: a last line without a line feed still counts. onLine is called only when
  // that line held at least one byte.
  template <typename OnLine>
  void finish(OnLine&& onLine) {
    State s = state_;
    if (s.pendingCR) {
      s.pendingCR = false;
      s.token = Token::Invalid;
    }
    endToken(s, store_, capacity_);
    const std::size_t count = s.count;
    s.count = 0;
    state_ = s;
    if (count > 0) onLine(count);
  }

 private:
  static constexpr std::uint8_t kSpace = hex_lines_detail::kSpace;
  static constexpr std::uint8_t kLineFeed = hex_lines_detail::kLineFeed;
  static constexpr std::uint8_t kReturn = hex_lines_detail::kReturn;
  static constexpr std::uint8_t kPlus = hex_lines_detail::kPlus;
  static constexpr std::uint8_t kMinus = hex_lines_detail::kMinus;
  static constexpr std::uint8_t kOther = hex_lines_detail::kOther;
  static std::uint8_t classOf(char c) {
    return hex_lines_detail::kClass[static_cast<unsigned char>(c)];
  }
  enum class Token : std::uint8_t { None, Sign, Digits, Invalid };

  struct State {
    std::size_t count = 0;  // bytes on the current line so far
    std::uint32_t value = 0;
    Token token = Token::None;
    bool negative = false;
    bool pendingCR = false;  // a carriage return whose fate hangs on the next character
  };

  // One byte through the state machine; true at a line feed.
  static bool step(State& s, char ch, std::uint8_t* store, std::size_t capacity) {
    const auto c = static_cast<unsigned char>(ch);
    if (s.pendingCR) {
      s.pendingCR = false;
      if (c != '\n') s.token = Token::Invalid;
    }
    const std::uint8_t cls = hex_lines_detail::kClass[c];
    if (cls < 16) {
      hexDigit(s, cls);
    } else if (cls == kSpace) {
      endToken(s, store, capacity);
    } else if (cls == kLineFeed) {
      endToken(s, store, capacity);
      return true;
    } else if (cls == kReturn) {
      s.pendingCR = true;
    } else if (cls == kPlus || cls == kMinus) {
      sign(s, cls == kMinus);
    } else {
      s.token = Token::Invalid;
    }
    return false;
  }

  template <typename OnLine>
  static void lineDone(State& s, OnLine& onLine) {
    const std::size_t count = s.count;
    s.count = 0;
    onLine(count);
  }

  static void hexDigit(State& s, std::uint8_t d) {
    if (s.token == Token::Digits) {
      // Saturate just above the byte range: the exact size of a value over 255 never matters,
      // and a token of a million zeros must not overflow anything.
      const std::uint32_t v = s.value * 16 + d;
      s.value = v > 256 ? 256 : v;
    } else if (s.token != Token::Invalid) {
      s.token = Token::Digits;
      s.value = d;
    }
  }

  static void sign(State& s, bool negative) {
    if (s.token == Token::None) {
      s.token = Token::Sign;
      s.negative = negative;
    } else {
      s.token = Token::Invalid;
    }
  }

  static void endToken(State& s, std::uint8_t* store, std::size_t capacity) {
    if (s.token == Token::Digits && s.value <= 255 && (!s.negative || s.value == 0)) {
      if (s.count < capacity) store[s.count] = static_cast<std::uint8_t>(s.value);
      ++s.count;
    }
    s.token = Token::None;
    s.negative = false;
  }

  std::uint8_t* store_;
  std::size_t capacity_;
  State state_;
};

}  // namespace clockpipe
