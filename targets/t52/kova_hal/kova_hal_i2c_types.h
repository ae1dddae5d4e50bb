// The records of the I2C bus-and-handle scheme.
#pragma once

#include <cstdint>

#include "kova_hal/kova_hal_peripheral.h"

typedef struct KovaHalI2cBus KovaHalI2cBus;
typedef struct KovaHalI2cBusHandle KovaHalI2cBusHandle;

typedef enum : uint8_t {
  KovaHalI2cBusEventInit = 0,
  KovaHalI2cBusEventDeinit = 1,
  KovaHalI2cBusEventLock = 2,
  KovaHalI2cBusEventUnlock = 3,
  KovaHalI2cBusEventActivate = 4,
  KovaHalI2cBusEventDeactivate = 5,
} KovaHalI2cBusEvent;
typedef void (*KovaHalI2cBusEventCallback)(KovaHalI2cBus* bus, KovaHalI2cBusEvent event);

typedef enum : uint8_t {
  KovaHalI2cBusHandleEventActivate = 0,
  KovaHalI2cBusHandleEventDeactivate = 1,
} KovaHalI2cBusHandleEvent;
typedef void (*KovaHalI2cBusHandleEventCallback)(KovaHalI2cBusHandle* handle, KovaHalI2cBusHandleEvent event);

// One I2C controller with its mutex.
struct KovaHalI2cBus {
  KovaHalPeripheral* i2c;  // the controller's register block
  KovaHalI2cBusHandle* current_handle;
  KovaHalI2cBusEventCallback callback;
};

// A user of a bus: it knows how to set up the pins and the controller.
struct KovaHalI2cBusHandle {
  KovaHalI2cBus* bus;
  KovaHalI2cBusHandleEventCallback callback;
};

typedef enum : uint8_t {
  KovaHalI2cBeginStart = 0,    // wait for a free bus, then a START
  KovaHalI2cBeginRestart = 1,  // a repeated START, without waiting for a free bus
  KovaHalI2cBeginResume = 2,   // no START: continue the transfer the last call paused
} KovaHalI2cBegin;

typedef enum : uint8_t {
  KovaHalI2cEndStop = 0,          // STOP after the last byte
  KovaHalI2cEndAwaitRestart = 1,  // no STOP: the next call begins with Restart
  KovaHalI2cEndPause = 2,         // no STOP: the next call resumes
} KovaHalI2cEnd;
