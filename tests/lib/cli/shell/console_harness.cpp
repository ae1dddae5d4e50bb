/*
 * Supplies the shell and registry functions that the line editor and the completions call, and a
 * console that feeds both with keys. Input runs from bytes through the parser to the key tables;
 * output returns through a callback on the constructing thread, which fills both the raw text and
 * the terminal model. The console must therefore be destroyed on that same thread.
 */
#include "console_harness.h"

#include "kova/core/thread.h"

const char* cli_shell_get_prompt(CliShell* shell) { return shell->prompt; }

void cli_shell_execute_command(CliShell* shell, KovaString* command_line) {
  shell->executed.emplace_back(kova_string_get_cstr(command_line));
  // As the shell's built-in "exit" does.
  if (shell->executed.back() == "exit") cli_shell_line_set_about_to_exit(shell->line);
}

void cli_registry_walk_names(CliRegistry* registry, CliRegistryNameCallback callback, void* context) {
  for (const std::string& name : registry->names) callback(name.c_str(), context);
}

Console::Console(std::vector<std::string> global_names, std::vector<std::string> builtin_names, const char* prompt)
    : global{std::move(global_names)}, builtins{std::move(builtin_names)} {
  // Installed before the components exist, so that the prompt drawn at the end of the constructor
  // is captured as well.
  kova_thread_set_stdout_callback(
      [](const char* data, size_t size, void* context) {
        auto* console = static_cast<Console*>(context);
        console->output.append(data, size);
        console->terminal.feed(std::string_view(data, size));
      },
      this);
  shell.prompt = prompt;
  editor = cli_shell_line_alloc(&shell);
  // The shell and the editor refer to each other: the editor is made from the shell's address,
  // then stored back.
  shell.line = editor;
  CliRegistry* registries[2] = {&global, &builtins};
  completions = cli_shell_completions_alloc(registries, &shell, editor);
  parser_ = cli_ansi_parser_alloc();
  cli_shell_line_prompt(editor);
}

Console::~Console() {
  cli_ansi_parser_free(parser_);
  // The completions were given the editor, so they go first.
  cli_shell_completions_free(completions);
  cli_shell_line_free(editor);
  kova_thread_set_stdout_callback(nullptr, nullptr);
}

void Console::type(std::string_view bytes) {
  for (char c : bytes) dispatch(cli_ansi_parser_feed(parser_, c));
}

// A lone Esc could be the start of a sequence such as the one for Up; the timeout tells the parser
// that nothing more follows.
void Console::pause() { dispatch(cli_ansi_parser_feed_timeout(parser_)); }

void Console::dispatch(CliAnsiParserResult result) {
  if (!result.is_done || result.result.key == CliKeyUnrecognized) return;
  const struct {
    const CliShellKeyComboSet* set;
    void* context;
  } components[] = {{&cli_shell_completions_key_combo_set, completions}, {&cli_shell_line_key_combo_set, editor}};
  for (const auto& component : components) {
    for (size_t i = 0; i < component.set->count; i++) {
      const CliShellKeyComboRecord& record = component.set->records[i];
      // The action runs only on a matching key. If it returns false, the search goes on through
      // the later records, the fallback and then the editor.
      if (record.combo.modifiers == result.result.modifiers && record.combo.key == result.result.key &&
          record.action(result.result, component.context)) {
        return;
      }
    }
    if (component.set->fallback != nullptr && component.set->fallback(result.result, component.context)) return;
  }
}

std::string Console::line() const { return kova_string_get_cstr(cli_shell_line_get_selected(editor)); }
size_t Console::position() const { return cli_shell_line_get_line_position(editor); }

std::string Console::take_output() {
  // The full output is kept and only the mark moves: after "abc" is taken the mark is 3, and once
  // "de" arrives the next call returns "de".
  std::string fresh = output.substr(taken_);
  taken_ = output.size();
  return fresh;
}
