// The console command "matter": a sub-shell of its own registry on the
// command's pipe, showing the service's events as notifications.
//
// The events are published in the service's thread, and a notification
// returns only once the shell printed it; a shell busy with a command that
// waits for the service would then never print it. So the subscriber only
// queues the event (never waiting), and a relay thread of this command
// hands the queue to the shell.
#include <cstdio>

#include "cli/args.h"
#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "kova/core/check.h"
#include "kova/core/message_queue.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "matter/matter.h"

namespace {

// Terminal colour sequences; text that starts with a colour must end with the reset, or the colour
// carries on into later output.
#define MATTER_CLI_RED "\033[31m"
#define MATTER_CLI_GREEN "\033[32m"
#define MATTER_CLI_RESET "\033[0m"

// Up to eight events wait for the relay; the callback drops any beyond that.
constexpr uint32_t kEventQueueSize = 8;
constexpr uint32_t kRelayStackSize = 1024;
constexpr CliCommandFlag kFlags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;

// Queued after the shell's end: the relay stops.
constexpr uint8_t kRelayStop = 0xFF;

// Shared by the event callback and the relay thread. It lives on the stack of matter_cli_command,
// which must therefore end the subscription and the relay before it returns.
struct MatterCli {
  CliShell* shell;
  KovaMessageQueue* events;  // of MatterEvent
};

const char* matter_cli_switch_colour(bool on) { return on ? MATTER_CLI_GREEN : MATTER_CLI_RED; }
const char* matter_cli_switch_word(bool on) { return on ? "ON" : "OFF"; }

const char* matter_cli_status_word(MatterCommissioningStatus status) {
  switch (status) {
    case MatterCommissioningStatusStarted: return "started";
    case MatterCommissioningStatusComplete: return "complete";
    case MatterCommissioningStatusFailed: return "failed";
  }
  // Reached by a byte outside the enum, which its uint8_t base can hold.
  return "unknown";
}

void matter_cli_switch(PipeSide*, KovaString* args, void* context) {
  auto* matter = static_cast<MatterSrv*>(context);
  KovaString* word = kova_string_alloc();
  const bool read = args_read_string_and_trim(args, word);
  // The comparison ignores case, so the "on" of the usage text matches. A missing word makes read
  // false and leads to the usage text.
  if (read && kova_string_cmpi_str(word, "ON") == 0) {
    matter_set_switch_state(matter, true);
  } else if (read && kova_string_cmpi_str(word, "OFF") == 0) {
    matter_set_switch_state(matter, false);
  } else {
    printf("Usage: switch <state>\r\n");
    printf("  state: on|off\r\n");
  }
  kova_string_free(word);
}

void matter_cli_reset(PipeSide*, KovaString*, void* context) {
  matter_factory_reset(static_cast<MatterSrv*>(context));
  // Printed once the reset frame is handed to the link; no reply from the co-processor is awaited.
  printf("Done. Please do a manual hardware reset of both chips.\r\n");
}

void matter_cli_comm(PipeSide*, KovaString*, void* context) {
  KovaString* qr_code = kova_string_alloc();
  KovaString* manual_code = kova_string_alloc();
  // Blocks this console until the codes arrive or the service's wait of 1000 ms runs out.
  const size_t window = matter_enable_commissioning(static_cast<MatterSrv*>(context), qr_code, manual_code);
  // Zero means that no codes came and both strings are empty, so neither is printed.
  if (window == 0) {
    printf(MATTER_CLI_RED "failed to enable commissioning\r\n" MATTER_CLI_RESET);
  } else {
    printf("Manual pairing code : %s\r\n", kova_string_get_cstr(manual_code));
    printf("QR code payload     : %s\r\n", kova_string_get_cstr(qr_code));
    printf("Ready to pair for   : %zu seconds\r\n", window);
  }
  kova_string_free(qr_code);
  kova_string_free(manual_code);
}

void matter_cli_fabrics(PipeSide*, KovaString*, void* context) {
  // Answers from the last count the co-processor reported, without asking it again.
  if (matter_is_commissioned(static_cast<MatterSrv*>(context))) {
    printf("device is commissioned to one or more fabrics\r\n");
  } else {
    printf("device is not commissioned to any fabric\r\n");
  }
}

// The controllers the device trusts are the owner's to change.
constexpr CliRemoteVerdict kRemoteReset =
    cli_remote_refused("matter reset forgets every Matter controller the device trusts, for good");
constexpr CliRemoteVerdict kRemoteComm = cli_remote_refused("matter comm lets a new Matter controller pair");
constexpr CliRemoteRule kAllowed = cli_remote_rule(cli_remote_allowed());

// One row serves both ways in: the sub-shell registers all three fields, while the one-line form
// uses only name and callback.
struct MatterCliCommand {
  const char* name;
  CliCommandExecuteCallback callback;
  CliRemoteRule remote;
};
// A command refused to remote consoles must appear in kRemoteWords too, because that list governs
// the one-line form and this column the sub-shell.
constexpr MatterCliCommand kCommands[] = {
    {"switch", matter_cli_switch, kAllowed},
    {"reset", matter_cli_reset, cli_remote_rule(kRemoteReset)},
    {"comm", matter_cli_comm, cli_remote_rule(kRemoteComm)},
    {"fabrics", matter_cli_fabrics, kAllowed},
};

// The shell's greeting; it asks the service for the switch state when it is shown, so the colour
// and word are current at that moment.
void matter_cli_motd(void* context) {
  const bool on = matter_get_switch_state(static_cast<MatterSrv*>(context));
  printf("\r\n");
  printf("\33[30m\33[107m   ↓  Matter  \33[0m\r\n");
  printf("\33[30m\33[107m  ↗ ↖ CLI     \33[0m\r\n");
  printf("\r\n");
  printf("  %s%s%s\r\n", matter_cli_switch_colour(on), matter_cli_switch_word(on), MATTER_CLI_RESET);
}

// The service's thread: queue only.
void matter_cli_event_callback(const void* message, void* context) {
  // Points at the command's stack object, valid for as long as the subscription lasts.
  auto* cli = static_cast<MatterCli*>(context);
  // A console that lags behind loses events rather than stall the service.
  kova_message_queue_put(cli->events, message, 0);
}

// Turns queued events into lines of text in its own thread, where waiting for the shell holds up
// neither the service nor a command.
int32_t matter_cli_relay(void* context) {
  auto* cli = static_cast<MatterCli*>(context);
  for (;;) {
    MatterEvent event;
    kova_check(kova_message_queue_get(cli->events, &event, KovaWaitForever) == KovaStatusOk);
    char text[64];
    if (event.type == MatterEventTypeSwitchState) {
      const bool on = event.switch_state.value;
      snprintf(text, sizeof text, "Switch: %s%s%s", matter_cli_switch_colour(on), matter_cli_switch_word(on),
               MATTER_CLI_RESET);
    } else if (event.type == MatterEventTypeCommissioning) {
      snprintf(text, sizeof text, "Commissioning status: %s", matter_cli_status_word(event.commissioning.status));
    } else {
      // Any type other than the two above ends the thread; 0xFF is the one queued for that
      // purpose. Events queued ahead of it are still printed.
      return 0;  // kRelayStop
    }
    // Dropped at once once the shell has ended.
    cli_shell_notification_print(cli->shell, text);
  }
}

// "matter comm" and the like: one command without the sub-shell.
void matter_cli_run_one(PipeSide* pipe, KovaString* args, MatterSrv* matter) {
  KovaString* name = kova_string_alloc();
  // Takes the first word off args and leaves the rest to the callback: "switch on" gives the name
  // "switch" and passes "on" along.
  args_read_string_and_trim(args, name);
  for (const MatterCliCommand& command : kCommands) {
    // Command names must match in case, unlike the on and off argument.
    if (kova_string_equal_str(name, command.name)) {
      command.callback(pipe, args, matter);
      kova_string_free(name);
      return;
    }
  }
  printf(MATTER_CLI_RED "could not find command `%s`, try `matter` and `help`" MATTER_CLI_RESET "\r\n",
         kova_string_get_cstr(name));
  kova_string_free(name);
}

// Matched against the word after "matter"; words not listed fall to the allowed verdict of the
// rule below.
constexpr CliRemoteWord kRemoteWords[] = {{"reset", kRemoteReset}, {"comm", kRemoteComm}};

}  // namespace

