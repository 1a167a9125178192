// Shared by the fuzz targets: what to do when a property that must hold for
// every input does not, and small helpers to take an input apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Ends the run at once: libFuzzer keeps the input as a finding, and the corpus
// replay fails its test.
#define FUZZ_REQUIRE(condition) \
  ((condition) ? (void)0 : FuzzFailure(#condition, __FILE__, __LINE__))

[[noreturn]] inline void FuzzFailure(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view InputText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input up to its first zero byte, and what follows that byte.
inline std::string_view TakeUpToZero(std::string_view& input) {
  size_t zero = input.find('\0');
  std::string_view head = input.substr(0, zero);
  input = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);
  return head;
}

inline bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

// A text of 1 to 18 decimal digits, and its value; plain numbers like these
// are what ports, status codes and lengths normally hold.
inline bool PlainDigits(std::string_view text, long long& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (!IsDecimalDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

inline std::string AsciiLowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}
