/*
 * Drives the line editor and the completion list through a Console, without a running shell, and
 * checks both the editor's state and the modelled screen. Tab either completes a unique match at
 * once or opens a list below the line; while the list is open, the arrows, Tab, Enter and Esc act
 * on it instead of the line. Screen columns count from 1 and the prompt takes 3, so the cursor's
 * column is its position in the line plus 4.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_harness.h"
#include "core_fixture.h"

namespace {

using namespace keys;

// A row of the list as drawn: names in columns of 30.
std::string columns(std::initializer_list<std::string> names) {
  std::string out;
  // A name must not be longer than 30 characters, or the unsigned subtraction wraps round.
  // "storage" gets 23 blanks, so the next name starts at offset 30.
  for (const std::string& name : names) out += name + std::string(30 - name.size(), ' ');
  // Trailing blanks go because the screen model trims its rows in the same way.
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

class CliShellCompletionsTest : public CoreTest {};

TEST_F(CliShellCompletionsTest, TabListsTheMatchesAndEnterTakesTheHighlightedOne) {
  run_thread([] {
    Console console({"storage", "status_lights", "log"});
    console.type(cat({"st", Tab}));
    EXPECT_EQ(console.screen_line(), ">: st");
    EXPECT_EQ(console.column(), 6);
    EXPECT_EQ(console.row_below(1), columns({"storage", "status_lights"}));
    // The list opens with its first name highlighted.
    EXPECT_EQ(console.terminal.reversed_text(console.terminal.cursor_row() + 1), "storage");

    console.type(Right);
    EXPECT_EQ(console.terminal.reversed_text(console.terminal.cursor_row() + 1), "status_lights");
    // Moving the highlight does not touch the typed text; the name is taken over at Enter.
    EXPECT_EQ(console.screen_line(), ">: st");

    console.type(Enter);
    EXPECT_EQ(console.line(), "status_lights");
    EXPECT_EQ(console.position(), 13u);
    EXPECT_EQ(console.screen_line(), ">: status_lights");
    EXPECT_EQ(console.column(), 3 + 13 + 1);
    EXPECT_EQ(console.row_below(1), "");  // the list is gone
    // The Enter that takes a name must not run the line as well.
    EXPECT_TRUE(console.shell.executed.empty());

    console.type(Enter);  // the list is closed: Enter runs the line
    EXPECT_EQ(console.shell.executed, std::vector<std::string>{"status_lights"});
  });
}

TEST_F(CliShellCompletionsTest, AUniqueMatchCompletesAtOnce) {
  run_thread([] {
    Console console({"storage", "status_lights"});
    console.type(cat({"stor", Tab}));
    EXPECT_EQ(console.screen_line(), ">: storage");
    EXPECT_EQ(console.position(), 7u);
    EXPECT_EQ(console.column(), 3 + 7 + 1);
    EXPECT_EQ(console.row_below(1), "");
    console.type(" /ext");
    EXPECT_EQ(console.line(), "storage /ext");
  });
}

// The log shares the stdio console's terminal: a line of it between the
// prompt and the typing leaves the typed text alone on a new row. The
// completed name takes the typed part's place where it stands.
TEST_F(CliShellCompletionsTest, ACompletionReplacesTheTypedTextWhereverTheLineStands) {
  run_thread([] {
    Console console({"storage", "status_lights"});
    cli_shell_printf("\r\n123 [I][Log] a line of the log\r\n");
    cli_shell_flush();
    console.type(cat({"sto", Tab}));
    EXPECT_EQ(console.line(), "storage");
    // The typed text starts in column 1 here, with no prompt before it. A name drawn at the column
    // behind the prompt would leave "stostorage" on the row.
    EXPECT_EQ(console.screen_line(), "storage");
    console.type(" /ext");
    EXPECT_EQ(console.screen_line(), "storage /ext");
  });
}

TEST_F(CliShellCompletionsTest, BuiltinsComeAfterTheGlobalNamesAndANameIsListedOnce) {
  run_thread([] {
    Console console({"help", "exit_code"}, {"help", "?", "exit"});
    console.type(cat({"e", Tab}));
    // `exit_code` is a global name, so it stands before the built-in `exit`, although sorting
    // would put it second.
    EXPECT_EQ(console.row_below(1), columns({"exit_code", "exit"}));
    console.type("\033");
    // A lone Esc counts as a key only after a pause; a byte following at once would be read
    // together with it.
    console.pause();
    console.type(cat({Backspace, "hel", Tab}));  // help is in both registries: still unique
    EXPECT_EQ(console.line(), "help");
  });
}

TEST_F(CliShellCompletionsTest, NothingIsCompletedInTheArguments) {
  run_thread([] {
    Console console({"storage"});
    console.type(cat({"storage ", Tab}));
    EXPECT_EQ(console.row_below(1), "no completions");
    EXPECT_EQ(console.screen_line(), ">: storage");
    // The row is trimmed, so the cursor's column is what shows that the typed space is still
    // there.
    EXPECT_EQ(console.column(), 3 + 8 + 1);
  });
}

TEST_F(CliShellCompletionsTest, APrintableKeyClosesTheListAndIsTyped) {
  run_thread([] {
    Console console({"storage", "status_lights"});
    console.type(cat({"st", Tab, "o"}));
    EXPECT_EQ(console.row_below(1), "");
    EXPECT_EQ(console.screen_line(), ">: sto");
    EXPECT_EQ(console.line(), "sto");
  });
}

TEST_F(CliShellCompletionsTest, EscClosesTheListAndKeepsTheLine) {
  run_thread([] {
    Console console({"storage", "status_lights"});
    console.type(cat({"st", Tab}));
    console.type("\033");
    console.pause();
    EXPECT_EQ(console.row_below(1), "");
    EXPECT_EQ(console.line(), "st");
    console.type(Left);  // closed: the arrows are the line editor's again
    EXPECT_EQ(console.position(), 1u);
  });
}

// The highlight walks the list of 7 as laid out: rows [0 1 2] [3 4 5] [6].
TEST_F(CliShellCompletionsTest, ArrowsMoveTheHighlightAcrossColumnsAndWrap) {
  struct Case {
    std::string_view key;
    std::vector<int> highlighted;  // after each press, from the first name
  };
  // Down goes through a column and on to the top of the next: 0, 3, 6, then 1, 4, then 2, 5 and
  // back to 0. Up is the same walk backwards. Right and Left follow the order of the names, and
  // Tab moves like Right.
  const std::vector<Case> cases = {
      {Down, {3, 6, 1, 4, 2, 5, 0}},
      {Up, {5, 2, 4, 1, 6, 3, 0}},
      {Right, {1, 2, 3, 4, 5, 6, 0}},
      {Left, {6, 5, 4, 3, 2, 1, 0}},
      {Tab, {1, 2, 3}},
  };
  const std::vector<std::string> names = {"c0", "c1", "c2", "c3", "c4", "c5", "c6"};
  run_thread([&] {
    for (const Case& c : cases) {
      // A new Console for each key, so that every walk starts at the first name.
      Console console(names);
      console.type(cat({"c", Tab}));
      const int list = console.terminal.cursor_row() + 1;
      std::vector<int> seen;
      for (size_t i = 0; i < c.highlighted.size(); i++) {
        console.type(c.key);
        std::string shown;
        for (int row = 0; row < 3; row++) shown += console.terminal.reversed_text(list + row);
        // The marked text of the three rows is joined. One highlighted name gives two characters,
        // "c4" giving 4; none or several give another length and so -1, which matches no expected
        // value.
        seen.push_back(shown.size() == 2 ? shown[1] - '0' : -1);
        EXPECT_EQ(console.screen_line(), ">: c");  // the cursor is back on the line
      }
      EXPECT_EQ(seen, c.highlighted) << c.key;
      EXPECT_EQ(console.row_below(1), columns({"c0", "c1", "c2"}));
      EXPECT_EQ(console.row_below(3), "c6");
    }
  });
}

TEST_F(CliShellCompletionsTest, CompletingInsideTheLineKeepsTheRestAndTheCursor) {
  run_thread([] {
    Console console({"storage"});
    // Three times Left puts the cursor at 4 of 7, so "stor" is completed and "xyz" stays behind
    // the name.
    console.type(cat({"storxyz", Left, Left, Left, Tab}));
    EXPECT_EQ(console.line(), "storagexyz");
    EXPECT_EQ(console.position(), 7u);
    EXPECT_EQ(console.column(), 3 + 7 + 1);
    console.type("_");
    EXPECT_EQ(console.screen_line(), ">: storage_xyz");
  });
}

TEST_F(CliShellCompletionsTest, CompletingAShownHistoryEntryLeavesTheHistoryAlone) {
  run_thread([] {
    Console console({"storage"});
    // Up shows the old entry and Tab changes the line being edited. Ctrl+C then drops that line,
    // and the second Up must find the entry as it was entered.
    console.type(cat({"stor", Enter, Up, Tab}));
    EXPECT_EQ(console.line(), "storage");
    console.type(cat({CtrlC, Up}));
    EXPECT_EQ(console.line(), "stor");
  });
}

TEST_F(CliShellCompletionsTest, TheListIsDrawnAgainAfterANotification) {
  run_thread([] {
    Console console({"storage", "status_lights", "stats", "stack"});
    console.type(cat({"st", Tab, Down}));
    // The expected rows are taken from the screen before the notification, so the list has to come
    // back unchanged.
    const std::string first = console.row_below(1), second = console.row_below(2);
    cli_shell_printf("\033[1G\033[96m[notification]\033[0m hello\033[0m\033[0K\r\n");
    // The notification took the row of the line, and the line now stands where the list began. The
    // line is drawn first, as the list goes below it.
    cli_shell_line_full_rerender(console.editor);
    cli_shell_completions_full_rerender(console.completions);
    EXPECT_EQ(console.screen_line(), ">: st");
    EXPECT_EQ(console.row_below(1), first);
    EXPECT_EQ(console.row_below(2), second);
    // Down moved the highlight from the first name to the fourth, the start of the second row, and
    // it must survive the redraw.
    EXPECT_EQ(console.terminal.reversed_text(console.terminal.cursor_row() + 2), "stack");
    console.type(Enter);
    EXPECT_EQ(console.line(), "stack");
  });
}

}  // namespace
