/*
 * Lets a running command notice that it should stop, and refuses protected paths to remote
 * consoles. The stop check looks at the pipe's state first, then at waiting input, and reads only
 * when some is there.
 */
#include "cli/cli_command.h"

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/thread.h"

#define TAG "Cli"

namespace {
constexpr char kEtx = 3;  // Ctrl+C
}  // namespace

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
  kova_check(pipe != nullptr);
  if (pipe_state(pipe) == PipeStateBroken) return true;
  // An input that has ended can bring no Ctrl+C: the command ends with it.
  if (pipe_bytes_available(pipe) == 0) return pipe_input_ended(pipe);
  char c = 0;
  // The zero timeout keeps a polling command from blocking if the byte is gone by now.
  if (kova_thread_stdin_read(&c, 1, 0) != 1) return false;
  return c == kEtx;
}

void cli_print_usage(const char* cmd, const char* arg, const char* usage) {
  kova_check(cmd != nullptr && arg != nullptr && usage != nullptr);
  printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

bool cli_trust_refused(PipeSide* pipe, const char* path, TrustFilesUse use) {
  kova_check(path != nullptr);
  // Both conditions must hold; the calling thread's app id is part of what the trust list decides
  // on.
  if (!pipe_is_remote(pipe) || !trust_files_keeps(path, kova_thread_get_appid(kova_thread_get_current_id()), use)) {
    return false;
  }
  KOVA_LOG_W(TAG, "Refused for a remote console: %s", path);
  printf("Refused: the trust list's files are kept from consoles over the network\r\n");
  return true;
}
