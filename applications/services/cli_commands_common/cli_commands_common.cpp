/*
 * Console commands that stream the log, show uptime, threads and memory, and echo text. The log
 * and thread views run until the pipe breaks or CTRL+C arrives, while the others print once and
 * return. The log command changes shared state, the system's log level and its list of handlers,
 * and puts both back before it ends. Output goes through the thread's stdout, except for log
 * lines, which are sent straight into the pipe.
 */
#include "cli_commands_common/cli_commands_common.h"

#include "cli/args.h"
#include "cli/cli_command.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread_list.h"

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr uint32_t kLogPollMs = 100;
constexpr int32_t kTopDefaultIntervalMs = 1000;

void cli_command_log_tx_callback(const uint8_t* data, size_t size, void* context) {
  // The crash report and interrupts must never wait for a slow console.
  if (kova_kernel_is_irq_or_masked()) return;
  pipe_send(static_cast<PipeSide*>(context), data, size);
}

void cli_command_log_level_help(void) {
  printf("<log> — start logging using the current level from the system settings\r\n");
  printf("<log error> — only critical errors and other important messages\r\n");
  printf("<log warn> — non-critical errors and warnings including <log error>\r\n");
  printf("<log info> — non-critical information including <log warn>\r\n");
  printf("<log default> — the default system log level (equivalent to <log info>)\r\n");
  printf("<log debug> — debug information including <log info> (may impact system performance)\r\n");
  printf("<log trace> — system traces including <log debug> (may impact system performance)\r\n");
}

// A tick frequency of zero gives an uptime of 0 instead of a division by zero.
uint32_t uptime_seconds(uint32_t tick) {
  const uint32_t frequency = kova_kernel_get_tick_frequency();
  return frequency == 0 ? 0 : tick / frequency;
}

}  // namespace

void cli_command_log(PipeSide* pipe, KovaString* args, void*) {
  // Read before any change, so that the level can be put back at the end.
  const KovaLogLevel previous_level = kova_log_get_level();
  bool restore_level = false;

  // Trims a copy, leaving the caller's arguments as they were.
  KovaString* level_name = kova_string_alloc_set(args);
  kova_string_trim(level_name, kWhiteSpace);
  if (!kova_string_empty(level_name)) {
    KovaLogLevel level;
    const bool known = kova_log_level_from_string(kova_string_get_cstr(level_name), &level);
    kova_string_free(level_name);
    // An unknown name leaves here, before the level is changed or a handler added, so there is
    // nothing to undo.
    if (!known) {
      cli_command_log_level_help();
      return;
    }
    kova_log_set_level(level);
    restore_level = true;
  } else {
    kova_string_free(level_name);
  }

  const char* current = "";
  kova_log_level_to_string(kova_log_get_level(), &current);
  printf("Current log level: %s\r\n", current);
  // Printed before the log joins in, so that the pipe has one writer at a time.
  printf("Use <log ?> to list available log levels\r\n");
  printf("Press CTRL+C to stop...\r\n");
  // Pushes out the buffered text before log lines start to enter the pipe by another way.
  fflush(stdout);

  const KovaLogHandler handler{cli_command_log_tx_callback, pipe};
  kova_log_add_handler(handler);
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kova_delay_ms(kLogPollMs);
  // Must happen before the return, because the handler holds this session's pipe.
  kova_log_remove_handler(handler);
  // Skipped when no level was given, so a change made elsewhere during the session stays.
  if (restore_level) kova_log_set_level(previous_level);
}

void cli_command_uptime(PipeSide*, KovaString*, void*) {
  const unsigned long s = uptime_seconds(kova_get_tick());
  // For 93784 seconds this prints 01d 02h 03m 04s.
  printf("Uptime: %02lud %02luh %02lum %02lus", s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60);
}

void cli_command_top(PipeSide* pipe, KovaString* args, void*) {
  int32_t interval = kTopDefaultIntervalMs;
  args_read_int_and_trim(args, &interval);

  KovaThreadList* list = kova_thread_list_alloc();
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    const uint32_t tick = kova_get_tick();
    kova_thread_enumerate(list);

    // Moves the cursor to the top left, so each pass overwrites the last one instead of scrolling.
    // An interval of 0 prints a single table where the cursor stands.
    if (interval != 0) printf("\033[1;1H");
    const unsigned long uptime = uptime_seconds(tick);
    // Hours are not folded into days here: 93784 seconds show as 26h3m4s. The escape code at the
    // end of the line wipes leftovers of a longer earlier line.
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n", kova_thread_list_size(list),
           static_cast<double>(kova_thread_list_get_isr_time(list)) * 100.0, uptime / 3600, (uptime / 60) % 60,
           uptime % 60);
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n", memmgr_get_total_heap(),
           memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State", "Prio", "Stack start",
           "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < kova_thread_list_size(list); i++) {
      const KovaThreadListItem* item = kova_thread_list_get_at(list, i);
      printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n", item->app_id, item->name, item->state,
             static_cast<int>(item->priority), static_cast<unsigned long>(item->stack_address),
             static_cast<unsigned long>(item->stack_size), static_cast<unsigned long>(item->stack_min_free), item->heap,
             static_cast<double>(item->cpu));
    }
    // Erases everything below the table, such as rows of threads that have ended since the last
    // pass.
    printf("\033[0J");
    fflush(stdout);

    // Zero and negative intervals end after one pass, which also keeps a negative number from
    // becoming a huge unsigned delay.
    if (interval <= 0) break;
    kova_delay_ms(static_cast<uint32_t>(interval));
  }
  kova_thread_list_free(list);
}

void cli_command_free(PipeSide*, KovaString*, void*) {
  printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
  printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
  printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
  printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
  printf("Pool free: %zu\r\n", memmgr_pool_get_free());
  printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide*, KovaString*, void*) { memmgr_heap_printf_free_blocks(); }

void cli_command_echo(PipeSide*, KovaString* args, void*) {
  // Written by length and not as a format string, so percent signs in the text come out unchanged.
  kova_thread_stdout_write(kova_string_get_cstr(args), kova_string_size(args));
  printf("\r\n");
}
