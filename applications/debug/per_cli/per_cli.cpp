/*
 * Holds a text session with a co-processor and gathers counters from what it prints. One thread
 * owns the connection and feeds a stream, a second cuts the stream into lines, and callers write
 * their text directly into the pipe. Allocation blocks until the connecting thread has set `link`,
 * so a returned object has a pipe ready for typing and a refused one is cleaned up before null is
 * returned. Both threads look at their stop flags between short waits, and the stream outlives
 * them both.
 */
#include "per_cli/per_cli.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli_intercom/cli_intercom.h"
#include "containers/pipe.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/stream_buffer.h"
#include "kova/core/thread.h"

namespace {

constexpr size_t kStreamSize = 1024;
constexpr size_t kPipeSize = 1024;
constexpr size_t kMoveMax = 512;
constexpr size_t kLineMax = 256;  // longer lines are cut: no counter line is that long
constexpr uint32_t kStackSize = 2048;
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kWaitStepMs = 10;
constexpr char kEscape = 27;

// The event-loop thread's single answer to the waiting per_cli_alloc.
typedef enum : uint8_t {
  PerCliLinkPending = 0,
  PerCliLinkOpen = 1,
  PerCliLinkRefused = 2,
} PerCliLink;

}  // namespace

struct PerCli {
  PerCliConfig config;
  KovaStreamBuffer* stream;
  // Filled by the event-loop thread; other threads may use it only after `link` has become open.
  PipeSideBundle pipes;
  KovaThread* worker;
  KovaThread* event_loop;
  std::atomic<bool> stop_worker;
  std::atomic<bool> stop_event_loop;
  std::atomic<PerCliLink> link;
  // Written by the worker, reset and read by the owner: the kernel switches
  // tasks only inside its calls, so a value is never seen half written.
  PerCliStat stats[PerCliStatCount];
};

namespace {

int32_t per_cli_worker_thread(void* context) {
  auto* cli = static_cast<PerCli*>(context);
  // Kept across receives, as a line may arrive in pieces.
  std::string line;
  line.reserve(kLineMax);
  char buffer[64];
  while (!cli->stop_worker) {
    // The timeout lets the thread see its stop flag within about 100 ms even when nothing is
    // printed.
    const size_t count = kova_stream_buffer_receive(cli->stream, buffer, sizeof buffer, kova_ms_to_ticks(kPollMs));
    for (size_t i = 0; i < count; ++i) {
      const char c = buffer[i];
      if (c == '\r') continue;
      if (c != '\n' && c != kEscape) {
        if (line.size() < kLineMax) line.push_back(c);
        continue;
      }
      if (per_cli_parse_msg(cli->stats, line.c_str(), " ") && cli->config.on_counters != nullptr) {
        cli->config.on_counters(cli->stats, cli->config.context);
      }
      line.clear();
    }
  }
  return 0;
}

int32_t per_cli_event_loop_thread(void* context) {
  auto* cli = static_cast<PerCli*>(context);
  cli->pipes = pipe_alloc(kPipeSize, 1);
  auto* bridge = static_cast<CliIntercom*>(kova_record_open(RECORD_CLI_INTERCOM));
  const CliIntercomSpawnStatus status = cli_intercom_spawn(bridge, cli->pipes.bobs_side);
  if (status != CliIntercomSpawnStatusOk) {
    // Refused: nothing was attached, nothing to end.
    KOVA_LOG_E(cli->config.tag, "Console bridge refused: %s",
               status == CliIntercomSpawnStatusChannelTaken ? "in use" : "no answer");
    pipe_free(cli->pipes.alices_side);
    pipe_free(cli->pipes.bobs_side);
    kova_record_close(RECORD_CLI_INTERCOM);
    cli->pipes = PipeSideBundle{};
    // Set last: it releases per_cli_alloc, which joins this thread and deletes the object.
    cli->link = PerCliLinkRefused;
    return 0;
  }
  // Set only once `pipes` is filled and attached, because per_cli_type uses the pipe without a
  // lock.
  cli->link = PerCliLinkOpen;
  char buffer[kMoveMax];
  while (!cli->stop_event_loop) {
    // A broken pipe may still hold the last text, so it is emptied before the thread goes idle.
    if (pipe_state(cli->pipes.alices_side) == PipeStateBroken && pipe_bytes_available(cli->pipes.alices_side) == 0) {
      kova_delay_ms(kPollMs);  // the co-processor ended the session; wait to be stopped
      continue;
    }
    const size_t count = pipe_receive_timeout(cli->pipes.alices_side, buffer, sizeof buffer, kova_ms_to_ticks(kPollMs));
    if (count > 0) kova_stream_buffer_send(cli->stream, buffer, count, kova_ms_to_ticks(kPollMs));
  }
  // The bridge says Disconnect once this end is gone.
  pipe_free(cli->pipes.alices_side);
  // The bridge may use its side until this returns, so that side is freed last.
  cli_intercom_join(bridge);
  kova_record_close(RECORD_CLI_INTERCOM);
  pipe_free(cli->pipes.bobs_side);
  return 0;
}

KovaThread* start_thread(const char* name, KovaThreadCallback body, PerCli* cli) {
  KovaThread* thread = kova_thread_alloc_ex(name, kStackSize, body, cli);
  kova_thread_start(thread);
  return thread;
}

void stop_thread(KovaThread* thread, std::atomic<bool>* stop) {
  *stop = true;
  kova_check(kova_thread_join(thread));
  kova_thread_free(thread);
}

}  // namespace

