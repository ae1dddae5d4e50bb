/*
 * Configures the storage, bus and security models in a fixed order, with defaults for a null
 * config.
 */
#include "host_chip_storage.h"

#include "host_chip_files.h"

namespace host_chip_detail {

void storage_configure(const HostChipConfig* config) {
  // Comes first, so that state files opened below land in this folder.
  set_data_dir(config != nullptr ? config->data_dir : nullptr);
  set_card_image(config != nullptr ? config->card_image : nullptr);
  backup_configure(config);
  otp_configure();
  sdmmc_configure(config != nullptr ? config->card : HostCardSdhc, config != nullptr ? config->card_size_mib : 0);
  i2c_configure();
  spi_configure();
  ucpd_configure();
  rng_configure();
  mpu_configure();
}

}  // namespace host_chip_detail
