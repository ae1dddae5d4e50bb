// The serial control's logging configuration: which port carries the log.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalSerialIdUsart1,
  KovaHalSerialIdUsart2,
  KovaHalSerialIdUsart6,
  KovaHalSerialIdMax,
} KovaHalSerialId;

void kova_hal_serial_control_set_logging_config(KovaHalSerialId id, uint32_t baud_rate);