PerCli* per_cli_alloc(const PerCliConfig* config) {
  kova_check(config != nullptr && config->tag != nullptr);
  auto* cli = new PerCli{};
  // The struct is copied but not the strings it points to: `tag` must stay valid as long as the
  // connection.
  cli->config = *config;
  per_cli_stats_reset(cli->stats);
  cli->stream = kova_stream_buffer_alloc(kStreamSize, 1);
  cli->worker = start_thread(config->worker_name, per_cli_worker_thread, cli);
  cli->event_loop = start_thread(config->event_loop_name, per_cli_event_loop_thread, cli);
  while (cli->link == PerCliLinkPending) kova_delay_ms(kWaitStepMs);
  if (cli->link == PerCliLinkOpen) return cli;
  // A refused thread returns by itself, so it is joined without a stop flag; the worker still has
  // to be told.
  kova_check(kova_thread_join(cli->event_loop));
  kova_thread_free(cli->event_loop);
  stop_thread(cli->worker, &cli->stop_worker);
  kova_stream_buffer_free(cli->stream);
  delete cli;
  return nullptr;
}

void per_cli_free(PerCli* cli) {
  kova_check(cli != nullptr);
  // Once the worker is joined the owner's callback cannot run again. The stream is freed after
  // both joins, since the event-loop thread may send to it until its own.
  stop_thread(cli->worker, &cli->stop_worker);
  stop_thread(cli->event_loop, &cli->stop_event_loop);
  kova_stream_buffer_free(cli->stream);
  delete cli;
}

void per_cli_type(PerCli* cli, const char* text) {
  kova_check(cli != nullptr && text != nullptr);
  // For "run\r\n" the last other character is at index 2, so 3 characters are logged, while the
  // pipe gets all 5.
  const std::string_view line(text);
  const size_t shown = line.find_last_not_of("\r\n") + 1;  // npos + 1: nothing
  KOVA_LOG_D(cli->config.tag, "%.*s", int(shown), text);
  pipe_send(cli->pipes.alices_side, text, std::strlen(text));
}

void per_cli_type_fmt(PerCli* cli, const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // At most 127 characters fit; a longer text stops the program instead of sending a cut command.
  kova_check(length >= 0 && size_t(length) < sizeof text);
  per_cli_type(cli, text);
}

void per_cli_reset_stats(PerCli* cli) { per_cli_stats_reset(cli->stats); }

// A count left from an earlier run satisfies this at once, so the counters must be reset before a
// new start. With a timeout of 25 it looks at 0, 10, 20 and 30 ms, then gives up; with 0 it looks
// once.
bool per_cli_wait_started(PerCli* cli, uint32_t timeout_ms) {
  for (uint32_t waited = 0; cli->stats[PerCliStatStartApp].value == 0; waited += kWaitStepMs) {
    if (waited >= timeout_ms) return false;
    kova_delay_ms(kWaitStepMs);
  }
  return true;
}
