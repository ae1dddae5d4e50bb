// Reading a console command's argument text word by word. Each call looks at
// the front of the text, takes one word (or quoted words, or a number) off
// it and trims the rest, so a command reads its arguments in order and sees
// what is left. A call that finds nothing it can take returns false and
// leaves the text as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/string.h"

// The position of the first space, or the length when there is none.
size_t args_get_first_word_length(KovaString* args);

// The first word into `word`; false when it is empty (the text is empty or
// starts with a space).
bool args_read_string_and_trim(KovaString* args, KovaString* word);

// A text that starts with a double quote gives everything up to the next
// one, spaces kept, quotes dropped; false when there is no closing quote.
// Any other text is read as by args_read_string_and_trim.
bool args_read_probably_quoted_string_and_trim(KovaString* args, KovaString* word);

// A base-10 number at the front of the text (a base prefix such as "0x" is
// skipped, the digits still read in base 10), then the first word is
// dropped; false when there is no such number or it does not fit.
bool args_read_int_and_trim(KovaString* args, int32_t* value);
