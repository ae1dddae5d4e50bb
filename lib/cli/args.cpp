/*
 * Takes arguments off the front of a command's text, changing that text in place. The readers
 * measure the first word, copy or parse it, and only then consume it, which is what leaves the
 * text intact on failure. Consuming also trims, so the next read starts at a word.
 */
#include "cli/args.h"

#include "kova/core/check.h"
#include "toolbox/strint/strint.h"

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// Drops the first `length` characters and the white space around the rest.
void consume(KovaString* args, size_t length) {
  kova_string_right(args, length);
  kova_string_trim(args, kWhiteSpace);
}

}  // namespace

size_t args_get_first_word_length(KovaString* args) {
  kova_check(args != nullptr);
  size_t space = kova_string_search_char(args, ' ', 0);
  // Only a space ends a word: a tab inside the text stays part of it.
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
    // For "a b" c with its quotes, closing is 4: three characters from index 1 give a b, and
    // consuming five leaves c.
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
  // Parsed into a local first, so a failure leaves the caller's value untouched too.
  if (strint_to_int32(kova_string_get_cstr(args), nullptr, &number, 10) != StrintParseNoError) return false;
  *value = number;
  consume(args, length);
  return true;
}
