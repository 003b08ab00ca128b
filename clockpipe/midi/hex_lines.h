// Hex byte lines, read straight off the pipe.
//
// The parser is a byte-at-a-time state machine rather than a line reader so that no stdio
// buffer and no line copy sits between read(2) and the send: whatever a read returns is
// scanned at once, every completed line is handed over at its line feed, and a line of any
// length costs no memory beyond the caller's byte store.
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
  for (int d = 0; d < 10; ++d) t[std::size_t('0' + d)] = std::uint8_t(d);
  for (int d = 0; d < 6; ++d) {
    t[std::size_t('a' + d)] = std::uint8_t(10 + d);
    t[std::size_t('A' + d)] = std::uint8_t(10 + d);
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
    for (std::size_t i = 0; i < size; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (pendingCR_) {
        pendingCR_ = false;
        if (c != '\n') invalidChar();
      }
      const std::uint8_t cls = hex_lines_detail::kClass[c];
      if (cls < 16) {
        hexDigit(cls);
      } else if (cls == kSpace) {
        endToken();
      } else if (cls == kLineFeed) {
        endToken();
        const std::size_t count = count_;
        count_ = 0;
        onLine(count);
      } else if (cls == kReturn) {
        pendingCR_ = true;
      } else if (cls == kPlus || cls == kMinus) {
        sign(cls == kMinus);
      } else {
        invalidChar();
      }
    }
  }

  // End of input: a last line without a line feed still counts. onLine is called only when
  // that line held at least one byte.
  template <typename OnLine>
  void finish(OnLine&& onLine) {
    if (pendingCR_) {
      pendingCR_ = false;
      invalidChar();
    }
    endToken();
    const std::size_t count = count_;
    count_ = 0;
    if (count > 0) onLine(count);
  }

 private:
  static constexpr std::uint8_t kSpace = hex_lines_detail::kSpace;
  static constexpr std::uint8_t kLineFeed = hex_lines_detail::kLineFeed;
  static constexpr std::uint8_t kReturn = hex_lines_detail::kReturn;
  static constexpr std::uint8_t kPlus = hex_lines_detail::kPlus;
  static constexpr std::uint8_t kMinus = hex_lines_detail::kMinus;
  enum class Token : std::uint8_t { None, Sign, Digits, Invalid };

  void hexDigit(std::uint8_t d) {
    if (token_ == Token::Digits) {
      // Saturate just above the byte range: the exact size of a value over 255 never matters,
      // and a token of a million zeros must not overflow anything.
      const std::uint32_t v = value_ * 16 + d;
      value_ = v > 256 ? 256 : v;
    } else if (token_ != Token::Invalid) {
      token_ = Token::Digits;
      value_ = d;
    }
  }

  void sign(bool negative) {
    if (token_ == Token::None) {
      token_ = Token::Sign;
      negative_ = negative;
    } else {
      token_ = Token::Invalid;
    }
  }

  void invalidChar() { token_ = Token::Invalid; }

  void endToken() {
    if (token_ == Token::Digits && value_ <= 255 && (!negative_ || value_ == 0)) {
      if (count_ < capacity_) store_[count_] = static_cast<std::uint8_t>(value_);
      ++count_;
    }
    token_ = Token::None;
    negative_ = false;
  }

  std::uint8_t* store_;
  std::size_t capacity_;
  std::size_t count_ = 0;
  std::uint32_t value_ = 0;
  Token token_ = Token::None;
  bool negative_ = false;
  bool pendingCR_ = false;
};

}  // namespace clockpipe
