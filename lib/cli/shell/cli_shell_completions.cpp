/*
 * Turns the word before the cursor into a list of matching command names and puts the chosen one
 * into the line. Key actions call the render function: opening collects and stores the matches,
 * and later moves, redraws and the selection work on that stored list without asking the
 * registries again. The text and cursor belong to the line editor, and terminal columns are
 * computed from them. Opening has to come first, since it also makes the edited slot the one on
 * screen, which the selection relies on.
 */
#include "cli/shell/cli_shell_completions.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kova/core/check.h"

using CommandCompletions = std::vector<std::string>;

struct CliShellCompletions {
  CliRegistry* registries[2];  // global, then the built-ins
  CliShell* shell;
  CliShellLine* line;
  // Copies of the names found when the list was opened. Typing closes the list, so they still
  // match the line while it is shown.
  CommandCompletions variants;
  size_t selected;
  // Also true while the list says "no completions", so Enter then closes that message instead of
  // running the line.
  bool is_displaying;
};

namespace {

constexpr size_t kColumns = CLI_SHELL_COMPLETIONS_COLUMNS;
constexpr size_t kWidth = CLI_SHELL_COMPLETIONS_COLUMN_WIDTH;

size_t prompt_length(CliShellCompletions* completions) { return cli_shell_line_prompt_length(completions->line); }

// Terminal columns count from 1. With the prompt "net>: " of 6 characters and the cursor after 2
// typed ones, it is at column 9.
size_t cursor_column(CliShellCompletions* completions) {
  return prompt_length(completions) + cli_shell_line_get_line_position(completions->line) + 1;
}

size_t line_end_column(CliShellCompletions* completions) {
  return prompt_length(completions) + kova_string_size(cli_shell_line_get_selected(completions->line)) + 1;
}

// Which part of the editing line, up to the cursor, is being completed.
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
  KovaString* editing = cli_shell_line_get_editing(completions->line);
  size_t cursor = cli_shell_line_get_line_position(completions->line);
  std::string_view text(kova_string_get_cstr(editing), std::min(cursor, kova_string_size(editing)));
  // Skips leading spaces, and a one-letter first word followed by a space.
  size_t start = 0;
  // For "  he" start goes 0, 1, 2 and the word is "he" at 2. For "help x" the space at 4 is beyond
  // start + 1, so the loop ends at once.
  for (size_t space = text.find(' ', start); space != std::string_view::npos && space <= start + 1;
       space = text.find(' ', start)) {
    start++;
  }
  if (text.find(' ', start) != std::string_view::npos) {
    return CliShellCompletionSegment{CliShellCompletionSegmentTypeArguments, 0, 0};
  }
  return CliShellCompletionSegment{CliShellCompletionSegmentTypeCommand, start, text.size() - start};
}

// In the arguments the list stays empty, which is drawn as "no completions". An empty word matches
// every name, so Tab on an empty line lists all commands.
void cli_shell_completions_fill_variants(CliShellCompletions* completions) {
  completions->variants.clear();
  CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
  if (segment.type != CliShellCompletionSegmentTypeCommand) return;

  struct Search {
    std::string_view prefix;
    CommandCompletions* variants;
  } search{std::string_view(kova_string_get_cstr(cli_shell_line_get_editing(completions->line)) + segment.start,
                            segment.length),
           &completions->variants};
  for (CliRegistry* registry : completions->registries) {
    cli_registry_walk_names(
        registry,
        [](const char* name, void* context) {
          auto* s = static_cast<Search*>(context);
          // A global command hides a built-in of the same name: list it once.
          if (std::string_view(name).starts_with(s->prefix) &&
              std::find(s->variants->begin(), s->variants->end(), name) == s->variants->end()) {
            // Stored as a copy, so the list doesn't depend on the registry once its lock is
            // released.
            s->variants->emplace_back(name);
          }
        },
        &search);
  }
}

void draw_list(CliShellCompletions* completions) {
  const CommandCompletions& variants = completions->variants;
  cli_shell_printf("\n\r");
  if (variants.empty()) cli_shell_printf("\033[31mno completions\033[0m");
  for (size_t i = 0; i < variants.size(); i++) {
    if (i == completions->selected) {
      cli_shell_printf("\033[7m%-30s\033[0m", variants[i].c_str());
    } else {
      cli_shell_printf("%-30s", variants[i].c_str());
    }
    if (i % kColumns == kColumns - 1) cli_shell_printf("\r\n");
  }
  // The rows to go up follow the line breaks printed: 1 before the list and 1 after each full row.
  // With 3 names that is 2, with 4 also 2, with none 1. Going up by a count stays right when the
  // list has scrolled the screen.
  cli_shell_printf("\033[0J\033[%zuA\033[%zuG", variants.size() / kColumns + 1, cursor_column(completions));
  completions->is_displaying = true;
}

