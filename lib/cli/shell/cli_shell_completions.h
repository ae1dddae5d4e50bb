// Completion of the command name being typed in a shell.
//
// How it works. Tab collects the command names of both registries that start
// with the word before the cursor. One match is put into the line at once;
// otherwise the matches are drawn under the command line in 3 columns of 30
// characters, filled row by row, with one highlighted. While the list is
// shown the arrow keys move the highlight, Tab moves it right, Enter takes
// it, Esc closes the list, and any other key closes the list and then goes
// on to the line editor. The terminal cursor stays on the command line: the
// list is drawn below it and the cursor is moved back up.
#pragma once

#include <cstddef>

#include "cli/shell/cli_shell_i.h"
#include "cli/shell/cli_shell_line.h"

constexpr size_t CLI_SHELL_COMPLETIONS_COLUMNS = 3;
constexpr size_t CLI_SHELL_COMPLETIONS_COLUMN_WIDTH = 30;

typedef enum : uint8_t {
  CliShellCompletionSegmentTypeCommand = 0,    // the cursor is in the command name
  CliShellCompletionSegmentTypeArguments = 1,  // past it: nothing is completed
} CliShellCompletionSegmentType;

typedef struct {
  CliShellCompletionSegmentType type;
  size_t start;
  size_t length;
} CliShellCompletionSegment;

typedef enum : uint8_t {
  CliShellCompletionsActionOpen = 0,
  CliShellCompletionsActionClose = 1,
  CliShellCompletionsActionUp = 2,
  CliShellCompletionsActionDown = 3,
  CliShellCompletionsActionLeft = 4,
  CliShellCompletionsActionRight = 5,
  CliShellCompletionsActionSelect = 6,
  CliShellCompletionsActionSelectNoClose = 7,
  CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

typedef struct CliShellCompletions CliShellCompletions;

// `registries`: the shell's two, the global one first, then the built-ins.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
// Redraws the list when it is shown (after a notification was printed).
void cli_shell_completions_full_rerender(CliShellCompletions* completions);

// The completions' keys, tried before the line editor's; the context of its
// actions is the CliShellCompletions.
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
