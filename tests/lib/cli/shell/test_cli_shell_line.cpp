/*
 * Types keystrokes into a shell line editor and checks two views of the result against each other:
 * the editor's own text and cursor position, and the row and column that a terminal model reaches
 * from the bytes the editor wrote. Each test builds a fresh Console inside run_thread, feeds it
 * through type() and reads the effects back. Commands that were run collect in shell.executed.
 * take_output() empties what has been written so far, so a test calls it once before the key of
 * interest and again after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_harness.h"
#include "core_fixture.h"

namespace {

using namespace keys;

// A row as the terminal model gives it: blanks at the end are not seen.
std::string visible(std::string text) { return text.substr(0, text.find_last_not_of(' ') + 1); }

class CliShellLineTest : public CoreTest {};

TEST_F(CliShellLineTest, EditingKeysChangeTheLineAndTheScreenAlike) {
  struct Case {
    // Keys are typed into an empty line. The position is an offset into the line, from 0 before
    // the first character to the line's length after the last.
    std::string keys;
    std::string line;
    size_t position;
  };
  // Word moves stop at both ends of a run of blanks: in "git  commit" Ctrl+Right goes 0, 3, 5, 11.
  // In "a-b c" three Ctrl+Left go from 5 to 4, 3 and 2, so the dash ends a word too. Ctrl+W
  // removes back to the same kind of stop: at 3 in "ab cd" that is just the blank, which leaves
  // "abcd". Del takes the character before the cursor, as Backspace does: from position 1 in "abc"
  // the a goes.
  const std::vector<Case> cases = {
      {cat({"ab", Left, "X"}), "aXb", 2},
      {cat({"abc", Left, Backspace}), "ac", 1},
      {cat({"abc", Left, Left, Del}), "bc", 0},
      {cat({"abc", Home, Backspace}), "abc", 0},
      {cat({"abc", Home, "X"}), "Xabc", 1},
      {cat({"abc", Home, End, "d"}), "abcd", 4},
      {cat({"abc", Right, Right}), "abc", 3},
      {cat({"abc", Home, Left}), "abc", 0},
      {cat({"ab", Delete}), "ab", 2},
      {cat({"a", "\033x", "\x01"}), "a", 1},  // Alt+x and Ctrl+A insert nothing
      {cat({"git  commit", CtrlW}), "git  ", 5},
      {cat({"git  commit", CtrlW, CtrlLeft}), "git  ", 3},
      {cat({"git  commit", CtrlW, CtrlLeft, CtrlLeft}), "git  ", 0},
      {cat({"git  commit", Home, CtrlRight}), "git  commit", 3},
      {cat({"git  commit", Home, CtrlRight, CtrlRight}), "git  commit", 5},
      {cat({"git  commit", Home, CtrlRight, CtrlRight, CtrlRight, CtrlRight}), "git  commit", 11},
      {cat({"hello", Left, Left, CtrlLeft}), "hello", 0},
      {cat({"a-b c", CtrlLeft, CtrlLeft, CtrlLeft}), "a-b c", 2},
      {cat({"ab cd", Left, Left, CtrlW}), "abcd", 2},
      {cat({"ab", Home, CtrlW}), "ab", 0},
      // Ctrl+U clears before the cursor, Ctrl+K from it to the end.
      {cat({"storage list", CtrlU}), "", 0},
      {cat({"abcd", Left, Left, CtrlU}), "cd", 0},
      {cat({"abcd", Left, Left, CtrlK}), "ab", 2},
      {cat({"abcd", Home, CtrlK}), "", 0},
      {cat({"abcd", CtrlK}), "abcd", 4},
      {cat({"abcd", Home, CtrlU}), "abcd", 0},
      {cat({"sto", CtrlU, "storage list /ext"}), "storage list /ext", 17},
  };
  run_thread([&] {
    for (const Case& c : cases) {
      // A new console for each case, so no text, cursor or history carries over from the one
      // before.
      Console console;
      console.type(c.keys);
      EXPECT_EQ(console.line(), c.line) << c.keys;
      EXPECT_EQ(console.position(), c.position) << c.keys;
      // The expected row goes through visible() because the model drops blanks at the end: an
      // empty line shows as ">:", and "git  " loses its two blanks.
      EXPECT_EQ(console.screen_line(), visible(">: " + c.line)) << c.keys;
      // Terminal columns count from 1 and the prompt ">: " takes three of them. Position 2 in
      // "aXb" is therefore column 3 + 2 + 1 = 6.
      EXPECT_EQ(console.column(), static_cast<int>(3 + c.position + 1)) << c.keys;
    }
  });
}

// Pins the exact bytes, so a redraw that looks the same but sends more fails here. Column numbers
// follow from the prompt: Home in "ab" goes to 4, End to 4 + 2 = 6. Typing inside the line
// switches insert mode on and off around the character, so the terminal shifts the tail itself.
// Del steps back one, writes the tail "bc" again, erases what is left over and steps back two.
TEST_F(CliShellLineTest, ScreenBytesOfSingleKeys) {
  struct Case {
    std::string before;
    std::string_view key;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"ab", Left, "\033[1D"},
      {"ab", Right, ""},
      {cat({"ab", Left}), "X", "\033[4hX\033[4l"},
      {"ab", Home, "\033[4G"},
      {cat({"ab", Home}), End, "\033[6G"},
      {"", Backspace, "\a"},
      {cat({"abc", Left, Left}), Del, "\033[1Dbc\033[0K\033[2D"},
      {"ab", CtrlL, "\033[2J\033[3J\033[1;1H>: ab\033[6G"},
      {"ab cd", CtrlW, "\033[7G\033[0K\033[7G"},
  };
  run_thread([&] {
    for (const Case& c : cases) {
      Console console;
      console.type(c.before);
      // Drops the prompt and the echo of the setup keys, which leaves the bytes of the one key
      // under test.
      console.take_output();
      console.type(c.key);
      EXPECT_EQ(console.take_output(), c.bytes) << c.before;
    }
  });
}

// The blanks around the command are gone from what the shell receives, while those inside it stay.
TEST_F(CliShellLineTest, EnterRunsTheTrimmedLineAndPromptsAgain) {
  run_thread([] {
    Console console;
    console.type(cat({"  ls -l  ", Enter}));
    EXPECT_EQ(console.shell.executed, std::vector<std::string>{"ls -l"});
    EXPECT_EQ(console.screen_line(), ">:");  // blanks at the end are not shown
    EXPECT_EQ(console.line(), "");
    EXPECT_EQ(console.position(), 0u);
  });
}

TEST_F(CliShellLineTest, ABlankLineRunsNothingAndTheCursorStartsOver) {
  run_thread([] {
    Console console;
    console.type(cat({"   ", Enter}));
    EXPECT_TRUE(console.shell.executed.empty());
    // The three blanks had moved the cursor to 3. If Enter left it there, the next character would
    // be placed beyond the end of an empty line.
    EXPECT_EQ(console.position(), 0u);
    console.type("x");
    EXPECT_EQ(console.line(), "x");
    EXPECT_EQ(console.screen_line(), ">: x");
    console.type(Up);  // nothing went into the history
    EXPECT_EQ(console.line(), "x");
  });
}

// A line holds CLI_SHELL_LINE_MAX characters. One more is refused, the user
// is told once, and the line is then not run; the next line works again.
TEST_F(CliShellLineTest, ALineLongerThanTheLimitIsToldOnceAndNotRun) {
  run_thread([] {
    Console console;
    // Two less than the limit, because "a " in front adds two characters and brings the line to
    // exactly the limit.
    const std::string full(CLI_SHELL_LINE_MAX - 2, 'a');
    console.type("a " + full);
    EXPECT_EQ(console.line().size(), CLI_SHELL_LINE_MAX);
    // Clears the echo of the full line, so that what is taken next holds just the reaction to the
    // three refused characters.
    console.take_output();
    console.type("bcd");
    const std::string told = console.take_output();
    EXPECT_EQ(console.line().size(), CLI_SHELL_LINE_MAX);
    // The expected texts spell out 4096 while the lengths use the constant, so a new limit has to
    // be changed in both.
    EXPECT_NE(told.find("line too long: at most 4096 characters"), std::string::npos) << told;
    // Searches again from one past the first hit. Had there been no hit, npos + 1 would wrap to 0
    // and this check would pass as well, so it needs the one above it.
    EXPECT_EQ(told.find("line too long", told.find("line too long") + 1), std::string::npos) << "told twice";
    console.type(Enter);
    // The line held exactly the limit at Enter, the same length that runs below. What stops it is
    // that characters were refused, not its size.
    EXPECT_TRUE(console.shell.executed.empty());
    EXPECT_NE(console.take_output().find("line not run: longer than 4096 characters"), std::string::npos);
    EXPECT_EQ(console.line(), "");
    console.type(cat({"a " + full, Enter}));  // exactly at the limit: runs
    EXPECT_EQ(console.shell.executed, std::vector<std::string>{"a " + full});
  });
}

TEST_F(CliShellLineTest, CtrlCDropsTheLine) {
  run_thread([] {
    Console console;
    console.type(cat({"abc", CtrlC}));
    // Ctrl+C ends the row with ^C and puts a new prompt on the next one, so the dropped text is
    // one row above the cursor.
    EXPECT_EQ(console.terminal.row(console.terminal.cursor_row() - 1), ">: abc^C");
    EXPECT_EQ(console.screen_line(), ">:");  // blanks at the end are not shown
    EXPECT_EQ(console.line(), "");
    EXPECT_TRUE(console.shell.executed.empty());
  });
}

TEST_F(CliShellLineTest, CtrlDRunsExitWithoutANewPrompt) {
  run_thread([] {
    Console console;
    console.type("ab");
    console.take_output();
    console.type(CtrlD);
    // The typed "ab" is not run. Ctrl+D works with text in the line as well.
    EXPECT_EQ(console.shell.executed, std::vector<std::string>{"exit"});
    // An exact match: neither a line break nor a prompt follows the echo.
    EXPECT_EQ(console.take_output(), "^D");
  });
}

TEST_F(CliShellLineTest, ExitTypedAsACommandPrintsNoPrompt) {
  run_thread([] {
    Console console;
    console.type("exit");
    console.take_output();
    console.type(Enter);
    EXPECT_EQ(console.take_output(), "\r\n");
  });
}

TEST_F(CliShellLineTest, RunningALineAgainMovesItToTheFront) {
  run_thread([] {
    Console console;
    console.type(cat({"a", Enter, "b", Enter, "a", Enter}));
    // The shell sees all three runs. The history keeps "a" once, moved ahead of "b", which is why
    // the second Up below gives "b" and the third has nothing older to show.
    EXPECT_EQ(console.shell.executed, (std::vector<std::string>{"a", "b", "a"}));
    std::vector<std::string> shown;
    for (int i = 0; i < 3; i++) {
      console.type(Up);
      shown.push_back(console.line());
      EXPECT_EQ(console.screen_line(), visible(">: " + console.line()));
      EXPECT_EQ(console.position(), console.line().size());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"a", "b", "b"}));  // Up past the oldest stays there
    console.type(Down);
    EXPECT_EQ(console.line(), "a");
    // Down past the newest entry returns to the line being typed before the first Up, which was
    // empty.
    console.type(Down);
    EXPECT_EQ(console.screen_line(), ">:");  // blanks at the end are not shown
  });
}

TEST_F(CliShellLineTest, TwelveCommandsLeaveTheLastNine) {
  run_thread([] {
    Console console;
    for (int i = 1; i <= 12; i++) console.type("c" + std::to_string(i) + "\r");
    std::vector<std::string> shown;
    // Ten steps for nine entries: the tenth shows c4 again, which proves that c3 and older are
    // gone.
    for (int i = 0; i < 10; i++) {
      console.type(Up);
      shown.push_back(console.line());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"c12", "c11", "c10", "c9", "c8", "c7", "c6", "c5", "c4", "c4"}));
  });
}

TEST_F(CliShellLineTest, UpAndDownKeepTheDraft) {
  run_thread([] {
    Console console;
    console.type(cat({"old", Enter, "draft", Up}));
    EXPECT_EQ(console.screen_line(), ">: old");
    console.type(Down);
    EXPECT_EQ(console.screen_line(), ">: draft");
    // The cursor comes back at the end of "draft", 5 characters in.
    EXPECT_EQ(console.position(), 5u);
  });
}

TEST_F(CliShellLineTest, EditingAShownEntryWorksOnACopy) {
  run_thread([] {
    Console console;
    console.type(cat({"abc", Enter, "xyz", Enter}));
    console.type(cat({Up, Up, "d", CtrlC}));  // abcd typed from "abc", then dropped
    // Two more edits that are dropped: "xyz" shortened by one character, then "xyz" emptied by
    // Ctrl+W. Had either changed the stored entry, the steps that follow would not find "abc" and
    // "xyz" whole.
    console.type(cat({Up, Backspace, CtrlC, Up, CtrlW, CtrlC}));
    console.type(cat({Up, Up}));
    EXPECT_EQ(console.line(), "abc");
    console.type(cat({Enter, Up}));  // run again: now the newest, no second copy
    EXPECT_EQ(console.line(), "abc");
    console.type(Up);
    EXPECT_EQ(console.line(), "xyz");
    console.type(Up);
    EXPECT_EQ(console.line(), "xyz");
    EXPECT_EQ(console.shell.executed, (std::vector<std::string>{"abc", "xyz", "abc"}));
  });
}

TEST_F(CliShellLineTest, ThePromptOfTheShellLeadsTheLine) {
  run_thread([] {
    Console console({}, {}, "matter");
    // "matter" plus ">: " makes 6 + 3 = 9, the offset used for the columns below.
    EXPECT_EQ(cli_shell_line_prompt_length(console.editor), 9u);
    console.type(cat({"abc", Left}));
    EXPECT_EQ(console.screen_line(), "matter>: abc");
    EXPECT_EQ(console.column(), 9 + 2 + 1);
    // A notification printed over the line, then the line is drawn again.
    cli_shell_printf("\033[1G\033[96m[matter]\033[0m note\033[0K\r\n");
    // The notification erased the row and moved down without going through the editor, whose text
    // and cursor position still hold. The redraw brings both back on the new row.
    cli_shell_line_full_rerender(console.editor);
    EXPECT_EQ(console.terminal.row(console.terminal.cursor_row() - 1), "[matter] note");
    EXPECT_EQ(console.screen_line(), "matter>: abc");
    EXPECT_EQ(console.column(), 9 + 2 + 1);
  });
}

TEST_F(CliShellLineTest, CtrlLClearsTheScreenAndRedrawsTheLine) {
  run_thread([] {
    Console console;
    console.type(cat({"one", Enter, "two", Left, CtrlL}));
    // The screen had two rows by then. Clearing it puts the line being edited on the top row, with
    // the cursor still before the "o" of "two".
    EXPECT_EQ(console.terminal.cursor_row(), 0);
    EXPECT_EQ(console.screen_line(), ">: two");
    EXPECT_EQ(console.row_below(1), "");
    EXPECT_EQ(console.column(), 3 + 2 + 1);
  });
}

TEST_F(CliShellLineTest, APromptLongerThanTheLineAllowsStopsTheSystem) {
  // The check ends the process, so the body runs in a child. Its log must go to stderr because
  // that is where the expected text is looked for.
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { Console console({}, {}, "a-prompt-of-28-characters-xx"); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

}  // namespace
