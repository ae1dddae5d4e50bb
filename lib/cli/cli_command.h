// Small helpers that console commands share.
#pragma once

#include "containers/pipe.h"

// For long-running output: true when the console went away (the pipe is
// broken), its input ended with nothing left to read, or the next character
// waiting on standard input is Ctrl+C (ETX).
// A waiting character is consumed either way; without input it returns at
// once.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

// "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>"
void cli_print_usage(const char* cmd, const char* arg, const char* usage);
