// The simulator's timed scripts of board changes (--power-input,
// --card-input): one change a line, "@MS " times as --input's. Each whole
// line, cut to 256 bytes and stripped of a trailing CR and blanks, goes to
// the script's reader; a line it does not know is reported on standard
// error as "unknown NAME input line" and the script goes on.
#pragma once

#include <string>
#include <string_view>

// True when the line was a change the reader knows.
using SimScriptReader = bool (*)(std::string_view line);

// With the kernel set up: starts reading the file; false when it cannot be
// opened.
bool sim_script_start(const std::string& path, const char* name, SimScriptReader reader);
