// The simulated chip's register bus, as the hardware modules reach it.
//
// How it works. Each peripheral the hardware modules drive (clock and reset
// control, power, flash interface, caches, the core's system blocks, GPIO
// ports, external-interrupt controller, U(S)ARTs, GPDMA1 channels) is one
// HostPeripheral. A module reads and writes its registers with
// host_chip_read / host_chip_write; the model behind it reacts to a write at
// once (a pin level changes, a byte enters the transmit FIFO) and brings its
// state up to the clock before a read. Only the registers and bits the
// modules use are modelled, and the bit numbers are this model's own.
//
// Every access spends a little processor time, and reading the same value
// from the same register again and again (a polling loop) spends more each
// time, so that a wait on a flag moves virtual time on to the moment the
// flag changes instead of spinning in place.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostPeripheralOps;
// One peripheral's register block. Its fields belong to the chip.
struct HostPeripheral {
  const HostPeripheralOps* ops;
  void* model;
};

uint32_t host_chip_read(HostPeripheral* peripheral, uint32_t reg);
void host_chip_write(HostPeripheral* peripheral, uint32_t reg, uint32_t value);
// The exclusive load/store pair of an atomic read-modify-write, done as one
// step: clears `clear`, sets `set`, returns the value before.
uint32_t host_chip_modify(HostPeripheral* peripheral, uint32_t reg, uint32_t clear, uint32_t set);
// Address registers (DMA source and destination, the vector table offset)
// hold host pointers.
void host_chip_write_address(HostPeripheral* peripheral, uint32_t reg, const volatile void* address);
// The bus address of a register, for a DMA channel to move data to or from.
const volatile void* host_chip_register_address(HostPeripheral* peripheral, uint32_t reg);

// A deadline on the core's cycle counter: passed once the counter has
// counted `length` cycles from `start` (differences as unsigned 32-bit
// numbers).
struct HostCycleDeadline {
  uint32_t start;
  uint32_t length;
};
// A polled transmission: for each of `count` bytes, reads `status_reg` until
// it shows `ready`, reading the cycle counter after each read that does not
// and giving up there once `deadline` has passed, then writes the byte to
// `data_reg`. Its accesses, their time and their effects are those of that
// loop; a block that can work a stretch of it out at once does so. Returns
// the bytes written: fewer than `count` when the deadline passed.
size_t host_chip_write_polled(HostPeripheral* peripheral, uint32_t status_reg, uint32_t ready, uint32_t data_reg,
                              const uint8_t* bytes, size_t count, HostCycleDeadline deadline);

// Register accesses of the firmware since the start (a figure for
// benchmarks; host threads' accesses may go uncounted).
uint64_t host_chip_access_count();

inline void host_chip_set_bits(HostPeripheral* p, uint32_t reg, uint32_t bits) { host_chip_modify(p, reg, 0, bits); }
inline void host_chip_clear_bits(HostPeripheral* p, uint32_t reg, uint32_t bits) { host_chip_modify(p, reg, bits, 0); }
