#include "cli/args.h"

#include "kova/core/check.h"

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The number parser of the support utilities, for a signed 32-bit result:
// white space, one sign, a base prefix ("0x", "0b" or a leading "0") that
// is skipped even when the base is given, digits up to the first one that
// is not below the base, overflow against the limit of the sign. A lone
// "0" prefix with no digit after it is the number 0.
bool parse_int32(const char* text, uint32_t base, int32_t* out) {
  while (is_space(*text)) text++;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    text++;
    if (*text == '+' || *text == '-') return false;
  }
  uint32_t inferred = 10;
  if (text[0] == '0' && lower(text[1]) == 'x') {
    inferred = 16;
    text += 2;
  } else if (text[0] == '0' && lower(text[1]) == 'b') {
    inferred = 2;
    text += 2;
  } else if (text[0] == '0') {
    inferred = 8;
    text += 1;
  }
  if (base == 0) base = inferred;

  const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint64_t value = 0;
  bool any_digit = false;
  for (;; text++) {
    const auto digit = static_cast<uint64_t>(digit_value(*text));
    if (digit >= base) break;
    if (value > limit / base || value * base > limit - digit) return false;
    value = value * base + digit;
    any_digit = true;
  }
  if (!any_digit && inferred != 8) return false;
  *out = static_cast<int32_t>(negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value));
  return true;
}

// Drops the first `length` characters and the white space around the rest.
void consume(KovaString* args, size_t length) {
  kova_string_right(args, length);
  kova_string_trim(args, kWhiteSpace);
}

}  // namespace

size_t args_get_first_word_length(KovaString* args) {
  kova_check(args != nullptr);
  size_t space = kova_string_search_char(args, ' ', 0);
  return space == KOVA_STRING_FAILURE ? kova_string_size(args) : space;
}

bool args_read_string_and_trim(KovaString* args, KovaString* word) {
  kova_check(word != nullptr);
  const size_t length = args_get_first_word_length(args);
  if (length == 0) return false;
  kova_string_set_n(word, args, 0, length);
  consume(args, length);
  return true;
}

bool args_read_probably_quoted_string_and_trim(KovaString* args, KovaString* word) {
  kova_check(args != nullptr && word != nullptr);
  if (kova_string_size(args) >= 2 && kova_string_get_char(args, 0) == '"') {
    const size_t closing = kova_string_search_char(args, '"', 1);
    if (closing == KOVA_STRING_FAILURE) return false;
    kova_string_set_n(word, args, 1, closing - 1);
    consume(args, closing + 1);
    return true;
  }
  return args_read_string_and_trim(args, word);
}

bool args_read_int_and_trim(KovaString* args, int32_t* value) {
  kova_check(value != nullptr);
  const size_t length = args_get_first_word_length(args);
  if (length == 0) return false;
  int32_t number = 0;
  if (!parse_int32(kova_string_get_cstr(args), 10, &number)) return false;
  *value = number;
  consume(args, length);
  return true;
}
