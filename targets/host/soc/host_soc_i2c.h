// The chip's I2C1 controller in master mode and the bus wired to it (PB8
// SCL, PB9 SDA), with the devices on the board as models that answer by
// address.
//
// How it works. The controller follows its registers: a write of CR2 with
// START sends a START (or a repeated START) and the address, then moves
// NBYTES bytes one by one, each taking nine SCL periods of the timing
// register's clock; the transmit and receive data registers hold one byte
// each, and the controller stretches the clock while it waits for the
// firmware. At the end of a chunk it stops with TCR (RELOAD: the next NBYTES
// continue the transfer), TC (software end) or sends a STOP (AUTOEND). A
// device that does not acknowledge its address or a byte makes the
// controller set NACKF and send a STOP. Devices are reached only while SCL
// and SDA are in their I2C alternate function; otherwise nothing answers.
// The bus records what a logic analyser would show, while a test asks.
#pragma once

#include <cstdint>
#include <string>

#include "soc/host_chip_bus.h"

extern HostPeripheral host_chip_i2c1;
enum HostI2cReg : uint32_t {
  HostI2cCr1,
  HostI2cCr2,
  HostI2cOar1,
  HostI2cOar2,
  HostI2cTimingr,
  HostI2cIsr,
  HostI2cIcr,
  HostI2cRxdr,
  HostI2cTxdr,
  HostI2cRegCount,
};
constexpr uint32_t kI2cCr1Pe = 1u << 0;
constexpr uint32_t kI2cCr1DnfShift = 8;  // 4 bits
constexpr uint32_t kI2cCr1AnfOff = 1u << 12;
constexpr uint32_t kI2cCr1NoStretch = 1u << 17;
constexpr uint32_t kI2cCr1GcEn = 1u << 19;
constexpr uint32_t kI2cCr2SaddMask = 0x3FFu;
constexpr uint32_t kI2cCr2RdWrn = 1u << 10;
constexpr uint32_t kI2cCr2Add10 = 1u << 11;
constexpr uint32_t kI2cCr2Head10R = 1u << 12;
constexpr uint32_t kI2cCr2Start = 1u << 13;
constexpr uint32_t kI2cCr2Stop = 1u << 14;
constexpr uint32_t kI2cCr2NbytesShift = 16;  // 8 bits
constexpr uint32_t kI2cCr2NbytesMask = 0xFFu << kI2cCr2NbytesShift;
constexpr uint32_t kI2cCr2Reload = 1u << 24;
constexpr uint32_t kI2cCr2AutoEnd = 1u << 25;
constexpr uint32_t kI2cOar1Oa1Mode = 1u << 10;  // 10-bit own address
constexpr uint32_t kI2cOar1Oa1En = 1u << 15;
constexpr uint32_t kI2cOar2Oa2En = 1u << 15;
constexpr uint32_t kI2cIsrTxe = 1u << 0;
constexpr uint32_t kI2cIsrTxis = 1u << 1;
constexpr uint32_t kI2cIsrRxne = 1u << 2;
constexpr uint32_t kI2cIsrNackf = 1u << 4;
constexpr uint32_t kI2cIsrStopf = 1u << 5;
constexpr uint32_t kI2cIsrTc = 1u << 6;
constexpr uint32_t kI2cIsrTcr = 1u << 7;
constexpr uint32_t kI2cIsrBusy = 1u << 15;
constexpr uint32_t kI2cIcrNackCf = 1u << 4;
constexpr uint32_t kI2cIcrStopCf = 1u << 5;
// RCC CCIPR1: I2C1's kernel clock (PCLK1 0).
constexpr uint32_t kRccCcipr1I2c1SelShift = 10;  // 2 bits

// A device on the bus. Callbacks run with the chip locked, at the moment the
// bus reaches them; they must not block.
struct HostI2cDeviceOps {
  // The address phase of a START or repeated START: whether it acknowledges.
  bool (*start)(void* context, bool read);
  // A byte from the master: whether it acknowledges.
  bool (*write)(void* context, uint8_t byte);
  // The next byte for the master.
  uint8_t (*read)(void* context);
  void (*stop)(void* context);
};
// `address` is the 7-bit address (0x6B for the charger at 8-bit 0xD6), or
// the 10-bit one with `ten_bit`. One device an address; null ops remove it.
void host_chip_i2c_attach(HostPeripheral* bus, uint16_t address, bool ten_bit, const HostI2cDeviceOps* ops,
                          void* context);
// Another master, or a device that holds SDA low, keeps the bus busy.
void host_chip_i2c_hold_bus(HostPeripheral* bus, bool held);

// Recording what the bus carries, for tests: on starts it afresh, off stops
// it and forgets what it holds. The chip's reset stops it; a run nobody
// records keeps nothing.
void host_chip_i2c_record_trace(HostPeripheral* bus, bool on);
// What the bus carried since recording started or the last clear: "S" START, "Sr" repeated
// START, the address as "6B/W" or "6B/R" followed by "+" (acknowledged) or
// "-", each data byte as two hex digits with "+" or "-" (the receiver's
// acknowledge), "~" where the master held SCL low between two chunks, and
// "P" STOP; separated by spaces.
std::string host_chip_i2c_trace(HostPeripheral* bus);
void host_chip_i2c_clear_trace(HostPeripheral* bus);
