// The console commands every build carries: "log", "uptime", "top",
// "free", "free_blocks" and "echo". Each is a CliCommandExecuteCallback run
// in its own command thread with the console's pipe as standard input and
// output; the context is ignored. Output lines end with "\r\n".
#pragma once

#include "containers/pipe.h"
#include "kova/core/string.h"

// Follows the log on the console until Ctrl+C or the console goes away;
// an optional level name sets the level meanwhile ("?" lists them).
void cli_command_log(PipeSide* pipe, KovaString* args, void* context);
void cli_command_uptime(PipeSide* pipe, KovaString* args, void* context);
// A live thread table; the argument is the refresh interval in ms (default
// 1000; 0 or less prints one table).
void cli_command_top(PipeSide* pipe, KovaString* args, void* context);
void cli_command_free(PipeSide* pipe, KovaString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, KovaString* args, void* context);
void cli_command_echo(PipeSide* pipe, KovaString* args, void* context);