const CliRemoteRule matter_cli_remote_rule = cli_remote_rule(kRemoteWords, cli_remote_allowed());

// Has two forms: with arguments it runs one command, without them it stays in the sub-shell until
// that ends. Each closes the record it opened.
void matter_cli_command(PipeSide* pipe, KovaString* args, void*) {
  auto* matter = static_cast<MatterSrv*>(kova_record_open(RECORD_MATTER));
  if (args != nullptr && !kova_string_empty(args)) {
    matter_cli_run_one(pipe, args, matter);
    kova_record_close(RECORD_MATTER);
    return;
  }

  CliRegistry* registry = cli_registry_alloc();
  for (const MatterCliCommand& command : kCommands) {
    // The service pointer becomes the context that the callbacks cast back to MatterSrv.
    cli_registry_add_command_remote(registry, command.name, kFlags, command.callback, matter,
                                    CLI_REGISTRY_DEFAULT_STACK_SIZE, command.remote);
  }
  // Shell and queue must both exist before the relay starts, as it uses them through this object.
  MatterCli cli{cli_shell_alloc(matter_cli_motd, matter, pipe, registry),
                kova_message_queue_alloc(kEventQueueSize, sizeof(MatterEvent))};
  cli_shell_set_prompt(cli.shell, "matter");
  KovaThread* relay = kova_thread_alloc_ex("MatterCliRelay", kRelayStackSize, matter_cli_relay, &cli);
  kova_thread_start(relay);
  KovaPubSub* pubsub = matter_get_pubsub(matter);
  // Subscribed after the relay has started, so events have a reader from the first one on.
  KovaPubSubSubscription* subscription = kova_pubsub_subscribe(pubsub, matter_cli_event_callback, &cli);

  cli_shell_start(cli.shell);
  // Holds the command here until the user leaves the sub-shell; the teardown below relies on the
  // shell having ended.
  cli_shell_join(cli.shell);

  // The subscription goes first: an event queued behind the stop entry would never be read, and
  // the callback must not use the queue once it is freed.
  kova_pubsub_unsubscribe(pubsub, subscription);
  MatterEvent stop{};
  stop.type = static_cast<MatterEventType>(kRelayStop);
  // May wait for room when eight events are queued; the relay is still running and makes it.
  kova_check(kova_message_queue_put(cli.events, &stop, KovaWaitForever) == KovaStatusOk);
  // Only after this join may the queue and the shell be freed, since the relay uses both.
  kova_thread_join(relay);
  kova_thread_free(relay);
  kova_message_queue_free(cli.events);
  cli_shell_free(cli.shell);
  // Freed after the shell, which was created with this registry.
  cli_registry_free(registry);
  kova_record_close(RECORD_MATTER);
}
