// Start-up calls of hardware modules this build does not have yet: they
// stand in with the least the rest of the system needs (see
// kova_hal_standin.cpp). Each moves to its module's header when the module
// arrives.
#pragma once

void kova_hal_os_init(void);
void kova_hal_spi_config_init_early(void);
void kova_hal_spi_config_init(void);
void kova_hal_i2c_init_early(void);
void kova_hal_i2c_init(void);
void kova_hal_i2c_deinit_early(void);
void kova_hal_rtc_init_early(void);
void kova_hal_rtc_init(void);
void kova_hal_rtc_deinit_early(void);
void kova_hal_nvm_init_early(void);
void kova_hal_nvm_init(void);
void kova_hal_mpu_init(void);
void kova_hal_sdmmc_init(bool use_kernel);
void kova_hal_random_init(void);
void kova_hal_flash_init(void);
void kova_hal_usb_init(void);
void kova_hal_sai_init(void);
