#include "cli/shell/cli_shell.h"

#include <cstring>

#include "cli/shell/cli_ansi.h"
#include "cli/shell/cli_shell_completions.h"
#include "cli/shell/cli_shell_line.h"
#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"

#define TAG "CliShell"

namespace {

constexpr uint32_t kShellStackSize = 4096;
constexpr uint32_t kApiQueueLength = 4;
constexpr uint32_t kAnsiTimeoutMs = 10;
constexpr const char* kRecordLoader = "loader";
// The console's documentation page, which lists the console's commands.
constexpr const char* kDocsUrl = "docs/console.md of the Tavobar firmware";

typedef enum {
  CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

typedef struct {
  CliShellApiRequestType type;
  KovaApiLock api_lock;
  KovaString* notification;
} CliShellApiRequest;

typedef enum {
  CliShellComponentCompletions = 0,
  CliShellComponentLine = 1,
  CliShellComponentCount,
} CliShellComponent;

// Completions first, then the line editor: the order keys are offered in.
const CliShellKeyComboSet* const component_key_combo_sets[CliShellComponentCount] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

typedef struct {
  CliRegistryCommand command;
  PipeSide* pipe;
  KovaString* args;
} CliCommandThreadData;

}  // namespace

struct CliShell {
  CliShellMotd motd;
  void* callback_context;
  bool free_pipe_on_exit;
  CliRegistry* registries[CliShellRegistryIdCount];
  KovaThread* thread;
  char* prompt;
  KovaMessageQueue* api_queue;
  KovaEventLoop* event_loop;
  CliAnsiParser* ansi_parser;
  KovaEventLoopTimer* ansi_parsing_timer;
  void* components[CliShellComponentCount];
  PipeSide* pipe;
  bool started;
  // Notifications: a slot per queue entry, so a caller waits for room
  // instead of finding the queue full; the gate orders a caller's put
  // against the shell's end, after which nothing is queued any more.
  KovaSemaphore* api_slots;
  KovaMutex* api_gate;
  bool api_closed;
  // The last key was a CR: an LF right after it is part of the same line end.
  bool after_cr;
  // The other side ended its sending and the shell took that as Ctrl+D.
  bool input_ended;
};

namespace {

CliShellLine* shell_line(CliShell* shell) {
  return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}
CliShellCompletions* shell_completions(CliShell* shell) {
  return static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]);
}

void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
  if (!result.is_done || result.result.key == CliKeyUnrecognized) return;
  const CliKeyCombo combo = result.result;
  for (size_t i = 0; i < CliShellComponentCount; i++) {
    const CliShellKeyComboSet* set = component_key_combo_sets[i];
    void* context = shell->components[i];
    for (size_t r = 0; r < set->count; r++) {
      const CliShellKeyComboRecord& record = set->records[r];
      if (record.combo.modifiers == combo.modifiers && record.combo.key == combo.key && record.action(combo, context)) {
        return;
      }
    }
    if (set->fallback != nullptr && set->fallback(combo, context)) return;
  }
}

void cli_shell_data_available(PipeSide*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // Only what is there: the byte seen may be the LF of a CR LF that the pipe
  // drops (a nested shell reads after the outer one's Enter), and a wait for
  // another would hold the loop, or find the input's end.
  char byte = 0;
  if (kova_thread_stdin_read(&byte, 1, 0) != 1) return;
  kova_event_loop_timer_start(shell->ansi_parsing_timer, kova_ms_to_ticks(kAnsiTimeoutMs));
  const int c = static_cast<unsigned char>(byte);
  // LF, CR and CR LF each end one line; the LF of a CR LF may come in a
  // later read.
  const bool lf_of_cr = shell->after_cr && c == '\n';
  shell->after_cr = false;
  if (lf_of_cr) return;
  CliAnsiParserResult result = cli_ansi_parser_feed(shell->ansi_parser, static_cast<char>(c));
  if (result.is_done && result.result.modifiers == CliModKeyNo) {
    if (result.result.key == CliKeyLF)
      result.result.key = CliKeyCR;
    else
      shell->after_cr = result.result.key == CliKeyCR;
  }
  cli_shell_process_parser_result(shell, result);
}

