// The command shell: an interactive console on one pipe.
//
// How it works. The shell runs in its own thread "CliShell" with its own
// event loop. Each byte from the pipe goes through the ANSI parser (a lone
// Esc is told apart by a 10 ms pause) and the finished key is offered to the
// completions, then to the line editor. Enter runs the line: the command is
// looked up in the caller's registry, then in the shell's built-ins ("help",
// "?", "exit"). A command runs in the shell thread when it asks for it;
// otherwise in a thread of its own, named after it, which gets the pipe as
// its standard input and output while the shell waits for its end and reads
// no keys. Other threads may print notifications between the user's lines;
// the shell prints them between keys and commands, never during a command.
// The shell ends on "exit", Ctrl+D, or a broken pipe once no input waits;
// an input the other side ended counts as Ctrl+D after the lines before it.
#pragma once

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell_i.h"
#include "containers/pipe.h"

// The greeting, printed once before the first prompt.
typedef void (*CliShellMotd)(void* context);

typedef enum {
  CliShellRegistryIdGlobal = 0,
  CliShellRegistryIdBuiltinCommands = 1,
  CliShellRegistryIdCount,
} CliShellRegistryId;

// The prompt text may be at most this long ("%s>: " then fits the line).
constexpr size_t CLI_SHELL_PROMPT_MAX = 27;

// `motd`, `pipe` and `registry` are required. The thread is made, not started.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry);
// Before the start only.
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
// Before the start only: the shell frees its pipe side when it ends.
void cli_shell_free_pipe_on_exit(CliShell* shell);
void cli_shell_start(CliShell* shell);
// Waits for the shell's end.
void cli_shell_join(CliShell* shell);
// After the join.
void cli_shell_free(CliShell* shell);

// From any thread but the shell's own: prints `text` (its lines split at
// "\r\n") above the command line and returns once it was printed. Up to 4
// notifications wait in the shell's queue; further callers wait for room.
// A notification to a shell whose loop has ended is dropped at once.
void cli_shell_notification_print(CliShell* shell, const char* text);
