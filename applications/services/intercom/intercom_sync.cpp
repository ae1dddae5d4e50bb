// Synchronisation: the request pulse, the two-byte handshake, the
// resynchronisation on either side's request, and error reporting.
#include "intercom/intercom_i.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_resources.h"

const IntercomSyncSequence intercom_sync_sequences[2] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

namespace {

constexpr const char* intercom_error_texts[] = {
    "Externally requested sync failed",
    "Corrupted frame received",
    "Other side has died",
};

void intercom_arm_request_pin(Intercom* intercom) {
  // Re-arming replaces whatever an earlier arming left on the line.
  kova_hal_gpio_remove_int_callback(&gpio_917_irq);
  kova_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
  kova_hal_gpio_add_int_callback(&gpio_917_irq, intercom_gpio_irq_callback, intercom);
}

// Steps after taking the slot: the slot is held (or, before the first
// success, still closed) by the caller.
bool intercom_sync_with_slot(Intercom* intercom) {
  kova_thread_flags_set(kova_thread_get_id(intercom->rx_thread), IntercomThreadFlagSyncStarted);
  kova_check(kova_semaphore_acquire(intercom->sync_semaphore, KovaWaitForever) == KovaStatusOk);

  bool synced = intercom_sync_serial(intercom->serial);
  if (synced) {
    intercom_arm_request_pin(intercom);
    kova_hal_serial_clear(intercom->serial, KovaHalSerialDirectionTxRx);
    intercom_publish_sync_state_change(intercom, true);
    intercom->is_initial_sync_done = true;
    // The peer re-arms its own reception after the handshake.
    kova_delay_ms(INTERCOM_SYNC_SETTLE_MS);
    kova_semaphore_release(intercom->tx_semaphore);
  } else if (intercom->is_initial_sync_done) {
    intercom_error_handler(IntercomErrorSync, intercom);
  }

  kova_thread_flags_set(kova_thread_get_id(intercom->rx_thread), IntercomThreadFlagSyncFinished);
  kova_check(kova_semaphore_acquire(intercom->sync_semaphore, KovaWaitForever) == KovaStatusOk);
  return synced;
}

}  // namespace

