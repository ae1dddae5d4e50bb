/*
 * Each helper works in place on the caller's one string: a match cuts off its front, while a miss
 * leaves it whole, so more bytes can be appended and the search repeated.
 */
#include "updater/sl_updater/sl_updater_text.h"

#include <cstring>

namespace {

// Far more than the longest prompt or version line.
constexpr size_t kMaxPendingText = 512;
constexpr size_t kKeptText = 256;

}  // namespace

bool sl_updater_text_seen(KovaString* text, const char* prompt) {
  const size_t at = kova_string_search_str(text, prompt, 0);
  if (at == KOVA_STRING_FAILURE) return false;
  kova_string_right(text, at + strlen(prompt));
  return true;
}

bool sl_updater_text_version(KovaString* text, KovaString* version) {
  const size_t at = kova_string_search_str(text, "BootLoader Version", 0);
  if (at == KOVA_STRING_FAILURE) return false;
  // Searching from `at` skips CRs of earlier lines and keeps `cr - at` from going negative.
  const size_t cr = kova_string_search_char(text, '\r', at);
  if (cr == KOVA_STRING_FAILURE) return false;
  kova_string_set_n(version, text, at, cr - at);
  kova_string_right(text, cr);
  return true;
}

void sl_updater_text_bound(KovaString* text) {
  const size_t size = kova_string_size(text);
  // 513 bytes become the newest 256; 512 stay untouched.
  if (size > kMaxPendingText) kova_string_right(text, size - kKeptText);
}
