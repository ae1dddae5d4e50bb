/*
 * Holds the line being typed and a short history, and edits both the text and its picture on the
 * terminal as keys arrive. Slot 0 is the line in work and the higher slots are earlier commands;
 * the selected slot is the one on screen. Each edit changes the string and sends escape sequences
 * for the same change, so the two must stay in step. Enter trims the line, files it in the
 * history, opens an empty slot 0, and only then has the shell run a copy and prints the next
 * prompt.
 */
#include "cli/shell/cli_shell_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"

struct CliShellLine {
  size_t history_position;  // the selected slot; 0 is the line being edited
  size_t line_position;     // cursor, in characters of the selected slot
  // Slots below history_entries each own a string, from the newest command at 1 to the oldest; the
  // ones above are not to be read or freed.
  KovaString* history[CLI_SHELL_LINE_HISTORY_SIZE];
  size_t history_entries;  // slots in use, 1 to 10
  CliShell* shell;
  // Set once and not cleared again. Enter reads it after the command has run, to leave out the
  // next prompt.
  bool about_to_exit;
  // More was typed than a line holds: the line is not run.
  bool overflowed;
};

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

struct Prompt {
  char text[CLI_SHELL_LINE_PROMPT_MAX + 1];
  size_t length;
};

Prompt format_prompt(CliShellLine* line) {
  Prompt prompt{};
  cli_shell_line_format_prompt(line, prompt.text, sizeof(prompt.text));
  prompt.length = strlen(prompt.text);
  return prompt;
}

// Editing actions fetch this after cli_shell_line_ensure_not_overwriting_history, which can switch
// the selection to slot 0; a pointer taken earlier would change the history entry.
KovaString* selected(CliShellLine* line) { return line->history[line->history_position]; }
size_t selected_length(CliShellLine* line) { return kova_string_size(selected(line)); }

// Terminal column of the cursor (1-based), after the prompt.
size_t cursor_column(CliShellLine* line) { return format_prompt(line).length + line->line_position + 1; }

CliCharClass char_class(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
    return CliCharClassWord;
  }
  return c == ' ' ? CliCharClassSpace : CliCharClassOther;
}

// The cursor position after the run of characters of one class next to the
// cursor in `direction`.
size_t cli_shell_line_skip_run(CliShellLine* line, CliSkipDirection direction) {
  const char* text = kova_string_get_cstr(selected(line));
  size_t length = selected_length(line);
  size_t position = line->line_position;
  if (direction == CliSkipDirectionLeft) {
    if (position == 0) return 0;
    // The first character decides which class is skipped, so spaces are a run of their own: in
    // "log -v" moving left from 6 stops at 5, 4, 3 and 0.
    CliCharClass run = char_class(text[position - 1]);
    while (position > 0 && char_class(text[position - 1]) == run) position--;
  } else {
    if (position >= length) return length;
    CliCharClass run = char_class(text[position]);
    while (position < length && char_class(text[position]) == run) position++;
  }
  return position;
}

bool cli_shell_line_input_ctrl_c(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  kova_string_reset(line->history[0]);
  line->line_position = 0;
  line->history_position = 0;
  line->overflowed = false;
  cli_shell_printf("^C");
  cli_shell_line_prompt(line);
  return true;
}

