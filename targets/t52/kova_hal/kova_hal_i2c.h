// I2C buses and device handles.
//
// A thread takes a bus for a handle with kova_hal_i2c_acquire, makes polled
// transfers with deadlines, and gives it back with kova_hal_i2c_release.
// Between the two the controller is clocked and the pins are in I2C mode;
// outside, the controller is held in reset and the pins are released. A
// transfer moves at most 255 bytes a chunk: longer ones continue with
// RELOAD, and only the first chunk sends a START and only the last ends
// with the caller's end signal. Addresses are in their 8-bit form (0xD6 for
// the 7-bit 0x6B); 10-bit ones as they are. `timeout` is in milliseconds and
// bounds the whole call; results are true on success, false on a time-out,
// a busy bus at Start or a device that does not acknowledge.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_hal/kova_hal_i2c_config.h"
#include "kova_hal/kova_hal_i2c_types.h"

void kova_hal_i2c_init_early(void);
void kova_hal_i2c_deinit_early(void);
void kova_hal_i2c_init(void);

// Threads only; they may block. A thread that holds the bus must not
// acquire it again.
void kova_hal_i2c_acquire(KovaHalI2cBusHandle* handle);
void kova_hal_i2c_release(KovaHalI2cBusHandle* handle);

// Only by the holder of the bus, between acquire and release.
bool kova_hal_i2c_tx_ext(KovaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
                         KovaHalI2cBegin begin, KovaHalI2cEnd end, uint32_t timeout);
bool kova_hal_i2c_rx_ext(KovaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         KovaHalI2cBegin begin, KovaHalI2cEnd end, uint32_t timeout);
// Start and Stop; a timeout of 0 crashes.
bool kova_hal_i2c_tx(KovaHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
// A write, then (if it succeeded) a read, with a STOP between them; each has
// its own deadline of `timeout`.
bool kova_hal_i2c_trx(KovaHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout);
bool kova_hal_i2c_read_reg_8(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout);
bool kova_hal_i2c_read_mem(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout);
bool kova_hal_i2c_write_reg_8(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data,
                              uint32_t timeout);
// `value` high byte first.
bool kova_hal_i2c_write_reg_16(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t value,
                               uint32_t timeout);
