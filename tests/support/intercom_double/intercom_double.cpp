/*
 * Keeps one channel table behind a global pointer, which the test reaches through the
 * intercom_double calls and the code under test through the record. Data sent by intercom_tx is
 * cut into frames, stored per channel and shown to the hook; data for the user goes straight to
 * the callback given at open. intercom_double_create must run first, and only once.
 */
#include "intercom_double/intercom_double.h"

#include <array>
#include <mutex>

#include "kova/core/check.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"

struct IntercomChannel {
  IntercomChannelId id;
  bool open;
  bool stalled;
  IntercomRxCallback callback;
  void* context;
  std::vector<std::vector<uint8_t>> sent;
};

struct Intercom {
  std::array<IntercomChannel, IntercomChannelIdMax> channels;
  KovaPubSub* pubsub;
  std::function<void(IntercomChannelId, const uint8_t*, size_t)> hook;
  std::mutex lock;
};

namespace {
Intercom* g_intercom = nullptr;
}

void intercom_double_create() {
  kova_check(g_intercom == nullptr);
  // The parentheses zero the channels, so all start closed, unstalled and without a callback; only
  // the ids need filling in.
  g_intercom = new Intercom();
  for (size_t i = 0; i < g_intercom->channels.size(); i++) {
    g_intercom->channels[i].id = static_cast<IntercomChannelId>(i);
  }
  g_intercom->pubsub = kova_pubsub_alloc();
  kova_record_create(RECORD_INTERCOM, g_intercom);
}

void intercom_double_deliver(IntercomChannelId channel, const void* data, size_t size) {
  kova_check(g_intercom != nullptr && channel < IntercomChannelIdMax);
  IntercomChannel& ch = g_intercom->channels[channel];
  kova_check(ch.callback != nullptr);
  ch.callback(data, size, ch.context);
}

bool intercom_double_is_open(IntercomChannelId channel) {
  return g_intercom != nullptr && g_intercom->channels[channel].open;
}

std::vector<std::vector<uint8_t>> intercom_double_sent(IntercomChannelId channel) {
  std::lock_guard guard(g_intercom->lock);
  return g_intercom->channels[channel].sent;
}

void intercom_double_set_tx_hook(std::function<void(IntercomChannelId, const uint8_t*, size_t)> hook) {
  std::lock_guard guard(g_intercom->lock);
  g_intercom->hook = std::move(hook);
}

void intercom_double_set_stalled(IntercomChannelId channel, bool stalled) {
  g_intercom->channels[channel].stalled = stalled;
}

IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context) {
  kova_check(intercom != nullptr && channel_id < IntercomChannelIdMax);
  // Both may be null, but a context without a callback is refused. A channel opened without a
  // callback fails the check in intercom_double_deliver.
  kova_check(callback != nullptr || context == nullptr);
  IntercomChannel& ch = intercom->channels[channel_id];
  ch.callback = callback;
  ch.context = context;
  ch.open = true;
  return &ch;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t) {
  kova_check(channel != nullptr && data != nullptr && data_size > 0);
  // Tested once per call, before anything is recorded or the hook runs.
  if (channel->stalled) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::function<void(IntercomChannelId, const uint8_t*, size_t)> hook;
  for (size_t done = 0; done < data_size;) {
    // If a frame held 64 bytes, 150 bytes would give entries of 64, 64 and 22.
    size_t chunk = std::min(data_size - done, INTERCOM_FRAME_DATA_SIZE);
    {
      std::lock_guard guard(g_intercom->lock);
      channel->sent.emplace_back(bytes + done, bytes + done + chunk);
      hook = g_intercom->hook;
    }
    // Runs on a copy with the lock released, so the hook may itself call intercom_double_sent or
    // replace the hook without deadlock.
    if (hook) hook(channel->id, bytes + done, chunk);
    done += chunk;
  }
  return data_size;
}

KovaPubSub* intercom_get_pubsub(Intercom* intercom) { return intercom->pubsub; }
void intercom_error_handling_disable(Intercom*) {}
void intercom_error_handling_enable(Intercom*) {}
