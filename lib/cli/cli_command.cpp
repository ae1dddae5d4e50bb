#include "cli/cli_command.h"

#include "kova/core/check.h"
#include "kova/core/thread.h"

namespace {
constexpr char kEtx = 3;  // Ctrl+C
}  // namespace

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
  kova_check(pipe != nullptr);
  if (pipe_state(pipe) == PipeStateBroken) return true;
  // An input that has ended can bring no Ctrl+C: the command ends with it.
  if (pipe_bytes_available(pipe) == 0) return pipe_input_ended(pipe);
  char c = 0;
  if (kova_thread_stdin_read(&c, 1, 0) != 1) return false;
  return c == kEtx;
}

void cli_print_usage(const char* cmd, const char* arg, const char* usage) {
  kova_check(cmd != nullptr && arg != nullptr && usage != nullptr);
  printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}