void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // What the user typed before leaving is still handled.
  if (pipe_bytes_available(pipe) != 0) return;
  if (pipe_state(pipe) == PipeStateBroken) {
    kova_event_loop_stop(shell->event_loop);
  } else if (!shell->input_ended) {
    // Only the input ended, the reader is still there: the shell ends as
    // on Ctrl+D, once.
    shell->input_ended = true;
    cli_shell_process_parser_result(shell, CliAnsiParserResult{true, CliKeyCombo{CliModKeyNo, CliKeyEOT}});
  }
}

void cli_shell_timer_expired(void* context) {
  auto* shell = static_cast<CliShell*>(context);
  cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

void cli_shell_install_pipe(CliShell* shell) {
  pipe_install_as_stdio(shell->pipe);
  pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
  pipe_set_callback_context(shell->pipe, shell);
  pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_available, static_cast<KovaEventLoopEvent>(0));
  pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, static_cast<KovaEventLoopEvent>(0));
}

void cli_shell_detach_pipe(CliShell* shell) {
  pipe_detach_from_event_loop(shell->pipe);
  kova_thread_set_stdout_callback(nullptr, nullptr);
  kova_thread_set_stdin_callback(nullptr, nullptr);
}

void cli_shell_api_request(CliShell* shell, CliShellApiRequest* request) {
  if (request->type == CliShellApiRequestTypeNotification) {
    const char* prompt = shell->prompt != nullptr ? shell->prompt : "notification";
    const char* text = kova_string_get_cstr(request->notification);
    printf("\033[1G");
    for (;;) {
      const char* end = strstr(text, "\r\n");
      const int length = static_cast<int>(end != nullptr ? end - text : strlen(text));
      printf("\033[96m[%s]\033[0m %.*s\033[0m\033[0K\r\n", prompt, length, text);
      if (end == nullptr) break;
      text = end + 2;
    }
    cli_shell_line_full_rerender(shell_line(shell));
    cli_shell_completions_full_rerender(shell_completions(shell));
    fflush(stdout);
  }
  api_lock_unlock(request->api_lock);
}

void cli_shell_api_request_arrived(void*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  CliShellApiRequest request;
  kova_check(kova_message_queue_get(shell->api_queue, &request, 0) == KovaStatusOk);
  cli_shell_api_request(shell, &request);
}

// Releases every waiting caller without printing.
void cli_shell_drop_requests(CliShell* shell) {
  CliShellApiRequest request;
  while (kova_message_queue_get(shell->api_queue, &request, 0) == KovaStatusOk) {
    api_lock_unlock(request.api_lock);
  }
}

void cli_command_help(PipeSide*, KovaString*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  printf("Available commands:\r\n\033[32m");
  size_t count = 0;
  for (CliRegistry* registry : shell->registries) {
    cli_registry_walk_names(
        registry,
        [](const char* name, void* counter) {
          printf("%-30s", name);
          if (++*static_cast<size_t*>(counter) % 3 == 0) printf("\r\n");
        },
        &count);
  }
  printf("\033[0m\r\nFind out more: %s", kDocsUrl);
}

void cli_command_exit(PipeSide*, KovaString*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  cli_shell_line_set_about_to_exit(shell_line(shell));
  kova_event_loop_stop(shell->event_loop);
}

void cli_shell_init(CliShell* shell) {
  CliRegistry* builtins = cli_registry_alloc();
  const CliCommandFlag flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
  static constexpr CliRemoteRule kAllowed = cli_remote_rule(cli_remote_allowed());
  const size_t stack = CLI_REGISTRY_DEFAULT_STACK_SIZE;
  cli_registry_add_command_remote(builtins, "help", flags, cli_command_help, shell, stack, kAllowed);
  cli_registry_add_command_remote(builtins, "?", flags, cli_command_help, shell, stack, kAllowed);
  cli_registry_add_command_remote(builtins, "exit", flags, cli_command_exit, shell, stack, kAllowed);
  shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;
  shell->after_cr = false;
  shell->input_ended = false;

  CliShellLine* line = cli_shell_line_alloc(shell);
  shell->components[CliShellComponentLine] = line;
  shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell->registries, shell, line);

  shell->ansi_parser = cli_ansi_parser_alloc();
  shell->event_loop = kova_event_loop_alloc();
  shell->ansi_parsing_timer =
      kova_event_loop_timer_alloc(shell->event_loop, cli_shell_timer_expired, KovaEventLoopTimerTypeOnce, shell);
  kova_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue, KovaEventLoopEventIn,
                                          cli_shell_api_request_arrived, shell);
  cli_shell_install_pipe(shell);
}

