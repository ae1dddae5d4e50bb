// The console: bytes a terminal sends go into a real shell over a pipe. The
// line editor takes every key, Enter runs a line, and a command reads its
// arguments with every argument reader. The shell must end when the far end
// hangs up, within the budget.
//
// Input: the bytes typed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "cli/args.h"
#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "kova/core/kernel.h"
#include "kova/core/string.h"
#include "print/print.h"
#include "support/fuzz_runtime.h"

namespace {

// Reads the arguments in every way a command may, to the end of the text.
void cmd_args(PipeSide*, KovaString* args, void*) {
  for (int step = 0; kova_string_size(args) > 0; ++step) {
    size_t before = kova_string_size(args);
    KovaString* word = kova_string_alloc();
    int32_t number = 0;
    bool took = false;
    switch (step % 3) {
      case 0: took = args_read_int_and_trim(args, &number); break;
      case 1: took = args_read_probably_quoted_string_and_trim(args, word); break;
      default: took = args_read_string_and_trim(args, word); break;
    }
    if (!took && kova_string_size(args) != before) fuzz_fail("a reader that took nothing changed the text");
    if (took && kova_string_size(args) >= before) fuzz_fail("a reader that took a word left the text as long");
    if (args_get_first_word_length(args) > kova_string_size(args)) fuzz_fail("the first word is longer than the text");
    kova_string_free(word);
    if (!took) {
      // Nothing readable at the front (a space, an open quote): drop a byte.
      kova_string_right(args, 1);
    }
    if (step > 10000) fuzz_fail("the argument text never ends");
  }
  kova_printf("done\r\n");
}

CliRegistry* g_registry;

void drain(PipeSide* side) {
  char sink[256];
  // A receive waits for all it asks: ask only for what is there.
  for (size_t n; (n = std::min(pipe_bytes_available(side), sizeof sink)) > 0;) pipe_receive(side, sink, n);
}

// One session of the shell fed `data`; with `check_heap`, it must give back
// all the firmware heap it took.
void run_session(const uint8_t* data, size_t size, bool check_heap) {
  fuzz_runtime_run(
      [&] {
        size_t heap = fuzz_runtime_free_heap();
        PipeSideBundle pipes = pipe_alloc(1024, 1);
        CliShell* shell = cli_shell_alloc([](void*) {}, nullptr, pipes.bobs_side, g_registry);
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        for (size_t at = 0; at < size;) {
          // Take what the shell answers, as a terminal does, and never wait on a
          // full pipe: the shell may be waiting for room to answer.
          drain(pipes.alices_side);
          size_t room = std::min({pipe_spaces_available(pipes.alices_side), size - at, size_t{64}});
          if (pipe_state(pipes.alices_side) == PipeStateBroken) break;  // the shell ended (exit, Ctrl+D)
          if (room == 0) {
            kova_delay_ms(1);
            continue;
          }
          at += pipe_send(pipes.alices_side, data + at, room);
        }
        kova_delay_ms(20);  // a lone Esc at the end
        drain(pipes.alices_side);
        pipe_free(pipes.alices_side);
        cli_shell_join(shell);
        cli_shell_free(shell);
        if (check_heap && fuzz_runtime_free_heap() != heap) fuzz_fail("the shell left firmware heap behind");
      },
      120'000);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  fuzz_runtime_run(
      [] {
        g_registry = cli_registry_alloc();
        cli_registry_add_command(g_registry, "args", CliCommandFlagDefault, cmd_args, nullptr);
        cli_registry_add_command(g_registry, "a", CliCommandFlagUseShellThread, cmd_args, nullptr);
      },
      10'000);
  // The first session makes what the runtime keeps for every later one.
  run_session(nullptr, 0, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_session(data, size, true);
  return 0;
}
