/*
 * Lets a console user watch or feed the "input_events" pubsub. While dumping, a callback on the
 * publisher's thread moves events into a queue and the console thread prints them, so slow output
 * holds the publisher up only once the queue is full. Sending looks both words up among the input
 * service's own names and publishes from the console thread. The record stays open for the length
 * of one command.
 */
#include <atomic>

#include "cli/args.h"
#include "cli/cli_command.h"
#include "input/input.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/message_queue.h"
#include "kova/core/record.h"

namespace {

constexpr uint32_t kDumpQueueSize = 8;
// With no events coming in, this is how long CTRL+C can go unnoticed.
constexpr uint32_t kDumpPollMs = 100;
// How often a callback waiting on a full queue looks whether the dump ended.
constexpr uint32_t kDumpPutStepMs = 10;

struct InputCliDump {
  KovaMessageQueue* queue;
  std::atomic<bool> stopping;
};

void input_cli_usage(void) {
  printf("Usage: input <command>\r\n");
  printf("Commands:\r\n");
  printf("\tdump - Dumps incoming input events\r\n");
  printf("\tsend <key> <type> - Inject input\r\n");
}

void input_cli_dump_callback(const void* message, void* context) {
  auto* dump = static_cast<InputCliDump*>(context);
  // Waits while the console lags, but never past the end of the dump: the
  // command unsubscribes then and would otherwise wait for this very call,
  // which holds the channel.
  while (!dump->stopping.load()) {
    if (kova_message_queue_put(dump->queue, message, kova_ms_to_ticks(kDumpPutStepMs)) == KovaStatusOk) return;
  }
}

void input_cli_dump(PipeSide* pipe, KovaPubSub* events) {
  InputCliDump dump{kova_message_queue_alloc(kDumpQueueSize, sizeof(InputEvent)), false};
  KovaPubSubSubscription* subscription = kova_pubsub_subscribe(events, input_cli_dump_callback, &dump);
  printf("Press CTRL+C to stop\r\n");
  fflush(stdout);
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    InputEvent event;
    if (kova_message_queue_get(dump.queue, &event, kova_ms_to_ticks(kDumpPollMs)) == KovaStatusOk) {
      printf("key: %s type: %s\r\n", input_get_key_name(event.key), input_get_type_name(event.type));
      fflush(stdout);
    }
  }
  // The order matters: the flag first frees a callback waiting on the full queue, then
  // unsubscribing ends further calls, and only then can the queue and the dump object on this
  // stack go away.
  dump.stopping.store(true);
  kova_pubsub_unsubscribe(events, subscription);
  kova_message_queue_free(dump.queue);
}

template <typename T>
bool input_cli_find_name(const KovaString* word, T max, const char* (*name_of)(T), T* result) {
  // Staying below max also keeps name_of from crashing on an unknown value. Without an exact match
  // *result is left as it was.
  for (uint8_t value = 0; value < max; value++) {
    if (kova_string_equal_str(word, name_of(static_cast<T>(value)))) {
      *result = static_cast<T>(value);
      return true;
    }
  }
  return false;
}

void input_cli_send(KovaString* args, KovaPubSub* events) {
  KovaString* word = kova_string_alloc();
  // The MAX values are placeholders that never get published, because valid needs both lookups to
  // succeed. "send InputKeyOk InputTypeShort" publishes key 4, type 2 and sequence number 0.
  InputEvent event{InputKeyMAX, InputTypeMAX, 0, 0};
  const bool valid = args_read_string_and_trim(args, word) &&
                     input_cli_find_name(word, InputKeyMAX, input_get_key_name, &event.key) &&
                     args_read_string_and_trim(args, word) &&
                     input_cli_find_name(word, InputTypeMAX, input_get_type_name, &event.type);
  kova_string_free(word);
  if (!valid) {
    input_cli_usage();
    return;
  }
  // Straight to the subscribers: no hold timer, no absolute state.
  kova_pubsub_publish(events, &event);
}

}  // namespace

void input_cli_command(PipeSide* pipe, KovaString* args, void*) {
  auto* events = static_cast<KovaPubSub*>(kova_record_open(RECORD_INPUT_EVENTS));
  KovaString* command = kova_string_alloc();
  // Takes the first word off args, so input_cli_send finds the key and type at the front.
  if (!args_read_string_and_trim(args, command)) {
    input_cli_usage();
  } else if (kova_string_equal_str(command, "dump")) {
    input_cli_dump(pipe, events);
  } else if (kova_string_equal_str(command, "send")) {
    input_cli_send(args, events);
  } else {
    input_cli_usage();
  }
  kova_string_free(command);
  kova_record_close(RECORD_INPUT_EVENTS);
}
