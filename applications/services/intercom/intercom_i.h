// The link's inner state, shared by its sources (service and channels,
// synchronisation, frames).
#pragma once

#include <atomic>

#include "intercom/intercom.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_serial.h"

#define INTERCOM_TAG "IntercomSrv"

constexpr uint32_t INTERCOM_BAUD_RATE = 11'250'000;
constexpr uint32_t INTERCOM_TX_TIMEOUT_MS = 1000;
constexpr uint32_t INTERCOM_SYNC_RETRY_MS = 500;
constexpr uint32_t INTERCOM_SYNC_SETTLE_MS = 100;
constexpr uint32_t INTERCOM_SYNC_ROW_LIMIT_MS = 1000;

// Custom events of the service's event loop.
enum : uint32_t {
  IntercomCustomEventSyncRequested = 1,
  IntercomCustomEventFrameSent = 2,
  IntercomCustomEventDataAvailable = 4,
  // A corrupted frame arrived: this side asks for the resynchronisation.
  IntercomCustomEventResyncNeeded = 8,
};

// Thread flags of the receive thread.
enum : uint32_t {
  IntercomThreadFlagFrameReceived = 1,
  IntercomThreadFlagSyncStarted = 2,
  IntercomThreadFlagSyncFinished = 4,
};

enum : uint32_t {
  IntercomChannelFlagSynced = 1,
};

typedef struct {
  uint8_t leader;
  uint32_t interval;
  bool repeat_leader;
} IntercomSyncSequence;

extern const IntercomSyncSequence intercom_sync_sequences[2];

struct IntercomChannel {
  Intercom* intercom;
  IntercomChannelId id;
  KovaEventFlag* flags;
  IntercomRxCallback rx_callback;
  void* callback_context;
};

struct Intercom {
  KovaThread* rx_thread;
  KovaSemaphore* sync_semaphore;
  KovaEventLoop* event_loop;
  KovaSemaphore* tx_semaphore;
  KovaEventLoopTimer* tx_timer;
  KovaHalSerialHandle* serial;
  KovaPubSub* pubsub;
  bool is_initial_sync_done;
  volatile bool error_handling_disabled;  // set by the updater's thread
  std::atomic<bool> is_in_sync;
  IntercomChannel* handles[IntercomChannelIdMax];
  IntercomFrame tx_frame;
  IntercomFrame rx_frame;

  // Recovery, service thread only. A resynchronisation holds the transmit
  // slot from its start until it succeeds; a failed one is retried by
  // sync_retry_timer.
  KovaEventLoopTimer* sync_retry_timer;
  bool tx_in_flight;        // a DMA transmission runs under tx_timer
  bool sync_holds_slot;     // a failed resynchronisation waits for its retry
  bool sync_pending;        // the peer's or our request waits for the frame in flight
  bool sync_pending_pulse;  // ... and it is ours: send the request pulse first
};

// The frame check over any bytes (CRC-16, polynomial 0x0007, MSB first).
uint16_t intercom_crc16(const void* data, size_t size);

// Serial port bring-up: rate, flow control, callbacks (also after an abort).
void intercom_serial_start(Intercom* intercom);

// Synchronisation (intercom_sync.cpp).
void intercom_sync_request(const GpioPin* pin);
bool intercom_sync_sequence(KovaHalSerialHandle* serial, const IntercomSyncSequence* sequence);
bool intercom_sync_serial(KovaHalSerialHandle* serial);
bool intercom_try_sync(Intercom* intercom);
void intercom_publish_sync_state_change(Intercom* intercom, bool is_in_sync);
void intercom_error_handler(IntercomError error, Intercom* intercom);
void intercom_gpio_irq_callback(void* context);
void intercom_tx_timer_callback(void* context);
void intercom_sync_retry_timer_callback(void* context);
// Service thread: a resynchronisation asked by the peer (pulse false) or by
// this side (pulse true); postponed while a frame holds the slot.
void intercom_resync_request(Intercom* intercom, bool pulse);
// Service thread, with the slot held: runs a resynchronisation now.
void intercom_resync_run(Intercom* intercom, bool pulse);