bool cli_shell_line_input_eot(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  line->about_to_exit = true;
  cli_shell_printf("^D");
  cli_shell_flush();
  KovaString* command = kova_string_alloc_set_str("exit");
  cli_shell_execute_command(line->shell, command);
  kova_string_free(command);
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_cr(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  if (line->overflowed) {
    // A cut line could run something else than what was typed.
    cli_shell_line_ensure_not_overwriting_history(line);
    kova_string_reset(selected(line));
    line->line_position = 0;
    line->overflowed = false;
    cli_shell_printf("\r\n\033[31mline not run: longer than %zu characters\033[0m", CLI_SHELL_LINE_MAX);
    cli_shell_line_prompt(line);
    cli_shell_flush();
    return true;
  }
  // Trimmed before the comparison below, so " help " and "help" become one history entry.
  kova_string_trim(selected(line), kWhiteSpace);
  if (kova_string_empty(selected(line))) {
    // The cursor may have stood behind trimmed spaces.
    line->line_position = 0;
    line->history_position = 0;
    cli_shell_line_prompt(line);
    return true;
  }

  KovaString* command = kova_string_alloc_set(selected(line));
  // A line typed again is treated as if its old entry had been picked. No two entries are equal,
  // so the first match is enough.
  if (line->history_position == 0) {
    for (size_t i = 1; i < line->history_entries; i++) {
      if (kova_string_equal(line->history[i], command)) {
        line->history_position = i;
        break;
      }
    }
  }
  // With "b" typed over the history c, b, a, slot 2 is taken out and a moves down into it; the
  // shift below then gives an empty slot 0 followed by b, c, a.
  if (line->history_position > 0) {
    // The entry leaves its place and comes back as the newest.
    KovaString* taken = line->history[line->history_position];
    for (size_t i = line->history_position; i + 1 < line->history_entries; i++) {
      line->history[i] = line->history[i + 1];
    }
    line->history_entries--;
    line->history[line->history_entries] = nullptr;
    kova_string_set(line->history[0], taken);
    kova_string_free(taken);
  }
  // The oldest entry makes room, or the shift below would write past the array. After a repeated
  // line a slot is already free.
  if (line->history_entries == CLI_SHELL_LINE_HISTORY_SIZE) {
    line->history_entries--;
    kova_string_free(line->history[line->history_entries]);
    line->history[line->history_entries] = nullptr;
  }
  // From the top down, so that no pointer is overwritten before it was moved up.
  for (size_t i = line->history_entries; i > 0; i--) {
    line->history[i] = line->history[i - 1];
  }
  // The old string now belongs to slot 1, so slot 0 needs a new one rather than a reset.
  line->history[0] = kova_string_alloc();
  line->history_entries++;
  line->line_position = 0;
  line->history_position = 0;

  // The command may write from its own thread: what the shell wrote goes first.
  cli_shell_printf("\r\n");
  cli_shell_flush();
  cli_shell_execute_command(line->shell, command);
  kova_string_free(command);
  if (!line->about_to_exit) cli_shell_line_prompt(line);
  cli_shell_flush();
  return true;
}

// Up goes to older entries and stops at the oldest, Down stops at slot 0; at either end nothing is
// redrawn. The unfinished line waits in slot 0 and comes back with Down, unless an entry was
// edited in between.
bool cli_shell_line_input_up_down(CliKeyCombo combo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  size_t position = line->history_position;
  if (combo.key == CliKeyUp && position + 1 < line->history_entries) position++;
  if (combo.key == CliKeyDown && position > 0) position--;
  if (position != line->history_position) {
    line->history_position = position;
    line->line_position = selected_length(line);
    // The final erase removes what is left of a longer line shown before.
    cli_shell_printf("\033[1G%s%s\033[0K", format_prompt(line).text, kova_string_get_cstr(selected(line)));
    cli_shell_flush();
  }
  return true;
}

bool cli_shell_line_input_left_right(CliKeyCombo combo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  if (combo.key == CliKeyLeft && line->line_position > 0) {
    line->line_position--;
    cli_shell_printf("\033[1D");
  } else if (combo.key == CliKeyRight && line->line_position < selected_length(line)) {
    line->line_position++;
    cli_shell_printf("\033[1C");
  }
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_home(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  line->line_position = 0;
  cli_shell_printf("\033[%zuG", cursor_column(line));
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_end(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  line->line_position = selected_length(line);
  cli_shell_printf("\033[%zuG", cursor_column(line));
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_bksp(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  if (line->line_position == 0) {
    cli_shell_printf("\a");
  } else {
    KovaString* text = selected(line);
    line->line_position--;
    kova_string_replace_at(text, line->line_position, 1, "");
    const size_t after = kova_string_size(text) - line->line_position;
    // With the cursor after "ab" in "abc", b goes: one column back, "c" is printed over it, the
    // old last c is erased, and the cursor goes back 1.
    cli_shell_printf("\033[1D%s\033[0K", kova_string_get_cstr(text) + line->line_position);
    if (after > 0) cli_shell_printf("\033[%zuD", after);
  }
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_ctrl_l(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  // Clears the screen and the scrollback, then draws the same line in the top row; the text and
  // cursor stay as they were.
  cli_shell_printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG", format_prompt(line).text,
                   kova_string_get_cstr(selected(line)), cursor_column(line));
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_ctrl_left_right(CliKeyCombo combo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  line->line_position =
      cli_shell_line_skip_run(line, combo.key == CliKeyLeft ? CliSkipDirectionLeft : CliSkipDirectionRight);
  cli_shell_printf("\033[%zuG", cursor_column(line));
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_ctrl_bksp(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  const size_t start = cli_shell_line_skip_run(line, CliSkipDirectionLeft);
  KovaString* text = selected(line);
  kova_string_replace_at(text, start, line->line_position - start, "");
  line->line_position = start;
  const size_t column = cursor_column(line);
  cli_shell_printf("\033[%zuG%s\033[0K\033[%zuG", column, kova_string_get_cstr(text) + start, column);
  cli_shell_flush();
  return true;
}

// Ctrl+U: the text before the cursor goes, as in a terminal's line editor.
bool cli_shell_line_input_ctrl_u(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  KovaString* text = selected(line);
  // Kept because it is both the number of characters to delete and the distance back on the
  // terminal, and line_position is about to be 0.
  const size_t cut = line->line_position;
  kova_string_replace_at(text, 0, cut, "");
  line->line_position = 0;
  // Moved relative to the cursor, as a completion is: the typing may stand
  // on a row of its own after a log line.
  if (cut > 0) cli_shell_printf("\033[%zuD", cut);
  cli_shell_printf("%s\033[0K", kova_string_get_cstr(text));
  if (kova_string_size(text) > 0) cli_shell_printf("\033[%zuD", kova_string_size(text));
  cli_shell_flush();
  return true;
}

// Ctrl+K: the text from the cursor to the end goes.
bool cli_shell_line_input_ctrl_k(CliKeyCombo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  kova_string_left(selected(line), line->line_position);
  cli_shell_printf("\033[0K");
  cli_shell_flush();
  return true;
}

bool cli_shell_line_input_normal(CliKeyCombo combo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  if (combo.modifiers != CliModKeyNo || combo.key < CliKeySpace || combo.key > '~') return false;
  cli_shell_line_ensure_not_overwriting_history(line);
  KovaString* text = selected(line);
  if (kova_string_size(text) >= CLI_SHELL_LINE_MAX) {
    // Said once; the rest of the line is dropped until Enter or Ctrl+C.
    if (!line->overflowed) {
      // Deleting text makes room again but doesn't lift this, because the dropped characters are
      // still missing.
      line->overflowed = true;
      cli_shell_printf(
          "\r\n\033[31mline too long: at most %zu characters; the rest is dropped and the line will not "
          "run\033[0m\r\n",
          CLI_SHELL_LINE_MAX);
      // The message ended on a new row, so the prompt and text are drawn again there.
      cli_shell_line_full_rerender(line);
      cli_shell_flush();
    }
    return true;
  }
  const char c = static_cast<char>(combo.key);
  if (line->line_position == kova_string_size(text)) {
    kova_string_push_back(text, c);
    cli_shell_printf("%c", c);
  } else {
    const char inserted[2] = {c, '\0'};
    kova_string_replace_at(text, line->line_position, 0, inserted);
    // Insert mode lets the terminal push the rest of the line to the right. It is switched off at
    // once, as the other redraws print over old text.
    cli_shell_printf("\033[4h%c\033[4l", c);
  }
  line->line_position++;
  cli_shell_flush();
  return true;
}

constexpr CliKeyCombo plain(CliKey key) { return CliKeyCombo{CliModKeyNo, key}; }

// Ctrl with a letter arrives as a control character without a modifier, so those records are
// plain; the Ctrl+arrow ones need the modifier.
constexpr CliShellKeyComboRecord kLineKeys[] = {
    {plain(CliKeyETX), cli_shell_line_input_ctrl_c},
    {plain(CliKeyEOT), cli_shell_line_input_eot},
    {plain(CliKeyCR), cli_shell_line_input_cr},
    {plain(CliKeyUp), cli_shell_line_input_up_down},
    {plain(CliKeyDown), cli_shell_line_input_up_down},
    {plain(CliKeyLeft), cli_shell_line_input_left_right},
    {plain(CliKeyRight), cli_shell_line_input_left_right},
    {plain(CliKeyHome), cli_shell_line_input_home},
    {plain(CliKeyEnd), cli_shell_line_input_end},
    {plain(CliKeyBackspace), cli_shell_line_input_bksp},
    {plain(CliKeyDEL), cli_shell_line_input_bksp},
    {plain(CliKeyFF), cli_shell_line_input_ctrl_l},
    {CliKeyCombo{CliModKeyCtrl, CliKeyLeft}, cli_shell_line_input_ctrl_left_right},
    {CliKeyCombo{CliModKeyCtrl, CliKeyRight}, cli_shell_line_input_ctrl_left_right},
    {plain(CliKeyETB), cli_shell_line_input_ctrl_bksp},
    {plain(CliKeyNAK), cli_shell_line_input_ctrl_u},
    {plain(CliKeyVT), cli_shell_line_input_ctrl_k},
};

}  // namespace

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    cli_shell_line_input_normal,
    sizeof(kLineKeys) / sizeof(kLineKeys[0]),
    kLineKeys,
};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
  auto* line = static_cast<CliShellLine*>(malloc(sizeof(CliShellLine)));
  line->history_position = 0;
  line->line_position = 0;
  line->shell = shell;
  // Only slot 0 exists at first; the other slots stay unset, and history_entries keeps the loops
  // away from them.
  line->history[0] = kova_string_alloc();
  line->history_entries = 1;
  line->about_to_exit = false;
  line->overflowed = false;
  return line;
}

void cli_shell_line_free(CliShellLine* line) {
  kova_check(line != nullptr);
  for (size_t i = 0; i < line->history_entries; i++) kova_string_free(line->history[i]);
  free(line);
}

void cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t length) {
  kova_check(line != nullptr && buffer != nullptr);
  const char* prompt = cli_shell_get_prompt(line->shell);
  if (prompt == nullptr) prompt = "";
  // Every cursor column on the line is counted from this prompt.
  kova_check(strlen(prompt) + 3 <= CLI_SHELL_LINE_PROMPT_MAX);
  // "net" gives "net>: ", 6 characters, so typing starts in column 7; without a prompt text it is
  // ">: ".
  snprintf(buffer, length, "%s>: ", prompt);
}

size_t cli_shell_line_prompt_length(CliShellLine* line) { return format_prompt(line).length; }

void cli_shell_line_prompt(CliShellLine* line) {
  cli_shell_printf("\r\n%s", format_prompt(line).text);
  cli_shell_flush();
}

void cli_shell_line_full_rerender(CliShellLine* line) {
  cli_shell_printf("\033[1G%s%s\033[0K\033[%zuG", format_prompt(line).text, kova_string_get_cstr(selected(line)),
                   cursor_column(line));
  cli_shell_flush();
}

// Owned by the line. This is the text on screen, while the next one is slot 0; they differ while a
// history entry is shown.
KovaString* cli_shell_line_get_selected(CliShellLine* line) { return selected(line); }
KovaString* cli_shell_line_get_editing(CliShellLine* line) { return line->history[0]; }
size_t cli_shell_line_get_line_position(CliShellLine* line) { return line->line_position; }

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
  // The position just after the last character is allowed. A longer text has to be put in before
  // the cursor moves into it.
  kova_check(position <= selected_length(line));
  line->line_position = position;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) { line->about_to_exit = true; }

// Called before an edit: copies the shown entry into slot 0 and selects that, so the history keeps
// the line as it was run. line_position stays valid, as the text is the same; an unfinished line
// in slot 0 is lost.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
  if (line->history_position > 0) {
    kova_string_set(line->history[0], selected(line));
    line->history_position = 0;
  }
}
