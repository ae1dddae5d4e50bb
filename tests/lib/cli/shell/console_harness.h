// A console for the shell's components without the shell: the bytes a
// terminal sends go through the ANSI parser and are dispatched, completions
// first, to the two key tables as the shell does; what the components write
// to the thread's standard output lands in a terminal model. Stand-ins for
// the shell (it records the command lines it is asked to run) and for the
// command registry (a list of names) are defined here.
//
// Use inside a KovaThread (CoreTest::run_thread): output is the thread's.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/cli_ansi.h"
#include "cli/shell/cli_shell_completions.h"
#include "cli/shell/cli_shell_line.h"
#include "terminal_model.h"

struct CliShell {
  const char* prompt;
  CliShellLine* line;
  std::vector<std::string> executed;
};

struct CliRegistry {
  std::vector<std::string> names;  // in the dictionary's order
};

// Keys as a terminal sends them.
namespace keys {
inline constexpr std::string_view Up = "\033[A", Down = "\033[B", Right = "\033[C", Left = "\033[D";
inline constexpr std::string_view Home = "\033[H", End = "\033[F";
inline constexpr std::string_view CtrlLeft = "\033[1;5D", CtrlRight = "\033[1;5C";
inline constexpr std::string_view Delete = "\033[3~";
inline constexpr std::string_view Backspace = "\x08", Del = "\x7f", CtrlW = "\x17";
inline constexpr std::string_view CtrlC = "\x03", CtrlD = "\x04", CtrlL = "\x0c";
inline constexpr std::string_view CtrlU = "\x15", CtrlK = "\x0b";
inline constexpr std::string_view Tab = "\t", Enter = "\r";
}  // namespace keys

// Keys and text as one input.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

class Console {
 public:
  explicit Console(std::vector<std::string> global = {}, std::vector<std::string> builtins = {"help", "?", "exit"},
                   const char* prompt = nullptr);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Bytes from the terminal, each handed on as the shell does.
  void type(std::string_view bytes);
  // A pause in the input (the shell's Esc timer ran out).
  void pause();

  std::string line() const;  // the selected line's text
  size_t position() const;
  // The text of the row the cursor is on, and the cursor's column (1-based).
  std::string screen_line() const { return terminal.row(terminal.cursor_row()); }
  int column() const { return terminal.cursor_column(); }
  // The rows below the cursor's, as drawn.
  std::string row_below(int n) const { return terminal.row(terminal.cursor_row() + n); }
  // Everything written since the last call.
  std::string take_output();

  CliShell shell{};
  CliRegistry global;
  CliRegistry builtins;
  TerminalModel terminal;
  std::string output;
  CliShellLine* editor;
  CliShellCompletions* completions;

 private:
  void dispatch(CliAnsiParserResult result);
  CliAnsiParser* parser_;
  size_t taken_ = 0;
};
