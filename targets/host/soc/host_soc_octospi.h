// OCTOSPI1 in indirect write mode, as the front matrix's column drivers sit
// on its lines (targets/host/board/led_matrix_model.h).
//
// How it works. OCTOSPI1 takes bytes into a 32-byte FIFO (from the CPU or
// from GPDMA1 on its request line) and lets them out at four DCLK cycles a
// byte, DCLK the kernel clock over DCR2's prescaler. While the DMA feeds
// it, the FIFO's refills up to the one that holds the block's last beat
// are taken at once and enter the FIFO at their own drains (the channel's
// count shows each from its moment), so a long transfer costs a few clock
// events. What sits on the lines is told of the bytes as they leave, with
// the moment they did, and of the lines falling idle when the FIFO runs
// empty with nothing to follow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soc/host_chip_bus.h"

extern HostPeripheral host_chip_octospi1;
enum HostOspiReg : uint32_t {
  HostOspiCr,
  HostOspiDcr1,
  HostOspiDcr2,
  HostOspiDlr,
  HostOspiCcr,
  HostOspiSr,
  HostOspiDr,
  HostOspiRegCount
};
constexpr uint32_t kOspiCrEn = 1u << 0;
constexpr uint32_t kOspiCrDmaEn = 1u << 2;
constexpr uint32_t kOspiDcr2PrescalerMask = 0xFFu;
constexpr uint32_t kOspiSrBusy = 1u << 5;
constexpr uint8_t kHostDmaRequestOctospi1 = 40;

// The device on OCTOSPI1's lines. Each call comes with the chip locked.
struct HostOspiWireOps {
  // A byte enters the FIFO after the lines were idle: a new stream.
  void (*stream)(void* context, uint64_t at_ns);
  // Bytes that left on the lines, the last of them at `at_ns`.
  void (*bytes)(void* context, const uint8_t* bytes, size_t size, uint64_t at_ns);
  // Whether the device needs each FIFO's worth at its own moment now (true),
  // or takes the refills that have come as one run.
  bool (*each_refill)(void* context);
  // The FIFO ran empty and nothing follows: the lines fall idle.
  void (*idle)(void* context);
  // The peripheral was turned off: the stream breaks off.
  void (*stopped)(void* context);
  // A register write or a drain has been dealt with.
  void (*settled)(void* context);
};

// Puts `ops` on the lines of `bus` (OCTOSPI1, the only one; null ops:
// nothing) and the block in its reset state.
void host_chip_octospi_attach(HostPeripheral* bus, const HostOspiWireOps* ops, void* context);
// The drains that have come by now go to the lines (chip locked).
void host_chip_octospi_settle();
// Whether the FIFO is draining (a stream is on its way).
bool host_chip_octospi_draining();
// For tests: a stalled OCTOSPI1 takes no byte, whatever it is told.
void host_chip_octospi_set_stalled(bool stalled);
// The clock events its drains have run since it was attached.
uint32_t host_chip_octospi_wakes();
