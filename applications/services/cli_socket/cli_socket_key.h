// The key line a console client types before its shell starts: LF, CR or
// CR LF ends it (the LF of a CR LF may come in a later read); only as many
// bytes are kept as tell a key of the longest length from a longer line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "toolbox/remote_access/remote_access.h"

typedef struct {
  std::array<char, REMOTE_ACCESS_KEY_MAX + 1> text;
  size_t length;  // at most the text's size: longer lines stop counting there
  bool drop_lf;   // the line ended with a CR: an LF next belongs to it
} CliSocketKeyLine;

// Takes bytes of `data` until a line ended (then *ended is set) or all are
// taken; returns the count taken.
size_t cli_socket_key_line_take(CliSocketKeyLine* line, const uint8_t* data, size_t size, bool* ended);
// Wipes the text once it was compared.
void cli_socket_key_line_clear(CliSocketKeyLine* line);
