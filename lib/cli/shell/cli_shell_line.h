// The command line being typed in a shell, with a history of executed lines.
//
// How it works. The history has 10 slots of text: slot 0 is the line being
// edited, slot 1 the newest executed line. Up and Down select a slot to show;
// the shown entry is copied into slot 0 as soon as it is edited, so the
// history itself never changes under the user's keys. Executing a line puts
// it at slot 1 (moving it there when it already was in the history) and
// opens a fresh slot 0, so up to 9 executed lines are kept, newest first.
// Every action redraws what it changed on the terminal with ANSI control
// sequences, written to the shell thread's standard output and flushed.
#pragma once

#include <cstddef>

#include "cli/shell/cli_shell_i.h"
#include "kova/core/string.h"

constexpr size_t CLI_SHELL_LINE_HISTORY_SIZE = 10;
// The longest line a user may type. Keys past it are dropped (the user is
// told once) and the line is then not run, so that no console client can
// make a shell's line take the heap.
constexpr size_t CLI_SHELL_LINE_MAX = 4096;
// The formatted prompt "%s>: " stays within this; the shell's prompt text
// within 3 characters less.
constexpr size_t CLI_SHELL_LINE_PROMPT_MAX = 30;

typedef enum : uint8_t {
  CliCharClassWord = 0,   // digits, A-Z, a-z, "_"
  CliCharClassSpace = 1,  // the space
  CliCharClassOther = 2,
} CliCharClass;

typedef enum : uint8_t {
  CliSkipDirectionLeft = 0,
  CliSkipDirectionRight = 1,
} CliSkipDirection;

typedef struct CliShellLine CliShellLine;

// One empty editing slot; `shell` gives the prompt and runs the lines.
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);

// "\r\n" and the formatted prompt.
void cli_shell_line_prompt(CliShellLine* line);
// "%s>: " with the shell's prompt (empty when it has none) into `buffer`.
void cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t length);
size_t cli_shell_line_prompt_length(CliShellLine* line);
// Redraws the prompt and the selected line, cursor in place (after a
// notification was printed over it).
void cli_shell_line_full_rerender(CliShellLine* line);

KovaString* cli_shell_line_get_selected(CliShellLine* line);
KovaString* cli_shell_line_get_editing(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
// Set by "exit": no fresh prompt after the command.
void cli_shell_line_set_about_to_exit(CliShellLine* line);
// A history entry being shown is copied into the editing slot, which
// becomes the selected one, before anything changes the text.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);

// The line editor's keys; the context of its actions is the CliShellLine.
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
