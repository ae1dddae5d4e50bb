// KovaString: the system's dynamic text, always terminated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct KovaString KovaString;

constexpr size_t KOVA_STRING_FAILURE = static_cast<size_t>(-1);  // "not found"

KovaString* kova_string_alloc(void);
KovaString* kova_string_alloc_set(const KovaString* source);
// text must not be null; it is read up to its zero byte.
KovaString* kova_string_alloc_set_str(const char* text);
KovaString* kova_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// args is used up by the call; the caller still ends it with va_end.
KovaString* kova_string_alloc_vprintf(const char* format, va_list args);
void kova_string_free(KovaString* string);
// An owning handle for C++ code: the text is freed with the handle.
struct KovaStringFree {
  // unique_ptr calls this only for a non-null pointer, so an empty handle does not trip the null
  // check in kova_string_free.
  void operator()(KovaString* string) const { kova_string_free(string); }
};
using KovaStringPtr = std::unique_ptr<KovaString, KovaStringFree>;
void kova_string_reserve(KovaString* string, size_t alloc);
// Empties the text and also asks for its buffer to be given back.
void kova_string_reset(KovaString* string);
// Consumes source: its text goes to target and its record is freed, so the two must be different
// strings.
void kova_string_move(KovaString* target, KovaString* source);
size_t kova_string_hash(const KovaString* string);
char kova_string_get_char(const KovaString* string, size_t index);
// The pointer holds until the text is changed or freed.
const char* kova_string_get_cstr(const KovaString* string);
void kova_string_set(KovaString* string, const KovaString* source);
void kova_string_set_str(KovaString* string, const char* text);
void kova_string_set_n(KovaString* string, const KovaString* source, size_t offset, size_t length);
void kova_string_set_char(KovaString* string, size_t index, char c);
int kova_string_cmp(const KovaString* a, const KovaString* b);
int kova_string_cmp_str(const KovaString* a, const char* text);
int kova_string_cmpi_str(const KovaString* a, const char* text);
bool kova_string_equal(const KovaString* a, const KovaString* b);
bool kova_string_equal_str(const KovaString* a, const char* text);
bool kova_string_empty(const KovaString* string);
size_t kova_string_size(const KovaString* string);
size_t kova_string_utf8_length(const KovaString* string);
void kova_string_push_back(KovaString* string, char c);
void kova_string_cat(KovaString* string, const KovaString* other);
void kova_string_cat_str(KovaString* string, const char* text);
// Returns the number of bytes formatted, or a negative value on a format error.
int kova_string_cat_printf(KovaString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kova_string_cat_vprintf(KovaString* string, const char* format, va_list args);
int kova_string_printf(KovaString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kova_string_vprintf(KovaString* string, const char* format, va_list args);
// The three searches return an index counted from the start of the text, whatever start is.
size_t kova_string_search_str(const KovaString* string, const char* needle, size_t start);
size_t kova_string_search_char(const KovaString* string, char c, size_t start);
size_t kova_string_search_rchar(const KovaString* string, char c, size_t start);
// Crashes when pos is past the end. A pos equal to the size appends, and len is cut at the end of
// the text.
void kova_string_replace_at(KovaString* string, size_t pos, size_t len, const char* text);
// Replaces just the first match at or after start and returns its index. To replace further ones,
// go on from that index plus the length of new_text, or a new_text that contains old_text is
// matched again.
size_t kova_string_replace_str(KovaString* string, const char* old_text, const char* new_text, size_t start);
bool kova_string_start_with(const KovaString* string, const KovaString* other);
bool kova_string_start_with_str(const KovaString* string, const char* text);
bool kova_string_end_with_str(const KovaString* string, const char* text);
// Keeps the first index bytes; a shorter text is unchanged.
void kova_string_left(KovaString* string, size_t index);
// Drops the first index bytes; an index past the end empties the text.
void kova_string_right(KovaString* string, size_t index);
void kova_string_mid(KovaString* string, size_t index, size_t size);
void kova_string_trim(KovaString* string, const char* chars);
void kova_string_to_upper_in_place(KovaString* string);
