#include "host_chip_reset.h"

#include "host_chip_files.h"

namespace host_chip_detail {
namespace {

using Reset = void (*)(const HostChipConfig* config);

void files_reset(const HostChipConfig* config) {
  set_data_dir(config != nullptr ? config->data_dir : nullptr);
  set_card_image(config != nullptr ? config->card_image : nullptr);
}

constexpr Reset kResets[] = {
    // First: the models below open their state files in the data folder.
    files_reset,
    // Before the clock tree's: its reset takes BDCR's backup-domain bits
    // from the domain.
    backup_reset,
    // Before the RNG's: its seed comes from the unique id.
    [](const HostChipConfig*) { otp_reset(); },
    [](const HostChipConfig*) { sdmmc_reset(); },
    [](const HostChipConfig*) { i2c_reset(); },
    [](const HostChipConfig*) { spi_reset(); },
    [](const HostChipConfig*) { ucpd_reset(); },
    [](const HostChipConfig*) { rng_reset(); },
    [](const HostChipConfig*) { mpu_reset(); },
    [](const HostChipConfig*) { clock_reset(); },
    [](const HostChipConfig*) { core_reset(); },
    [](const HostChipConfig*) { nvic_reset(); },
    [](const HostChipConfig*) { gpio_reset(); },
    [](const HostChipConfig*) { dma_reset(); },
    [](const HostChipConfig*) { sai_reset(); },
    [](const HostChipConfig*) { serial_reset(); },
    [](const HostChipConfig*) { usb_reset(); },
    // Last: the board's chips sit on the buses and pins set up above.
    board_reset,
};

}  // namespace

void chip_reset(const HostChipConfig* config) {
  for (Reset reset : kResets) reset(config);
}

}  // namespace host_chip_detail
