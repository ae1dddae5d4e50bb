/*
 * Runs one shell over the host's console connection, on a service thread that a start hook
 * creates. Input goes from the console through move_input() into a pipe to the shell, and the
 * shell's output comes back through on_output(). The callbacks share a Session on the service
 * thread's stack and run from its event loop, except on_connection(), which runs in interrupt
 * context and only releases a semaphore. The loop runs until the pipe is broken and its output
 * drained; then everything is taken down, starting with the interrupt.
 */
#include "cli_stdio/cli_stdio.h"

#include <algorithm>

#include "cli/shell/cli_shell.h"
#include "cli_t52/cli_t52.h"
#include "hal_host/hal_host.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "loader/loader.h"

namespace {

constexpr const char* TAG = "CliStdio";
constexpr size_t kPipeSize = 1024;  // as a TCP console connection's
constexpr uint32_t kRetryMs = 10;
constexpr uint32_t kStackSize = 2048;
constexpr char kEndOfInput = 0x04;  // Ctrl+D: the shell's own way to end

struct Session {
  PipeSide* side;
  KovaEventLoop* loop;
  KovaSemaphore* input_ready;
  KovaEventLoopTimer* retry;
  // The hang-up stays true once seen, so without this flag each later wake-up would send the end
  // again.
  bool hang_up_sent;
};

// Only what the pipe takes at once: a send that waited on the shell could
// meet the shell waiting on this loop to take its output.
void move_input(Session* session) {
  char buffer[64];
  for (;;) {
    const size_t room = pipe_spaces_available(session->side);
    const size_t waiting = hal_host_console_available();
    if (waiting == 0 && (session->hang_up_sent || !hal_host_console_hung_up())) return;
    // Also holds back the end of input, as Ctrl+D needs a free byte in the pipe. The timer fires
    // once and is started again here for as long as the pipe is full.
    if (room == 0) {
      kova_event_loop_timer_start(session->retry, kova_ms_to_ticks(kRetryMs));
      return;
    }
    if (waiting == 0) {
      // A final end ends whatever reads the shell's side (the shell as on
      // Ctrl+D, the co-processor's console, a nested shell, a command that
      // runs until Ctrl+C); one that is not only tells the shell Ctrl+D.
      if (hal_host_console_hang_up_is_final()) {
        pipe_end_sending(session->side);
      } else {
        pipe_send(session->side, &kEndOfInput, 1);
      }
      session->hang_up_sent = true;
      return;
    }
    // With 100 bytes waiting and ample room, this takes 64 and then 36. Reading no more than the
    // room leaves the rest with the host instead of losing it.
    const size_t n = hal_host_console_read(buffer, std::min(room, sizeof buffer));
    pipe_send(session->side, buffer, n);
  }
}

void on_input_ready(void*, void* context) {
  auto* session = static_cast<Session*>(context);
  // Taken before the input is moved, so that an interrupt during the move leaves a new token. The
  // semaphore holds just one, so several interrupts can merge into one wake-up, and move_input()
  // must go on until nothing waits.
  kova_semaphore_acquire(session->input_ready, 0);
  move_input(session);
}

void on_retry(void* context) { move_input(static_cast<Session*>(context)); }

void on_output(PipeSide* side, void*) {
  char buffer[128];
  const size_t n = pipe_receive(side, buffer, std::min(pipe_bytes_available(side), sizeof buffer));
  hal_host_console_write(buffer, n);
}

void on_broken(PipeSide* side, void* context) {
  // Output left in the pipe keeps the loop running, so the shell's last words reach the console.
  if (pipe_bytes_available(side) == 0) kova_event_loop_stop(static_cast<Session*>(context)->loop);
}

// Interrupt context.
void on_connection(void* context) { kova_semaphore_release(static_cast<KovaSemaphore*>(context)); }

void cli_stdio_session(CliRegistry* registry) {
  PipeSideBundle pipes = pipe_alloc(kPipeSize, 1);
  CliShell* shell = cli_shell_alloc(cli_main_motd, nullptr, pipes.bobs_side, registry);
  cli_shell_free_pipe_on_exit(shell);

  Session session{pipes.alices_side, kova_event_loop_alloc(), kova_semaphore_alloc(1, 0), nullptr, false};
  // Made after the Session, because it needs both the loop and the Session's address.
  session.retry = kova_event_loop_timer_alloc(session.loop, on_retry, KovaEventLoopTimerTypeOnce, &session);
  kova_event_loop_subscribe_semaphore(session.loop, session.input_ready, KovaEventLoopEventIn, on_input_ready,
                                      &session);
  pipe_attach_to_event_loop(session.side, session.loop);
  pipe_set_callback_context(session.side, &session);
  pipe_set_data_arrived_callback(session.side, on_output, static_cast<KovaEventLoopEvent>(0));
  pipe_set_broken_callback(session.side, on_broken, static_cast<KovaEventLoopEvent>(0));
  // Comes after the semaphore is subscribed: the callback may run at once, and its token then
  // waits for the loop to start.
  hal_host_console_set_callback(on_connection, session.input_ready);

  KOVA_LOG_I(TAG, "Console attached");
  cli_shell_start(shell);
  kova_event_loop_run(session.loop);

  // First, so that no interrupt can release the semaphore once it is freed below.
  hal_host_console_set_callback(nullptr, nullptr);
  kova_event_loop_unsubscribe(session.loop, session.input_ready);
  pipe_detach_from_event_loop(session.side);
  kova_event_loop_timer_free(session.retry);
  kova_event_loop_free(session.loop);
  kova_semaphore_free(session.input_ready);
  // The shell's thread must have ended before its object is freed.
  cli_shell_join(shell);
  cli_shell_free(shell);
  pipe_free(session.side);
  KOVA_LOG_I(TAG, "Console closed");
  hal_host_console_close();
}

int32_t cli_stdio_srv(void*) {
  // The start hook cli_on_system_start creates the record.
  auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
  cli_stdio_session(registry);
  kova_record_close(RECORD_CLI);
  // The loop sends the thread back to waiting if a flag does wake it, so it never returns.
  for (;;) kova_thread_flags_wait(1, KovaFlagWaitAny, KovaWaitForever);
}

}  // namespace

void cli_stdio_attach(void) { loader_add_start_hook(cli_stdio_on_system_start); }

void cli_stdio_on_system_start(void) {
  if (!hal_host_console_present()) return;
  KovaThread* thread = kova_thread_alloc_service(TAG, kStackSize, cli_stdio_srv, nullptr);
  kova_thread_start(thread);
}