void cli_shell_deinit(CliShell* shell) {
  kova_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
  cli_shell_completions_free(shell_completions(shell));
  cli_shell_line_free(shell_line(shell));
  cli_shell_detach_pipe(shell);
  kova_event_loop_timer_free(shell->ansi_parsing_timer);
  kova_event_loop_free(shell->event_loop);
  cli_ansi_parser_free(shell->ansi_parser);
  cli_registry_free(shell->registries[CliShellRegistryIdBuiltinCommands]);
  shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
  if (shell->free_pipe_on_exit) pipe_free(shell->pipe);
}

// Nothing is queued from now on; callers already queued are released.
void cli_shell_close_api(CliShell* shell) {
  kova_check(kova_mutex_acquire(shell->api_gate, KovaWaitForever) == KovaStatusOk);
  shell->api_closed = true;
  kova_check(kova_mutex_release(shell->api_gate) == KovaStatusOk);
  cli_shell_drop_requests(shell);
}

int32_t cli_shell_thread(void* context) {
  auto* shell = static_cast<CliShell*>(context);
  if (pipe_state(shell->pipe) == PipeStateBroken) {
    cli_shell_close_api(shell);
    // The owner handed the side over: it goes even when nothing ran.
    if (shell->free_pipe_on_exit) pipe_free(shell->pipe);
    return 0;
  }
  cli_shell_init(shell);
  KOVA_LOG_D(TAG, "Started");
  shell->motd(shell->callback_context);
  cli_shell_line_prompt(shell_line(shell));
  kova_event_loop_run(shell->event_loop);
  KOVA_LOG_D(TAG, "Stopped");
  cli_shell_close_api(shell);
  cli_shell_deinit(shell);
  return 0;
}

// A console over the network runs only what the command's rule allows it.
bool cli_shell_refused(CliShell* shell, const CliRegistryCommand& command, KovaString* args) {
  if (!pipe_is_remote(shell->pipe)) return false;
  const CliRemoteVerdict verdict = cli_remote_verdict(command.remote, kova_string_get_cstr(args));
  if (verdict.kind != CliRemoteVerdictRefused) return false;
  KOVA_LOG_W(TAG, "Refused for a remote console: %s", cli_remote_reason(verdict));
  printf("Refused for a remote console: %s", cli_remote_reason(verdict));
  fflush(stdout);
  return true;
}

int32_t cli_command_thread(void* context) {
  auto* data = static_cast<CliCommandThreadData*>(context);
  if (!(data->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(data->pipe);
  data->command.execute_callback(data->pipe, data->args, data->command.context);
  kova_thread_stdout_flush();
  return 0;
}

}  // namespace

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry) {
  kova_check(motd != nullptr && pipe != nullptr && registry != nullptr);
  auto* shell = static_cast<CliShell*>(malloc(sizeof(CliShell)));
  shell->motd = motd;
  shell->callback_context = context;
  shell->pipe = pipe;
  shell->registries[CliShellRegistryIdGlobal] = registry;
  shell->api_queue = kova_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest));
  shell->api_slots = kova_semaphore_alloc(kApiQueueLength, kApiQueueLength);
  shell->api_gate = kova_mutex_alloc(KovaMutexTypeNormal);
  shell->thread = kova_thread_alloc_ex("CliShell", kShellStackSize, cli_shell_thread, shell);
  return shell;
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
  kova_check(shell != nullptr && !shell->started);
  kova_check(prompt == nullptr || strlen(prompt) <= CLI_SHELL_PROMPT_MAX);
  free(shell->prompt);
  shell->prompt = prompt != nullptr ? strdup(prompt) : nullptr;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
  kova_check(shell != nullptr && !shell->started);
  shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
  kova_check(shell != nullptr && !shell->started);
  shell->started = true;
  kova_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
  kova_check(shell != nullptr);
  kova_thread_join(shell->thread);
}

