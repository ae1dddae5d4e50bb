// Inside the hardware modules only: what the public records' chip handles
// (GpioPort, KovaHalPeripheral) stand for here, the simulated chip's
// register blocks. No other firmware code includes this header.
#pragma once

#include "soc/host_chip.h"
#include "soc/host_chip_registers.h"

struct GpioPort {
  HostPeripheral* regs;
};

struct KovaHalPeripheral {
  HostPeripheral* regs;
};
