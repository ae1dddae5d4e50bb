// Shared by the chip's source files: the set-up of the storage, bus and
// security peripherals (memory card host, I2C, SPI, flash programming with
// OTP and option bytes, backup domain, RNG, MPU) when the chip is configured.
#pragma once

#include <cstdint>

#include "soc/host_chip.h"

namespace host_chip_detail {

// Runs first in host_chip_configure, before the clock tree's reset (which
// takes the backup-domain bits of BDCR from the backup domain).
void storage_configure(const HostChipConfig* config);

// ---- Backup domain (host_soc_backup.cpp) ----
void backup_configure(const HostChipConfig* config);
// RCC BDCR after a reset of the chip: the backup-domain bits survive it.
uint32_t backup_bdcr_at_reset();
// A write to RCC BDCR: returns the value the register takes (a backup-domain
// reset clears the domain and its bits).
uint32_t backup_bdcr_write(uint32_t before, uint32_t value);

// ---- The others, each reset to its power-on state ----
void otp_configure();  // before rng_configure: the RNG's seed comes from the unique id
uint32_t uid_word(int index);
void sdmmc_configure(HostCardKind card, uint32_t card_size_mib);
void i2c_configure();
void spi_configure();
void ucpd_configure();
void rng_configure();
void mpu_configure();

}  // namespace host_chip_detail
