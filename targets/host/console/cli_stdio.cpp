/*
 * Joins the host console model to one CLI shell through a pipe, with all byte moving done on a
 * single event loop. The first interrupt has the timer task start the service thread, and later
 * ones only release a semaphore that the loop turns into a call to move_input. Shell output comes
 * back through on_output, and on_broken ends the loop once the shell's side is gone. Interrupt and
 * thread share just the two atomics below.
 */
#include "console/cli_stdio.h"

#include <atomic>

#include "cli/shell/cli_shell.h"
#include "cli_t52/cli_t52.h"
#include "console/host_console.h"
#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"

namespace {

constexpr const char* TAG = "CliStdio";
constexpr size_t kPipeSize = 1024;  // as a TCP console connection's
// No callback here reports room in the pipe, so a full pipe is polled at this interval.
constexpr uint32_t kRetryMs = 10;
constexpr uint32_t kStackSize = 2048;

std::atomic<bool> started{false};
// Null outside a session: an interrupt then signals nothing, and its bytes stay in the model.
std::atomic<KovaSemaphore*> input_ready{nullptr};

struct Session {
  PipeSide* side;
  KovaEventLoop* loop;
  KovaSemaphore* input_ready;
  KovaEventLoopTimer* retry;
};

// Only what the pipe takes at once: a send that waited on the shell could
// meet the shell waiting on this loop to take its output.
void move_input(Session* session) {
  char buffer[64];
  while (host_console_input_available() > 0) {
    const size_t room = pipe_spaces_available(session->side);
    if (room == 0) {
      kova_event_loop_timer_start(session->retry, kova_ms_to_ticks(kRetryMs));
      return;
    }
    // Bytes taken from the model cannot be put back, so no more are read than fit. With 100
    // waiting and 1024 free, the reads are 64 and 36; with 10 free, 10 go and the timer takes
    // over.
    const size_t n = host_console_read(buffer, std::min(room, sizeof buffer));
    pipe_send(session->side, buffer, n);
  }
}

void on_input_ready(void*, void* context) {
  auto* session = static_cast<Session*>(context);
  // Taken before the drain: input arriving during it leaves a new count and another call.
  kova_semaphore_acquire(session->input_ready, 0);
  move_input(session);
}

void on_retry(void* context) { move_input(static_cast<Session*>(context)); }

void on_output(PipeSide* side, void*) {
  char buffer[128];
  const size_t n = pipe_receive(side, buffer, std::min(pipe_bytes_available(side), sizeof buffer));
  host_console_write(buffer, n);
}

void on_broken(PipeSide* side, void* context) {
  // Output still in the pipe keeps the loop running, so the shell's last words are not lost.
  if (pipe_bytes_available(side) == 0) kova_event_loop_stop(static_cast<Session*>(context)->loop);
}

void cli_stdio_session(CliRegistry* registry) {
  PipeSideBundle pipes = pipe_alloc(kPipeSize, 1);
  CliShell* shell = cli_shell_alloc(cli_main_motd, nullptr, pipes.bobs_side, registry);
  cli_shell_free_pipe_on_exit(shell);

  // Starts given, for input that came before the session.
  Session session{pipes.alices_side, kova_event_loop_alloc(), kova_semaphore_alloc(1, 1), nullptr};
  session.retry = kova_event_loop_timer_alloc(session.loop, on_retry, KovaEventLoopTimerTypeOnce, &session);
  kova_event_loop_subscribe_semaphore(session.loop, session.input_ready, KovaEventLoopEventIn, on_input_ready,
                                      &session);
  pipe_attach_to_event_loop(session.side, session.loop);
  pipe_set_callback_context(session.side, &session);
  pipe_set_data_arrived_callback(session.side, on_output, static_cast<KovaEventLoopEvent>(0));
  pipe_set_broken_callback(session.side, on_broken, static_cast<KovaEventLoopEvent>(0));
  // Interrupts before this line release nothing; the semaphore's initial count covers their input.
  input_ready = session.input_ready;

  KOVA_LOG_I(TAG, "Console attached");
  cli_shell_start(shell);
  kova_event_loop_run(session.loop);

  // Cleared before the semaphore is freed, so a late interrupt finds null instead of a dangling
  // pointer.
  input_ready = nullptr;
  kova_event_loop_unsubscribe(session.loop, session.input_ready);
  pipe_detach_from_event_loop(session.side);
  kova_event_loop_timer_free(session.retry);
  kova_event_loop_free(session.loop);
  kova_semaphore_free(session.input_ready);
  cli_shell_join(shell);
  cli_shell_free(shell);
  pipe_free(session.side);
  host_console_close();
  KOVA_LOG_I(TAG, "Console closed");
}

int32_t cli_stdio_srv(void*) {
  // The loader's start hook cli_on_system_start creates the record.
  auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
  cli_stdio_session(registry);
  kova_record_close(RECORD_CLI);
  // One session per run: started is never reset, so the thread just parks here.
  for (;;) kova_thread_flags_wait(1, KovaFlagWaitAny, KovaWaitForever);
}

void cli_stdio_start(void*, uint32_t) {
  KovaThread* thread = kova_thread_alloc_service(TAG, kStackSize, cli_stdio_srv, nullptr);
  kova_thread_start(thread);
}

}  // namespace

void cli_stdio_isr(void) {
  if (!started.exchange(true)) {
    bool woken = false;
    kova_check(kernel_timer_pend_call_from_isr(cli_stdio_start, nullptr, 0, &woken));
    kernel_yield_from_isr(woken);
    return;
  }
  // One count stands for many interrupts, as move_input empties the queue.
  if (KovaSemaphore* ready = input_ready.load()) kova_semaphore_release(ready);
}
