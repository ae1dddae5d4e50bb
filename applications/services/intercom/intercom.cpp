// The link service: start, channels, sending, the service thread's events
// and the receive thread.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "intercom/intercom_i.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_resources.h"
#include "kova_hal/kova_hal_serial_control.h"

namespace {

// Channel callbacks run on this stack as well, since intercom_rx_frame calls them directly.
constexpr uint32_t kRxStackSize = 2048;

const char* log_name(uint8_t channel_id) {
  const char* name = intercom_channel_name(channel_id);
  return name != nullptr ? name : "unnamed";
}

// Interrupt context: the DMA completion of the frame sent.
void intercom_serial_tx_callback(KovaHalSerialHandle*, KovaHalSerialTxEvent event, void* context) {
  auto* intercom = static_cast<Intercom*>(context);
  if (event & KovaHalSerialTxEventComplete) {
    kova_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventFrameSent);
  }
}

// Interrupt context: a whole frame arrived; line errors are left to the check.
void intercom_serial_rx_callback(KovaHalSerialHandle*, KovaHalSerialRxEvent events, void* context) {
  auto* intercom = static_cast<Intercom*>(context);
  if (events & KovaHalSerialRxEventData) {
    kova_thread_flags_set(kova_thread_get_id(intercom->rx_thread), IntercomThreadFlagFrameReceived);
  }
}

// Arms the DMA for one whole frame. There is a single receive buffer, so this must wait until no
// callback is reading it; the receive thread calls it only after intercom_rx_frame has returned.
void intercom_rx_start(Intercom* intercom) {
  kova_hal_serial_dma_rx_start(intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame),
                               sizeof(IntercomFrame));
}

void intercom_rx_frame(Intercom* intercom) {
  const IntercomFrame* frame = &intercom->rx_frame;
  if (!intercom_frame_is_valid(frame)) {
    // Read before the handler runs, so a change made meanwhile does not alter what happens to this
    // frame.
    bool disabled = intercom->error_handling_disabled;
    intercom_error_handler(IntercomErrorFraming, intercom);
    // Disabled: the frame is dropped and reception goes on. Before the first
    // sync the start-up loop is still retrying on its own.
    if (!disabled && intercom->is_initial_sync_done) {
      kova_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventResyncNeeded);
    }
    return;
  }
  uint16_t data_size = frame->data_size;
  // Status values 0 to 15 are the channel numbers themselves. intercom_alloc creates a handle for
  // each, so only the callback can be missing here.
  if (frame->status_byte < IntercomChannelIdMax) {
    IntercomChannel* channel = intercom->handles[frame->status_byte];
    if (channel->rx_callback == nullptr) {
      KOVA_LOG_W(INTERCOM_TAG, "Dropped frame for channel %d: not open for receiving", frame->status_byte);
      return;
    }
    channel->rx_callback(frame->data, data_size, channel->callback_context);
    return;
  }
  // The only other valid status: an Open frame.
  uint8_t channel_id = reinterpret_cast<const IntercomOpenCommandPayload*>(frame->data)->channel_id;
  // With size 0 the byte read is not part of the frame's data, so the log shows -1 instead.
  if (data_size < sizeof(IntercomOpenCommandPayload) || channel_id >= IntercomChannelIdMax) {
    KOVA_LOG_W(INTERCOM_TAG, "Dropped Open frame for channel %d", data_size == 0 ? -1 : channel_id);
    return;
  }
  KOVA_LOG_D(INTERCOM_TAG, "OTHER side ready: %s", log_name(channel_id));
  kova_event_flag_set(intercom->handles[channel_id]->flags, IntercomChannelFlagSynced);
}

