// Every model of the chip and the board back in its power-on state: one
// reset a model, all named NAME_reset, run from one table at each
// host_chip_configure, in the table's order (host_chip_reset.cpp says why).
#pragma once

#include "soc/host_chip.h"

namespace host_chip_detail {

// Walks the table.
void chip_reset(const HostChipConfig* config);

void backup_reset(const HostChipConfig* config);  // host_soc_backup.cpp
void otp_reset();                                 // host_soc_otp.cpp
void sdmmc_reset();                               // host_soc_sdmmc.cpp
void i2c_reset();                                 // host_soc_i2c.cpp
void spi_reset();                                 // host_soc_spi.cpp
void ucpd_reset();                                // host_soc_ucpd.cpp
void rng_reset();                                 // host_soc_rng.cpp
void mpu_reset();                                 // host_soc_mpu.cpp
void clock_reset();                               // host_soc_clock.cpp
void core_reset();                                // host_soc_core.cpp
void nvic_reset();                                // host_soc_core.cpp
void gpio_reset();                                // host_soc_gpio.cpp
void dma_reset();                                 // host_soc_dma.cpp
void sai_reset();                                 // host_soc_sai.cpp
void serial_reset();                              // host_soc_usart.cpp
void usb_reset();                                 // host_soc_usb.cpp
// The board's chips on the buses and pins, each in its power-on state
// (board/host_board.cpp).
void board_reset(const HostChipConfig* config);

}  // namespace host_chip_detail
