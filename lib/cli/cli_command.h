// Small helpers that console commands share.
#pragma once

#include "containers/pipe.h"
#include "toolbox/trust_files/trust_files.h"

// For long-running output: true when the console went away (the pipe is
// broken), its input ended with nothing left to read, or the next character
// waiting on standard input is Ctrl+C (ETX).
// A waiting character is consumed either way; without input it returns at
// once.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

// "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>"
void cli_print_usage(const char* cmd, const char* arg, const char* usage);

// On a console whose far end is a peer on the network (pipe_is_remote):
// true, with the refusal printed and logged, when the trust list keeps
// `path` from that use. The device's own console is never refused.
bool cli_trust_refused(PipeSide* pipe, const char* path, TrustFilesUse use);