// Reception is started, stopped and read on this one thread, so the buffer is not refilled while a
// callback uses it. Of flags that arrive together, a received frame is delivered first, then the
// DMA is stopped for the handshake and started again at its end. sync_semaphore is released only
// after the DMA has changed state, so whoever waits on it can rely on that.
int32_t intercom_rx_thread(void* context) {
  auto* intercom = static_cast<Intercom*>(context);
  for (;;) {
    uint32_t flags = kova_thread_flags_wait(
        IntercomThreadFlagFrameReceived | IntercomThreadFlagSyncStarted | IntercomThreadFlagSyncFinished,
        KovaFlagWaitAny, KovaWaitForever);
    kova_check((flags & KovaFlagError) == 0);
    if (flags & IntercomThreadFlagFrameReceived) {
      intercom_rx_frame(intercom);
      intercom_rx_start(intercom);
    }
    if (flags & IntercomThreadFlagSyncStarted) {
      kova_hal_serial_dma_rx_stop(intercom->serial);
      kova_semaphore_release(intercom->sync_semaphore);
    }
    if (flags & IntercomThreadFlagSyncFinished) {
      intercom_rx_start(intercom);
      kova_semaphore_release(intercom->sync_semaphore);
    }
  }
}

// Decides who gets the transmit slot after a frame: a postponed resynchronisation keeps it closed
// to senders, otherwise it is released for the next one.
void intercom_frame_sent(Intercom* intercom) {
  if (!intercom->tx_in_flight) {
    return;  // the watchdog aborted this frame already
  }
  kova_event_loop_timer_stop(intercom->tx_timer);
  intercom->tx_in_flight = false;
  if (intercom->sync_pending) {
    // The postponed resynchronisation takes the slot over from the frame.
    intercom->sync_pending = false;
    bool pulse = intercom->sync_pending_pulse;
    intercom->sync_pending_pulse = false;
    intercom_resync_run(intercom, pulse);
    return;
  }
  kova_semaphore_release(intercom->tx_semaphore);
}

// Sync requests come first, so that one postponed behind the frame in flight can be run by
// intercom_frame_sent in the same pass. Completion comes before the next start: the other way
// round, an earlier frame's completion would stop the timer and clear tx_in_flight of the frame
// just started.
void intercom_custom_event_callback(uint32_t events, void* context) {
  auto* intercom = static_cast<Intercom*>(context);
  if (events & IntercomCustomEventSyncRequested) {
    intercom_resync_request(intercom, false);
  }
  if (events & IntercomCustomEventResyncNeeded) {
    intercom_resync_request(intercom, true);
  }
  if (events & IntercomCustomEventFrameSent) {
    intercom_frame_sent(intercom);
  }
  if (events & IntercomCustomEventDataAvailable) {
    kova_event_loop_timer_start(intercom->tx_timer, INTERCOM_TX_TIMEOUT_MS);
    intercom->tx_in_flight = true;
    // The full 1024 bytes go out however small data_size is, because the receiver's DMA counts
    // whole frames.
    kova_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frame),
                           sizeof(IntercomFrame));
  }
}

Intercom* intercom_alloc(void) {
  // The braces zero the flags and pointers, which malloc leaves unset.
  auto* intercom = new (malloc(sizeof(Intercom))) Intercom{};
  intercom->rx_thread = kova_thread_alloc_service("IntercomRxSrv", kRxStackSize, intercom_rx_thread, intercom);
  intercom->sync_semaphore = kova_semaphore_alloc(1, 0);
  intercom->event_loop = kova_event_loop_alloc();
  // Holds one token at most and none at first, so senders block until a synchronisation opens the
  // slot.
  intercom->tx_semaphore = kova_semaphore_alloc(1, 0);
  intercom->tx_timer = kova_event_loop_timer_alloc(intercom->event_loop, intercom_tx_timer_callback,
                                                   KovaEventLoopTimerTypeOnce, intercom);
  intercom->sync_retry_timer = kova_event_loop_timer_alloc(intercom->event_loop, intercom_sync_retry_timer_callback,
                                                           KovaEventLoopTimerTypeOnce, intercom);
  intercom->serial = kova_hal_serial_control_acquire(KovaHalSerialIdUsart1);
  kova_check(intercom->serial != nullptr);
  intercom->pubsub = kova_pubsub_alloc();
  intercom_error_handling_enable(intercom);

  for (uint8_t id = 0; id < IntercomChannelIdMax; ++id) {
    auto* channel = static_cast<IntercomChannel*>(malloc(sizeof(IntercomChannel)));
    *channel = IntercomChannel{intercom, static_cast<IntercomChannelId>(id), kova_event_flag_alloc(), nullptr, nullptr};
    intercom->handles[id] = channel;
  }

  kova_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event_callback, intercom);
  intercom_serial_start(intercom);
  kova_thread_start(intercom->rx_thread);

  // Published before the first synchronisation, so clients can find the link early; they then wait
  // in intercom_channel_open. The event loop is not running yet, which is why the loop below
  // retries with a plain delay.
  kova_record_create(RECORD_INTERCOM, intercom);

  for (;;) {
    intercom_sync_request(&gpio_917_irq);
    if (intercom_try_sync(intercom)) {
      break;
    }
    KOVA_LOG_E(INTERCOM_TAG, "Initial sync failed, retrying in %ld ms", static_cast<long>(INTERCOM_SYNC_RETRY_MS));
    kova_delay_ms(INTERCOM_SYNC_RETRY_MS);
  }
  return intercom;
}

}  // namespace

