#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli_intercom/cli_intercom.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"

namespace {

constexpr size_t kIntercomPipeSize = 128;
constexpr const char* kIntercomPrompt = "\r\n917>: ";
// Each step of the co-processor query ends within this much device time
// (its console answers within milliseconds):
// a console that stays silent, never echoes or never prompts again is an
// error, not a hang.
constexpr uint32_t kIntercomStepTimeoutMs = 2000;
// More than any answer of that console; a longer one is broken.
constexpr size_t kIntercomAnswerMax = 2048;

// Reads until `terminator` has arrived, keeping what came before it in
// `kept` (null: dropped). False on a time-out, a broken pipe or more than
// `limit` bytes.
bool receive_until(PipeSide* side, std::string_view terminator, KovaString* kept, size_t limit, uint32_t deadline) {
  size_t count = 0;
  char window[16] = {};
  kova_check(terminator.size() <= sizeof window);
  while (true) {
    const uint32_t now = kova_get_tick();
    if (static_cast<int32_t>(deadline - now) <= 0) return false;
    char c = 0;
    if (pipe_receive_timeout(side, &c, 1, deadline - now) != 1) return false;
    if (++count > limit + terminator.size()) return false;
    // The window holds the last bytes, as long as the terminator.
    std::memmove(window, window + 1, sizeof window - 1);
    window[sizeof window - 1] = c;
    if (kept != nullptr) kova_string_push_back(kept, c);
    const std::string_view last(window + sizeof window - terminator.size(), terminator.size());
    if (count >= terminator.size() && last == terminator) break;
  }
  if (kept != nullptr) kova_string_left(kept, kova_string_size(kept) - terminator.size());
  return true;
}

uint32_t step_deadline() { return kova_get_tick() + kova_ms_to_ticks(kIntercomStepTimeoutMs); }

// The steps on an attached connection.
bool intercom_query(PipeSide* mine, const char* command, KovaString* output) {
  if (!receive_until(mine, kIntercomPrompt, nullptr, kIntercomAnswerMax, step_deadline())) return false;
  const size_t length = std::strlen(command);
  if (pipe_send(mine, command, length) != length || pipe_send(mine, "\r", 1) != 1) return false;
  KovaStringPtr echo(kova_string_alloc());
  if (!receive_until(mine, "\r\n", echo.get(), length, step_deadline()) ||
      !kova_string_equal_str(echo.get(), command)) {
    return false;
  }
  return receive_until(mine, kIntercomPrompt, output, kIntercomAnswerMax, step_deadline());
}

}  // namespace

void cli_command_sl_cli(PipeSide* pipe, KovaString*, void*) {
  auto* cli_intercom = static_cast<CliIntercom*>(kova_record_open(RECORD_CLI_INTERCOM));
  switch (cli_intercom_spawn(cli_intercom, pipe)) {
    case CliIntercomSpawnStatusOk:
      // The bridge now reads and writes this console until the connection ends.
      cli_intercom_join(cli_intercom);
      break;
    case CliIntercomSpawnStatusChannelTaken: printf("Co-processor console is busy\r\n"); break;
    case CliIntercomSpawnStatusTimeout: printf("Co-processor console did not answer\r\n"); break;
  }
  kova_record_close(RECORD_CLI_INTERCOM);
}

bool cli_command_sl_cli_send_command_get_response(KovaString* output, const char* command) {
  kova_check(output != nullptr && command != nullptr);
  PipeSideBundle pipes = pipe_alloc(kIntercomPipeSize, 1);
  auto* cli_intercom = static_cast<CliIntercom*>(kova_record_open(RECORD_CLI_INTERCOM));
  bool ok = false;
  if (cli_intercom_spawn(cli_intercom, pipes.bobs_side) == CliIntercomSpawnStatusOk) {
    ok = intercom_query(pipes.alices_side, command, output);
    // The bridge says Disconnect once this end is gone.
    pipe_free(pipes.alices_side);
    cli_intercom_join(cli_intercom);
  } else {
    pipe_free(pipes.alices_side);
  }
  kova_record_close(RECORD_CLI_INTERCOM);
  pipe_free(pipes.bobs_side);
  if (!ok) kova_string_reset(output);
  return ok;
}
