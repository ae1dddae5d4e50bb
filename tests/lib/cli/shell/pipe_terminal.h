// A terminal at the far end of a shell's pipe, as a console connection has
// it: the test types bytes into the pipe and reads what the shell sends
// back, which also lands in a terminal model (what a user would see).
//
// Use inside a KovaThread (CoreTest::run_thread). Reads wait in virtual
// time, a millisecond at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"
#include "terminal_model.h"

class PipeTerminal {
 public:
  explicit PipeTerminal(
      CliRegistry* registry, const char* prompt = nullptr, CliShellMotd motd = [](void*) {}, size_t capacity = 1024) {
    PipeSideBundle pipes = pipe_alloc(capacity, 1);
    side_ = pipes.alices_side;
    shell = cli_shell_alloc(motd, nullptr, pipes.bobs_side, registry);
    if (prompt != nullptr) cli_shell_set_prompt(shell, prompt);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
  }
  ~PipeTerminal() {
    hang_up();
    cli_shell_join(shell);
    cli_shell_free(shell);
  }
  PipeTerminal(const PipeTerminal&) = delete;
  PipeTerminal& operator=(const PipeTerminal&) = delete;

  void type(std::string_view bytes) { pipe_send(side_, bytes.data(), bytes.size()); }
  // As the TCP console's pipes are: its far end is a peer on the network.
  void set_remote() { pipe_set_remote(side_); }

  // Runs a command line at the default prompt; returns its output: what
  // comes between the echoed line and the next prompt.
  std::string run(const std::string& line) {
    type(line + "\r");
    std::string out = read_until("\r\n>: ");
    const std::string echo = line + "\r\n";
    EXPECT_EQ(out.substr(0, echo.size()), echo);
    if (out.size() < echo.size() + 5) return "";
    return out.substr(echo.size(), out.size() - echo.size() - 5);
  }

  // Reads until the text since the last take holds `expected`; returns that
  // text (and takes it).
  std::string read_until(std::string_view expected, uint32_t max_ms = 10'000) {
    for (uint32_t waited = 0;; waited++) {
      pull();
      if (fresh().find(expected) != std::string::npos) return take();
      if (waited >= max_ms) {
        ADD_FAILURE() << "no \"" << escaped(expected) << "\" in \"" << escaped(fresh()) << "\"";
        return take();
      }
      kova_delay_ms(1);
    }
  }
  // Everything that arrives within `ms`.
  std::string read_for(uint32_t ms = 100) {
    for (uint32_t waited = 0; waited < ms; waited++) {
      pull();
      kova_delay_ms(1);
    }
    pull();
    return take();
  }

  // The connection goes away: the far end frees its side.
  void hang_up() {
    if (side_ == nullptr) return;
    pipe_free(side_);
    side_ = nullptr;
  }
  // Waits (virtual time) until the shell has ended (it frees its side of
  // the pipe then); false when it did not.
  bool wait_shell_end(uint32_t max_ms = 10'000) {
    for (uint32_t waited = 0; waited < max_ms; waited++) {
      if (pipe_state_broken()) {
        pull();
        return true;
      }
      pull();
      kova_delay_ms(1);
    }
    return false;
  }

  static std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\033') {
        out += "\\e";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else if (static_cast<unsigned char>(c) < 32) {
        out += "\\x" + std::to_string(static_cast<int>(c));
      } else {
        out += c;
      }
    }
    return out;
  }

  CliShell* shell;
  TerminalModel screen;
  std::string all;  // every byte the shell sent

 private:
  // The shell frees its side when it ends: the pipe is broken for ours.
  bool pipe_state_broken() { return side_ == nullptr || pipe_state(side_) == PipeStateBroken; }
  void pull() {
    if (side_ == nullptr) return;
    while (size_t n = pipe_bytes_available(side_)) {
      std::string bytes(n, '\0');
      bytes.resize(pipe_receive(side_, bytes.data(), n));
      all += bytes;
      screen.feed(bytes);
    }
  }
  std::string fresh() const { return all.substr(taken_); }
  std::string take() {
    std::string text = fresh();
    taken_ = all.size();
    return text;
  }

  PipeSide* side_;
  size_t taken_ = 0;
};
