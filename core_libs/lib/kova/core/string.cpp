/*
 * Wraps a standard string in a record taken from the system heap, so callers see only an opaque
 * handle. make builds the record in place and kova_string_free undoes both steps. The printf
 * family goes through format, which measures before it writes, and the searches report a miss as
 * KOVA_STRING_FAILURE. Nothing here locks, so threads that share a string must arrange that
 * themselves.
 */
#include "kova/core/string.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "kova/core/check.h"

// The record comes from the system heap; its text is a standard string.
struct KovaString {
  std::string text;
};

namespace {

// Placement new is needed because malloc gives raw memory, and the standard string must be
// constructed before use.
KovaString* make(std::string text) {
  void* memory = malloc(sizeof(KovaString));
  return new (memory) KovaString{std::move(text)};
}

std::string format(const char* fmt, va_list args, int* result) {
  va_list copy;
  // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
  // writing call.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  *result = n;
  if (n < 0) {
    return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  // n leaves out the terminator: for "%d" with 42, n is 2, the string gets 2 bytes and this call
  // may write 3, the last being the zero the string keeps there anyway.
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

size_t found(size_t position) { return position == std::string::npos ? KOVA_STRING_FAILURE : position; }

}  // namespace

KovaString* kova_string_alloc(void) { return make({}); }
KovaString* kova_string_alloc_set(const KovaString* source) { return make(source->text); }
KovaString* kova_string_alloc_set_str(const char* text) { return make(text); }

KovaString* kova_string_alloc_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  KovaString* s = kova_string_alloc_vprintf(fmt, args);
  va_end(args);
  return s;
}

KovaString* kova_string_alloc_vprintf(const char* fmt, va_list args) {
  int n;
  return make(format(fmt, args, &n));
}

void kova_string_free(KovaString* string) {
  kova_check(string != nullptr);
  // The destructor gives back the text's own buffer; free alone would return just the record.
  string->~KovaString();
  free(string);
}

void kova_string_reserve(KovaString* string, size_t alloc) { string->text.reserve(alloc); }
void kova_string_reset(KovaString* string) {
  string->text.clear();
  string->text.shrink_to_fit();
}

void kova_string_move(KovaString* target, KovaString* source) {
  target->text = std::move(source->text);
  kova_string_free(source);
}

size_t kova_string_hash(const KovaString* string) { return std::hash<std::string>{}(string->text); }
char kova_string_get_char(const KovaString* string, size_t index) {
  kova_check(index < string->text.size());
  return string->text[index];
}
const char* kova_string_get_cstr(const KovaString* string) { return string->text.c_str(); }
void kova_string_set(KovaString* string, const KovaString* source) { string->text = source->text; }
void kova_string_set_str(KovaString* string, const char* text) { string->text = text; }
void kova_string_set_n(KovaString* string, const KovaString* source, size_t offset, size_t length) {
  // substr throws when the offset lies past the end, so that case becomes an empty text. A length
  // past the end is cut: offset 3 and length 10 of "hello" give "lo".
  string->text = offset < source->text.size() ? source->text.substr(offset, length) : std::string{};
}
void kova_string_set_char(KovaString* string, size_t index, char c) {
  kova_check(index < string->text.size());
  string->text[index] = c;
}
// strcmp stops at the first zero byte, while kova_string_equal compares the whole length, so texts
// with a zero inside can compare as 0 and still be unequal.
int kova_string_cmp(const KovaString* a, const KovaString* b) { return std::strcmp(a->text.c_str(), b->text.c_str()); }
int kova_string_cmp_str(const KovaString* a, const char* text) { return std::strcmp(a->text.c_str(), text); }
int kova_string_cmpi_str(const KovaString* a, const char* text) { return strcasecmp(a->text.c_str(), text); }
bool kova_string_equal(const KovaString* a, const KovaString* b) { return a->text == b->text; }
bool kova_string_equal_str(const KovaString* a, const char* text) { return a->text == text; }
bool kova_string_empty(const KovaString* string) { return string->text.empty(); }
size_t kova_string_size(const KovaString* string) { return string->text.size(); }

size_t kova_string_utf8_length(const KovaString* string) {
  size_t count = 0;
  for (unsigned char c : string->text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: of the bytes C3 A9 only C3
    // counts, giving 1.
    count += (c & 0xC0) != 0x80;
  }
  return count;
}

void kova_string_push_back(KovaString* string, char c) { string->text.push_back(c); }
void kova_string_cat(KovaString* string, const KovaString* other) { string->text += other->text; }
void kova_string_cat_str(KovaString* string, const char* text) { string->text += text; }

int kova_string_cat_printf(KovaString* string, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = kova_string_cat_vprintf(string, fmt, args);
  va_end(args);
  return n;
}

int kova_string_cat_vprintf(KovaString* string, const char* fmt, va_list args) {
  int n;
  // The piece is built before the text changes, so an argument may point into this same string. On
  // a format error nothing is added.
  std::string piece = format(fmt, args, &n);
  string->text += piece;
  return n;
}

int kova_string_printf(KovaString* string, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = kova_string_vprintf(string, fmt, args);
  va_end(args);
  return n;
}

int kova_string_vprintf(KovaString* string, const char* fmt, va_list args) {
  int n;
  // The new text is also complete before the old one goes, but here a format error leaves the
  // string empty.
  string->text = format(fmt, args, &n);
  return n;
}

size_t kova_string_search_str(const KovaString* string, const char* needle, size_t start) {
  return found(string->text.find(needle, start));
}
size_t kova_string_search_char(const KovaString* string, char c, size_t start) {
  return found(string->text.find(c, start));
}
size_t kova_string_search_rchar(const KovaString* string, char c, size_t start) {
  // rfind runs from the end of the text and start is just a lower bound: in "a/b/c" a search for
  // '/' finds 3, and with start 4 it fails.
  size_t position = string->text.rfind(c);
  return position == std::string::npos || position < start ? KOVA_STRING_FAILURE : position;
}

void kova_string_replace_at(KovaString* string, size_t pos, size_t len, const char* text) {
  kova_check(pos <= string->text.size());
  string->text.replace(pos, len, text);
}

size_t kova_string_replace_str(KovaString* string, const char* old_text, const char* new_text, size_t start) {
  size_t position = string->text.find(old_text, start);
  if (position == std::string::npos) {
    return KOVA_STRING_FAILURE;
  }
  string->text.replace(position, std::strlen(old_text), new_text);
  return position;
}

bool kova_string_start_with(const KovaString* string, const KovaString* other) {
  return string->text.starts_with(other->text);
}
bool kova_string_start_with_str(const KovaString* string, const char* text) { return string->text.starts_with(text); }
bool kova_string_end_with_str(const KovaString* string, const char* text) { return string->text.ends_with(text); }

void kova_string_left(KovaString* string, size_t index) {
  if (index < string->text.size()) {
    string->text.resize(index);
  }
}

void kova_string_right(KovaString* string, size_t index) {
  string->text.erase(0, index < string->text.size() ? index : string->text.size());
}

void kova_string_mid(KovaString* string, size_t index, size_t size) {
  // The front goes first, so size counts from index: "abcdef" with 2 and 3 becomes "cdef", then
  // "cde".
  kova_string_right(string, index);
  kova_string_left(string, size);
}

void kova_string_trim(KovaString* string, const char* chars) {
  size_t first = string->text.find_first_not_of(chars);
  if (first == std::string::npos) {
    string->text.clear();
    return;
  }
  // A character outside the set exists, so this search succeeds too: "  hi " trimmed of spaces has
  // first 2 and last 3, and keeps 2 bytes.
  size_t last = string->text.find_last_not_of(chars);
  string->text = string->text.substr(first, last - first + 1);
}

void kova_string_to_upper_in_place(KovaString* string) {
  for (char& c : string->text) {
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay whole.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
}
