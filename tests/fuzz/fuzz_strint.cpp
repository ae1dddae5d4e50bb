// Number parsing against its header's rules: a model written from those
// rules must agree with strint on the result, the value and the end; on an
// error nothing the caller gave may change.
//
// Input: the base (0, or 2..36), then the text.
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "toolbox/strint/strint.h"

namespace {

// What the model predicts for one parse. `abs` and `end` mean something only when `ok` is set;
// `sign_error` is set only on a failure, and `end` is an offset into the text, not a pointer.
struct Expect {
  bool ok;
  bool sign_error;  // the failure a sign causes
  uint64_t abs;
  bool negative;
  size_t end;
};

// The 99 for a non-digit is above the largest base, 36, so the digit loop in `model` stops on it,
// and on the '\0' that `at` gives past the end.
int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The limits are magnitudes, one for each sign. A `max_negative` of 0 marks an unsigned target,
// where a minus is refused before any digit is read, so even "-0" is a sign error.
Expect model(const std::string& text, unsigned base, uint64_t max_negative, uint64_t max_positive) {
  Expect e{false, false, 0, false, 0};
  size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) p++;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    e.negative = text[p] == '-';
    p++;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
      e.sign_error = true;  // one sign only
      return e;
    }
    if (e.negative && max_negative == 0) {
      e.sign_error = true;
      return e;
    }
  }
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  bool zero_counts = false;  // a lone "0" prefix is itself the number 0
  // A prefix gives the base when none is asked and is skipped all the same.
  if (at(p) == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X')) {
    // The prefix is skipped under any base: in base 16, "0b1" gives 1, not 0xb1. A bare "0x" has
    // no digits after it and fails.
    if (base == 0) base = 16;
    p += 2;
  } else if (at(p) == '0' && (at(p + 1) == 'b' || at(p + 1) == 'B')) {
    if (base == 0) base = 2;
    p += 2;
  } else if (at(p) == '0') {
    if (base == 0) base = 8;
    // With base 0, "08" takes base 8, stops at the '8' and succeeds with value 0 and end 1.
    zero_counts = true;
    p++;
  } else if (base == 0) {
    base = 10;
  }
  unsigned __int128 value = 0;
  bool digits = false;
  while (digit_of(at(p)) < static_cast<int>(base)) {
    value = value * base + static_cast<unsigned>(digit_of(at(p)));
    // One past the 64-bit maximum stays above every limit, and times 36 still fits in 128 bits, so
    // a long run of digits cannot wrap back into range.
    if (value > (unsigned __int128){UINT64_MAX}) value = (unsigned __int128){UINT64_MAX} + 1;  // saturate
    digits = true;
    p++;
  }
  if (!digits && !zero_counts) return e;
  // For int32, "-2147483648" passes and "2147483648" does not.
  if (value > (e.negative ? max_negative : max_positive)) return e;
  e.ok = true;
  e.abs = static_cast<uint64_t>(value);
  e.end = p;
  return e;
}

[[noreturn]] void disagree(const std::string& text, unsigned base, const char* what) {
  std::fprintf(stderr, "text \"%s\" base %u\n", text.c_str(), base);
  fuzz_fail_plain(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned base = data[0] % 37;
  if (base == 1) base = 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Cutting at the first NUL makes the model stop where the parser does.
  text = text.c_str();  // the parser sees a C string

  // An address outside the text, so a write to `end` on an error shows.
  char sentinel_text = 0;
  char* const sentinel = &sentinel_text;
  {
    Expect e = model(text, base, 0, UINT32_MAX);
    uint32_t out = 0xA5A5A5A5u;
    char* end = sentinel;
    StrintParseError r = strint_to_uint32(text.c_str(), &end, &out, static_cast<uint8_t>(base));
    if ((r == StrintParseNoError) != e.ok) disagree(text, base, "uint32: success differs from the rules");
    if (e.ok) {
      if (out != e.abs) disagree(text, base, "uint32: wrong value");
      if (end != text.c_str() + e.end) disagree(text, base, "uint32: wrong end");
    } else {
      if (out != 0xA5A5A5A5u || end != sentinel) disagree(text, base, "uint32: an error changed the output");
      // Only sign faults are held to a particular code; other failures may return any error.
      if (e.sign_error && r != StrintParseSignError) disagree(text, base, "uint32: a sign fault not told as such");
    }
  }
  {
    Expect e = model(text, base, uint64_t{1} << 31, INT32_MAX);
    int32_t out = 0x5A5A5A5A;
    char* end = sentinel;
    StrintParseError r = strint_to_int32(text.c_str(), &end, &out, static_cast<uint8_t>(base));
    if ((r == StrintParseNoError) != e.ok) disagree(text, base, "int32: success differs from the rules");
    if (e.ok) {
      // Negated in 64 bits, since a magnitude of 2147483648 does not fit in int32_t.
      int64_t want = e.negative ? -static_cast<int64_t>(e.abs) : static_cast<int64_t>(e.abs);
      if (out != want) disagree(text, base, "int32: wrong value");
      if (end != text.c_str() + e.end) disagree(text, base, "int32: wrong end");
    } else {
      if (out != 0x5A5A5A5A || end != sentinel) disagree(text, base, "int32: an error changed the output");
      if (e.sign_error && r != StrintParseSignError) disagree(text, base, "int32: a sign fault not told as such");
    }
  }
  return 0;
}