// Erasing from the end of the typed text removes the list below but keeps the whole line, even
// when the cursor stands inside it.
void close_list(CliShellCompletions* completions) {
  cli_shell_printf("\033[%zuG\033[0J\033[%zuG", line_end_column(completions), cursor_column(completions));
  completions->is_displaying = false;
}

// The highlight after one move, wrapping as the list is laid out: row by
// row, so column x holds n / 3 names, one more when x < n % 3.
size_t moved_index(const CliShellCompletions* completions, CliShellCompletionsAction action) {
  constexpr long k = kColumns;
  const auto n = static_cast<long>(completions->variants.size());
  const auto c = static_cast<long>(completions->selected);
  const long columns = std::min(n, k);
  const long x = c % k;
  auto rows_of = [&](long column) { return n / k + (column < n % k ? 1 : 0); };
  long next = c;
  switch (action) {
    case CliShellCompletionsActionLeft: next = c - 1; break;
    case CliShellCompletionsActionRight: next = c + 1; break;
    case CliShellCompletionsActionUp:
      if (c >= k) {
        next = c - k;
      } else {
        // From the top row to the bottom of the column to the left.
        long column = x == 0 ? columns - 1 : x - 1;
        // With 7 names, Up from 0 goes to column 2, which has 2 rows: (2 - 1) * 3 + 2 = 5.
        next = (rows_of(column) - 1) * k + column;
      }
      break;
    case CliShellCompletionsActionDown:
      // With 7 names, Down from 6, the third row of column 0, finds no fourth row and goes to 1.
      if (c / k + 1 < rows_of(x)) {
        next = c + k;
      } else {
        // From the bottom of a column to the top of the next one.
        next = x + 1 < columns ? x + 1 : 0;
      }
      break;
    default: break;
  }
  // Left from 0 gives -1 and Right from the last name gives n, so the index is signed until here.
  if (next > n - 1) next = 0;
  if (next < 0) next = n - 1;
  return static_cast<size_t>(next);
}

void move_highlight(CliShellCompletions* completions, CliShellCompletionsAction action) {
  if (completions->variants.empty()) return;
  const size_t old_index = completions->selected;
  const size_t new_index = moved_index(completions, action);
  if (new_index == old_index) return;
  completions->selected = new_index;

  // From the command line into the list and back, relative to its first row.
  const size_t old_row = old_index / kColumns;
  const size_t new_row = new_index / kColumns;
  cli_shell_printf("\n\r");
  // A terminal takes a count of 0 as 1, so a move by 0 rows has to be left out.
  if (old_row > 0) cli_shell_printf("\033[%zuB", old_row);
  cli_shell_printf("\033[%zuG%-30s", (old_index % kColumns) * kWidth + 1, completions->variants[old_index].c_str());
  if (old_row > 0) cli_shell_printf("\033[%zuA", old_row);
  cli_shell_printf("\033[1G");
  if (new_row > 0) cli_shell_printf("\033[%zuB", new_row);
  cli_shell_printf("\033[%zuG\033[7m%-30s\033[0m", (new_index % kColumns) * kWidth + 1,
                   completions->variants[new_index].c_str());
  cli_shell_printf("\033[%zuA\033[%zuG", new_row + 1, line_end_column(completions));
}

void select_no_close(CliShellCompletions* completions) {
  if (completions->variants.empty()) return;
  CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
  if (segment.type != CliShellCompletionSegmentTypeCommand) return;
  const std::string& name = completions->variants[completions->selected];
  KovaString* text = cli_shell_line_get_selected(completions->line);
  // The segment was found in slot 0 but is replaced in the selected slot; they are the same string
  // because opening left any history entry.
  kova_string_replace_at(text, segment.start, segment.length, name.c_str());
  // Back over the typed part and on from there, not from the prompt's
  // column: a log line on the same terminal may have moved the typing to a
  // row of its own.
  if (segment.length > 0) cli_shell_printf("\033[%zuD", segment.length);
  cli_shell_printf("%s\033[0K", kova_string_get_cstr(text) + segment.start);

  // The cursor moves by the growth of the word: "he" to "help" at position 2 gives 2 + 4 - 2 = 4.
  const auto position = static_cast<long>(cli_shell_line_get_line_position(completions->line)) +
                        static_cast<long>(name.size()) - static_cast<long>(segment.length);
  cli_shell_line_set_line_position(completions->line, static_cast<size_t>(std::max(position, 0L)));
  // The rest of the line was printed; a cursor inside it goes back there.
  const size_t after = kova_string_size(text) - cli_shell_line_get_line_position(completions->line);
  if (after > 0) cli_shell_printf("\033[%zuD", after);
}

