// The simulated chip's register blocks, as the hardware modules reach them:
// the bus (host_chip_bus.h) and the blocks of the clock tree, the core, the
// GPIO ports, the U(S)ARTs, SAI1 and GPDMA1, each declared with its
// peripheral's model (host_soc_NAME.h); the others have their own header.
#pragma once

#include "soc/host_chip_bus.h"
#include "soc/host_soc_clock.h"
#include "soc/host_soc_core.h"
#include "soc/host_soc_dma.h"
#include "soc/host_soc_gpio.h"
#include "soc/host_soc_sai.h"
#include "soc/host_soc_usart.h"
