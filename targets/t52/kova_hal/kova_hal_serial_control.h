// The serial control: owner of the six serial handles, and of the log's
// place among the ports.
//
// Every change of ownership goes through the thread "SerialControlDriver"
// (priority Highest), one message at a time: acquiring a port for exclusive
// use, releasing it, asking whether it is in use, and placing the log. The
// log is the one user that can be displaced: acquiring the port that
// carries it silences the log until the port is released, when the log
// comes back at its configured rate.
#pragma once

#include <cstdint>

#include "kova/core/event_flag.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_serial.h"

typedef enum : uint8_t {
  KovaHalSerialControlMessageTypeStop = 0,
  KovaHalSerialControlMessageTypeAcquire = 1,
  KovaHalSerialControlMessageTypeRelease = 2,
  KovaHalSerialControlMessageTypeInUse = 3,
  KovaHalSerialControlMessageTypeLogging = 4,
} KovaHalSerialControlMessageType;

typedef struct {
  KovaHalSerialControlMessageType type;
  KovaApiLock api_lock;  // or null
  void* input;
  void* output;
} KovaHalSerialControlMessage;

typedef struct {
  KovaHalSerialId id;
  uint32_t baud_rate;
} KovaHalSerialControlMessageInputLogging;

typedef struct {
  KovaHalSerialHandle handles[KovaHalSerialIdMax];
  KovaMessageQueue* queue;
  KovaThread* thread;
  KovaHalSerialId log_config_serial_id;  // KovaHalSerialIdMax: no log port
  uint32_t log_config_serial_baud_rate;
  KovaLogHandler log_handler;
  KovaHalSerialHandle* log_serial;  // the port that carries the log now, or null
} KovaHalSerialControl;

// Called once, by kova_hal_init.
void kova_hal_serial_control_init(void);
// The port's handle for exclusive use, or null when it is in use. The caller
// initialises the port itself (kova_hal_serial_init) and owns it until
// release.
KovaHalSerialHandle* kova_hal_serial_control_acquire(KovaHalSerialId serial_id);
// Gives the port back (the control deinitialises it). Its owner stops
// asynchronous reception and DMA use first.
void kova_hal_serial_control_release(KovaHalSerialHandle* handle);
// Whether the port is held by someone.
bool kova_hal_serial_control_is_in_use(KovaHalSerialId serial_id);
// Puts the log on a port at a rate of 9,600 to 4,000,000 baud;
// KovaHalSerialIdMax turns it off. Ignored before the control exists.
void kova_hal_serial_control_set_logging_config(KovaHalSerialId serial_id, uint32_t baud_rate);