void intercom_serial_start(Intercom* intercom) {
  kova_hal_serial_init(intercom->serial, INTERCOM_BAUD_RATE);
  kova_hal_serial_set_hw_flow_control(intercom->serial, KovaHalSerialHwFlowControlRtsCts);
  kova_hal_serial_set_callback(intercom->serial, intercom_serial_tx_callback, intercom_serial_rx_callback, intercom);
}

int32_t intercom_srv(void*) {
  Intercom* intercom = intercom_alloc();
  kova_event_loop_run(intercom->event_loop);
  return 0;
}

// The callback is stored before the Open frame goes out, as the peer may send as soon as it sees
// that frame. A null callback opens the channel for sending only. The slot taken here is not
// released here: the service thread does that once the frame has left.
IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context) {
  kova_check(intercom != nullptr && channel_id < IntercomChannelIdMax);
  kova_check(callback != nullptr || context == nullptr);
  IntercomChannel* channel = intercom->handles[channel_id];
  channel->rx_callback = callback;
  channel->callback_context = context;
  kova_check(kova_semaphore_acquire(intercom->tx_semaphore, KovaWaitForever) == KovaStatusOk);
  intercom_construct_open_frame(&intercom->tx_frame, channel_id);
  kova_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
  KOVA_LOG_D(INTERCOM_TAG, "THIS side ready: %s", log_name(channel_id));
  return channel;
}

// Splits the data over as many frames as it needs: 2500 bytes go as 1019, 1019 and 462. One
// deadline covers the wait for the peer and for every slot, so if the third slot does not come in
// time the result is 2038. The count means handed over, as the last frame may still be in transfer
// on return.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout) {
  kova_check(channel != nullptr && data != nullptr && data_size > 0);
  Intercom* intercom = channel->intercom;
  // KovaWaitForever has no deadline: now + forever would wrap round.
  bool forever = timeout == KovaWaitForever;
  uint32_t deadline = kova_get_tick() + timeout;
  auto left = [&]() -> uint32_t {
    if (forever) {
      return KovaWaitForever;
    }
    // The signed difference survives a wrap of the tick counter: with the deadline at 0x10 and the
    // tick at 0xFFFFFFF0 it gives 32. This holds for timeouts below 2^31 ticks.
    int32_t remaining = static_cast<int32_t>(deadline - kova_get_tick());
    return remaining > 0 ? static_cast<uint32_t>(remaining) : 0;
  };

  // The flag is not cleared, so one Open frame from the peer serves later sends too.
  uint32_t synced =
      kova_event_flag_wait(channel->flags, IntercomChannelFlagSynced, KovaFlagWaitAny | KovaFlagNoClear, timeout);
  if (synced & KovaFlagError) {
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < data_size) {
    if (kova_semaphore_acquire(intercom->tx_semaphore, left()) != KovaStatusOk) {
      return sent;
    }
    size_t chunk = std::min(data_size - sent, INTERCOM_FRAME_DATA_SIZE);
    IntercomFrame* frame = &intercom->tx_frame;
    memcpy(frame->data, bytes + sent, chunk);
    frame->data_size = static_cast<uint16_t>(chunk);
    frame->status_byte = channel->id;
    frame->check = intercom_frame_get_checksum(frame);
    // From here the frame belongs to the service thread and must not be touched until the slot is
    // acquired again.
    kova_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
    sent += chunk;
  }
  return data_size;
}

KovaPubSub* intercom_get_pubsub(Intercom* intercom) {
  kova_check(intercom != nullptr);
  return intercom->pubsub;
}
