/*
 * Collects a key line from reads of any size, keeping its state in the caller's struct between
 * calls.
 */
#include "cli_socket/cli_socket_key.h"

#include "kova/core/check.h"

size_t cli_socket_key_line_take(CliSocketKeyLine* line, const uint8_t* data, size_t size, bool* ended) {
  kova_check(line != nullptr && ended != nullptr && (data != nullptr || size == 0));
  *ended = false;
  size_t used = 0;
  while (used < size) {
    const char c = static_cast<char>(data[used++]);
    const bool lf_of_cr = line->drop_lf && c == '\n';
    line->drop_lf = false;
    if (lf_of_cr) continue;
    if (c == '\r' || c == '\n') {
      // Given "ab\r\n", this call takes 3 bytes; the next one swallows the LF instead of ending an
      // empty line.
      line->drop_lf = c == '\r';
      *ended = true;
      break;
    }
    // Excess bytes are taken but not stored.
    if (line->length < line->text.size()) line->text[line->length++] = c;
  }
  return used;
}

void cli_socket_key_line_clear(CliSocketKeyLine* line) {
  kova_check(line != nullptr);
  // Through a volatile pointer, so that the wipe is not left out.
  volatile char* text = line->text.data();
  for (size_t i = 0; i < line->text.size(); i++) text[i] = '\0';
  // `drop_lf` stays set, since that LF may still come.
  line->length = 0;
}