void cli_shell_free(CliShell* shell) {
  kova_check(shell != nullptr);
  kova_thread_free(shell->thread);
  cli_shell_drop_requests(shell);
  kova_message_queue_free(shell->api_queue);
  kova_semaphore_free(shell->api_slots);
  kova_mutex_free(shell->api_gate);
  free(shell->prompt);
  free(shell);
}

const char* cli_shell_get_prompt(CliShell* shell) {
  kova_check(shell != nullptr);
  return shell->prompt;
}

void cli_shell_notification_print(CliShell* shell, const char* text) {
  kova_check(shell != nullptr && text != nullptr);
  // The shell cannot print for a caller it is itself.
  kova_check(kova_thread_get_current() != shell->thread);
  kova_check(kova_semaphore_acquire(shell->api_slots, KovaWaitForever) == KovaStatusOk);
  CliShellApiRequest request{CliShellApiRequestTypeNotification, api_lock_alloc_locked(),
                             kova_string_alloc_set_str(text)};
  kova_check(kova_mutex_acquire(shell->api_gate, KovaWaitForever) == KovaStatusOk);
  const bool queued = !shell->api_closed;
  // A slot is held, so there is room.
  if (queued) kova_check(kova_message_queue_put(shell->api_queue, &request, 0) == KovaStatusOk);
  kova_check(kova_mutex_release(shell->api_gate) == KovaStatusOk);
  if (queued) api_lock_wait_unlock(request.api_lock);
  api_lock_free(request.api_lock);
  kova_string_free(request.notification);
  kova_check(kova_semaphore_release(shell->api_slots) == KovaStatusOk);
}

void cli_shell_execute_command(CliShell* shell, KovaString* command_line) {
  kova_check(shell != nullptr && command_line != nullptr);
  KovaString* name = kova_string_alloc();
  KovaString* args = kova_string_alloc();
  const size_t space = kova_string_search_char(command_line, ' ', 0);
  if (space == KOVA_STRING_FAILURE) {
    kova_string_set(name, command_line);
  } else {
    kova_string_set_n(name, command_line, 0, space);
    kova_string_set_n(args, command_line, space + 1, kova_string_size(command_line) - space - 1);
  }

  // Held while the command runs. Until a loader exists there is nothing to hold.
  const bool loader_open = kova_record_exists(kRecordLoader);
  if (loader_open) kova_record_open(kRecordLoader);

  CliRegistryCommand command{};
  bool found = false;
  for (CliRegistry* registry : shell->registries) {
    if (cli_registry_get_command(registry, name, &command)) {
      found = true;
      break;
    }
  }

  // The LF of the CR LF that ended this line may still be on its way: a
  // command reading the pipe (a chunk upload) must not take it as data.
  const bool lf_pending = shell->after_cr;
  if (lf_pending) pipe_drop_next_if(shell->pipe, '\n');
  if (!found) {
    printf("\033[31mcould not find command `%s`, try `help`\033[0m", kova_string_get_cstr(name));
    fflush(stdout);
  } else if (cli_shell_refused(shell, command, args)) {
    // Nothing of it runs.
  } else if (command.flags & CliCommandFlagUseShellThread) {
    command.execute_callback(shell->pipe, args, command.context);
  } else {
    cli_shell_detach_pipe(shell);
    CliCommandThreadData data{command, shell->pipe, args};
    KovaThread* thread = kova_thread_alloc_ex(kova_string_get_cstr(name), static_cast<uint32_t>(command.stack_depth),
                                              cli_command_thread, &data);
    kova_thread_start(thread);
    kova_thread_join(thread);
    kova_thread_free(thread);
    cli_shell_install_pipe(shell);
  }
  // Still pending when the command read nothing: the shell drops the LF.
  if (lf_pending) shell->after_cr = pipe_cancel_drop(shell->pipe);

  kova_string_free(name);
  kova_string_free(args);
  if (loader_open) kova_record_close(kRecordLoader);
}