void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action) {
  switch (action) {
    case CliShellCompletionsActionOpen:
      // Completing changes the text: a shown history entry is edited as a copy.
      cli_shell_line_ensure_not_overwriting_history(completions->line);
      cli_shell_completions_fill_variants(completions);
      completions->selected = 0;
      if (completions->variants.size() == 1) {
        select_no_close(completions);
      } else {
        draw_list(completions);
      }
      break;
    case CliShellCompletionsActionClose: close_list(completions); break;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight: move_highlight(completions, action); break;
    case CliShellCompletionsActionSelect:
      select_no_close(completions);
      close_list(completions);
      break;
    case CliShellCompletionsActionSelectNoClose: select_no_close(completions); break;
    case CliShellCompletionsActionFullRerender: draw_list(completions); break;
  }
  cli_shell_flush();
}

CliShellCompletions* of(void* context) { return static_cast<CliShellCompletions*>(context); }

bool key_combo_cr(CliKeyCombo, void* context) {
  // Returning false hands the key on, so Enter without a list reaches the line editor and runs the
  // line.
  if (!of(context)->is_displaying) return false;
  cli_shell_completions_render(of(context), CliShellCompletionsActionSelect);
  return true;
}

bool key_combo_up_down(CliKeyCombo combo, void* context) {
  if (!of(context)->is_displaying) return false;
  cli_shell_completions_render(of(context),
                               combo.key == CliKeyUp ? CliShellCompletionsActionUp : CliShellCompletionsActionDown);
  return true;
}

bool key_combo_left_right(CliKeyCombo combo, void* context) {
  if (!of(context)->is_displaying) return false;
  cli_shell_completions_render(
      of(context), combo.key == CliKeyLeft ? CliShellCompletionsActionLeft : CliShellCompletionsActionRight);
  return true;
}

bool key_combo_tab(CliKeyCombo, void* context) {
  cli_shell_completions_render(
      of(context), of(context)->is_displaying ? CliShellCompletionsActionRight : CliShellCompletionsActionOpen);
  return true;
}

bool key_combo_esc(CliKeyCombo, void* context) {
  if (!of(context)->is_displaying) return false;
  cli_shell_completions_render(of(context), CliShellCompletionsActionClose);
  return true;
}

// Runs after the key table for keys no record consumed, and returns false so that the key that
// closed the list still does its work in the line editor.
bool hide_if_open_and_continue_handling(CliKeyCombo, void* context) {
  if (of(context)->is_displaying) cli_shell_completions_render(of(context), CliShellCompletionsActionClose);
  return false;
}

constexpr CliKeyCombo plain(CliKey key) { return CliKeyCombo{CliModKeyNo, key}; }

// These match without modifiers only: Ctrl+Left, for one, goes to the fallback, which closes the
// list.
constexpr CliShellKeyComboRecord kCompletionKeys[] = {
    {plain(CliKeyCR), key_combo_cr},
    {plain(CliKeyUp), key_combo_up_down},
    {plain(CliKeyDown), key_combo_up_down},
    {plain(CliKeyLeft), key_combo_left_right},
    {plain(CliKeyRight), key_combo_left_right},
    {plain(CliKeyTab), key_combo_tab},
    {plain(CliKeyEsc), key_combo_esc},
};

}  // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    hide_if_open_and_continue_handling,
    sizeof(kCompletionKeys) / sizeof(kCompletionKeys[0]),
    kCompletionKeys,
};

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell, CliShellLine* line) {
  kova_check(registries != nullptr && registries[0] != nullptr && registries[1] != nullptr);
  kova_check(line != nullptr);
  // The struct holds a vector, so its constructor has to run on the malloc memory; the empty
  // braces also clear the other fields.
  auto* completions = new (malloc(sizeof(CliShellCompletions))) CliShellCompletions{};
  completions->registries[0] = registries[0];
  completions->registries[1] = registries[1];
  completions->shell = shell;
  completions->line = line;
  return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
  kova_check(completions != nullptr);
  // Pairs with the placement new: free alone would leak the vector's names.
  completions->~CliShellCompletions();
  free(completions);
}

// Keeps the matches and the highlight. The command line has to be redrawn first, because draw_list
// starts from the cursor's row and goes down.
void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
  kova_check(completions != nullptr);
  if (completions->is_displaying) cli_shell_completions_render(completions, CliShellCompletionsActionFullRerender);
}
