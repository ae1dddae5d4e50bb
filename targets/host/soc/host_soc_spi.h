// The chip's SPI1 controller in master mode and the devices on its wires
// (SCK PA5, MOSI PA7), each selected by its own chip-select pin and seeing
// the level of a data/command pin.
//
// How it works. Frames written to TXDR wait in a 16-frame FIFO; once the
// controller is enabled (SPE) and started (CSTART) they leave one by one,
// each taking its bits times the baud-rate divider of the 160 MHz kernel
// clock. TXP says the FIFO has room, TXC that the FIFO is empty and the last
// frame has left. A frame reaches a device as it ends, and only a device
// whose chip select is low at that moment; it sees the data/command level of
// that moment. Chip-select and data/command changes are watched, so a driver
// that changes them before TXC sees its frames arrive with the new levels, as
// on the board. A frame gets its end when it is written (or when the
// controller starts), so the status is a compare against the clock, and a
// polled transfer costs the model a few loads and stores a frame. A master
// with software chip select whose internal select (SSI) is low takes a mode
// fault (MODF) and stops. A device that expects
// another clock mode or bit order receives the frames garbled. Frames reach
// devices only while SCK and MOSI are in SPI1's alternate function.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"
#include "soc/host_soc_gpio.h"

extern HostPeripheral host_chip_spi1;
enum HostSpiReg : uint32_t {
  HostSpiCr1,
  HostSpiCr2,
  HostSpiCfg1,
  HostSpiCfg2,
  HostSpiSr,
  HostSpiIfcr,
  HostSpiTxdr,
  HostSpiRxdr,
  HostSpiCrcpoly,
  HostSpiRegCount,
};
constexpr uint32_t kSpiCr1Spe = 1u << 0;
constexpr uint32_t kSpiCr1CStart = 1u << 9;
constexpr uint32_t kSpiCr1HdDir = 1u << 11;
constexpr uint32_t kSpiCr1Ssi = 1u << 12;
constexpr uint32_t kSpiCfg1DsizeMask = 0x1Fu;  // bits per frame - 1
constexpr uint32_t kSpiCfg1CrcEn = 1u << 22;
constexpr uint32_t kSpiCfg1MbrShift = 28;  // 3 bits: divider 2^(MBR + 1)
constexpr uint32_t kSpiCfg1MbrMask = 7u << kSpiCfg1MbrShift;
constexpr uint32_t kSpiCfg2CommShift = 17;  // 2 bits: full duplex 0, transmit 1, receive 2, half duplex 3
constexpr uint32_t kSpiCfg2CommMask = 3u << kSpiCfg2CommShift;
constexpr uint32_t kSpiCfg2Master = 1u << 22;
constexpr uint32_t kSpiCfg2LsbFrst = 1u << 23;
constexpr uint32_t kSpiCfg2Cpha = 1u << 24;
constexpr uint32_t kSpiCfg2Cpol = 1u << 25;
constexpr uint32_t kSpiCfg2Ssm = 1u << 26;
constexpr uint32_t kSpiCfg2SsIop = 1u << 28;  // chip select active high
constexpr uint32_t kSpiCfg2Ssoe = 1u << 29;
constexpr uint32_t kSpiSrRxp = 1u << 0;
constexpr uint32_t kSpiSrTxp = 1u << 1;
constexpr uint32_t kSpiSrOvr = 1u << 6;
constexpr uint32_t kSpiSrModf = 1u << 9;
constexpr uint32_t kSpiSrTxc = 1u << 12;
constexpr uint32_t kSpiIfcrOvrc = 1u << 6;
constexpr uint32_t kSpiIfcrModfc = 1u << 9;

// A device on the bus. Callbacks run with the chip locked; they must not
// block.
struct HostSpiDeviceOps {
  // The chip select changed.
  void (*select)(void* context, bool selected);
  // One frame (most significant bit first as the wire carried it) while the
  // device is selected; `data` is the data/command level (high: data).
  void (*frame)(void* context, uint16_t value, bool data);
  // Optional: the data frames of a run after its first, in order. A device
  // that has it hears a run's first frame through `frame` at its time, and
  // the rest together, ahead of anything else the bus tells it: at the
  // latest when its chip select or data line changes, when it is attached
  // again, when a register access could tell, or when the bus's buffer
  // fills. Such a device must not need a
  // later frame's time.
  void (*data_run)(void* context, const uint16_t* values, size_t count);
};
struct HostSpiDevice {
  HostPin cs;          // active low
  HostPin dc;          // kHostSpiNoPin: none
  uint8_t mode;        // clock polarity << 1 | phase
  uint8_t frame_bits;  // 8 for bytes
  bool lsb_first;
};
constexpr HostPin kHostSpiNoPin{0xFF, 0xFF};
// One device a chip select; null ops remove it.
void host_chip_spi_attach(HostPeripheral* bus, const HostSpiDevice* device, const HostSpiDeviceOps* ops, void* context);
// The frames the bus has sent since the chip's reset (a figure for benchmarks).
uint64_t host_chip_spi_frames(HostPeripheral* bus);
