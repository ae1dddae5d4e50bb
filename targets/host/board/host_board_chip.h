// The board's wiring as data: one row a chip, with the block of the chip
// it hangs on, its address there, its pins and its interrupt line, as a
// board's device tree would list them. host_board.cpp holds the one table
// and walks it at every reset of the chip; each model takes its bus,
// address and pins from its row instead of knowing them itself, and checks
// that the row's bus is one it can sit on.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"
#include "soc/host_soc_gpio.h"

enum HostBoardChipId : uint8_t {
  HostBoardCoprocessor,
  HostBoardLightSensor,
  HostBoardAmplifier,
  HostBoardBackDisplay,
  HostBoardFrontDisplay,
  HostBoardCharger,
  HostBoardUsbPdSource,
  HostBoardCard,
  HostBoardChipCount,
};

// No pin of this kind.
inline constexpr HostPin kHostBoardNoPin{0xFF, 0xFF};

struct HostBoardChip {
  HostBoardChipId id;
  const char* name;
  HostPeripheral* bus;                // the block it hangs on
  HostPeripheral* aux_bus = nullptr;  // a second one: the matrix's row scan, the boot loader's port
  uint16_t address = 0;               // its 7-bit address on an I2C bus
  HostPin select = kHostBoardNoPin;   // SPI chip select, active low
  HostPin data_command = kHostBoardNoPin;
  HostPin supply = kHostBoardNoPin;     // a supply the processor switches
  HostPin control = kHostBoardNoPin;    // an input the processor drives (the amplifier's CTRL)
  HostPin reset = kHostBoardNoPin;      // active low
  HostPin boot = kHostBoardNoPin;       // sampled as the reset rises
  HostPin interrupt = kHostBoardNoPin;  // its line to the processor
};

// The chip's row; every id has one.
const HostBoardChip* host_board_chip(HostBoardChipId id);