void intercom_sync_request(const GpioPin* pin) {
  kova_hal_gpio_init(pin, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
  kova_hal_gpio_write(pin, false);
  kova_delay_us(10);
  kova_hal_gpio_write(pin, true);
  kova_hal_gpio_init(pin, GpioModeInput, GpioPullNo, GpioSpeedLow);
}

bool intercom_sync_sequence(KovaHalSerialHandle* serial, const IntercomSyncSequence* sequence) {
  uint32_t start = kova_get_tick();
  bool sending = true;
  for (;;) {
    if (kova_get_tick() - start >= INTERCOM_SYNC_ROW_LIMIT_MS) {
      return false;
    }
    if (sending) {
      if (kova_hal_serial_tx(serial, &sequence->leader, 1, INTERCOM_SYNC_ROW_LIMIT_MS) != 1 ||
          !kova_hal_serial_tx_wait_complete(serial, INTERCOM_SYNC_ROW_LIMIT_MS)) {
        return false;
      }
      sending = sequence->repeat_leader;
    }
    // One byte a poll: noise before the echo is read and dropped.
    if (kova_hal_serial_rx_available(serial) && kova_hal_serial_rx(serial) == sequence->leader) {
      return true;
    }
    kova_delay_ms(sequence->interval);
  }
}

bool intercom_sync_serial(KovaHalSerialHandle* serial) {
  for (const IntercomSyncSequence& sequence : intercom_sync_sequences) {
    if (!intercom_sync_sequence(serial, &sequence)) {
      return false;
    }
  }
  return true;
}

bool intercom_try_sync(Intercom* intercom) {
  KovaStatus status = kova_semaphore_acquire(intercom->tx_semaphore, 0);
  // Closed until the first success; free afterwards (callers make sure no frame is in flight).
  kova_check(intercom->is_initial_sync_done ? status == KovaStatusOk : status == KovaStatusErrorResource);
  return intercom_sync_with_slot(intercom);
}

void intercom_resync_run(Intercom* intercom, bool pulse) {
  intercom->sync_holds_slot = true;
  if (pulse) {
    // Our own pulse must not come back as the peer's request.
    kova_hal_gpio_remove_int_callback(&gpio_917_irq);
    intercom_sync_request(&gpio_917_irq);
  }
  if (intercom_sync_with_slot(intercom)) {
    intercom->sync_holds_slot = false;
    return;
  }
  // The slot stays with the synchronisation: senders wait or time out.
  kova_event_loop_timer_start(intercom->sync_retry_timer, INTERCOM_SYNC_RETRY_MS);
}

void intercom_resync_request(Intercom* intercom, bool pulse) {
  if (intercom->sync_holds_slot) {
    kova_event_loop_timer_stop(intercom->sync_retry_timer);
    intercom_resync_run(intercom, pulse);
    return;
  }
  if (intercom->sync_pending) {
    intercom->sync_pending_pulse = intercom->sync_pending_pulse || pulse;
    return;
  }
  if (kova_semaphore_acquire(intercom->tx_semaphore, 0) == KovaStatusOk) {
    intercom_resync_run(intercom, pulse);
    return;
  }
  // A frame holds the slot: resynchronise once its transmission has ended.
  intercom->sync_pending = true;
  intercom->sync_pending_pulse = pulse;
}

void intercom_publish_sync_state_change(Intercom* intercom, bool is_in_sync) {
  if (!is_in_sync && !intercom->is_in_sync.load()) {
    return;
  }
  IntercomEvent event{};
  event.type = IntercomEventTypeSyncStateChanged;
  event.is_in_sync = is_in_sync;
  kova_pubsub_publish(intercom->pubsub, &event);
  intercom->is_in_sync.store(is_in_sync);
}

void intercom_error_handler(IntercomError error, Intercom* intercom) {
  kova_check(intercom != nullptr && error <= IntercomErrorTransmit);
  if (intercom->error_handling_disabled) {
    KOVA_LOG_E(INTERCOM_TAG, "Intercom error in disabled state: %d", error);
    return;
  }
  if (error == IntercomErrorFraming) {
    intercom_dump_frame(&intercom->rx_frame);
  }
  intercom_publish_sync_state_change(intercom, false);
  IntercomEvent event{};
  event.type = IntercomEventTypeError;
  event.message = intercom_error_texts[error];
  kova_pubsub_publish(intercom->pubsub, &event);
  KOVA_LOG_E(INTERCOM_TAG, "%s", intercom_error_texts[error]);
}

void intercom_error_handling_disable(Intercom* intercom) {
  kova_check(intercom != nullptr);
  intercom->error_handling_disabled = true;
}

void intercom_error_handling_enable(Intercom* intercom) {
  kova_check(intercom != nullptr);
  intercom->error_handling_disabled = false;
}

void intercom_gpio_irq_callback(void* context) {
  auto* intercom = static_cast<Intercom*>(context);
  // One request per arming; the next success arms the pin again.
  kova_hal_gpio_remove_int_callback(&gpio_917_irq);
  kova_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventSyncRequested);
}

void intercom_tx_timer_callback(void* context) {
  auto* intercom = static_cast<Intercom*>(context);
  if (!intercom->tx_in_flight) {
    return;  // the frame ended just before the watchdog's turn
  }
  intercom_error_handler(IntercomErrorTransmit, intercom);
  if (intercom->error_handling_disabled) {
    return;  // the transmission runs on; the slot comes back when it ends
  }
  // Abort the stalled block: bringing the port up again stops both DMA
  // channels and empties its FIFOs.
  intercom->tx_in_flight = false;
  kova_hal_serial_deinit(intercom->serial);
  intercom_serial_start(intercom);
  intercom->sync_pending = false;
  intercom->sync_pending_pulse = false;
  intercom_resync_run(intercom, true);
}

void intercom_sync_retry_timer_callback(void* context) { intercom_resync_run(static_cast<Intercom*>(context), true); }
