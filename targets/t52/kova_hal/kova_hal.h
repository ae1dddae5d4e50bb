// The hardware layer's entry: the two start-up sequences and the tear-down
// before leaving the firmware for the chip's bootloader.
#pragma once

// Before the kernel, on the reset clock: cortex, clock, bus, DMA, resources,
// OS timing, SPI and I2C configuration, RTC, NVM.
void kova_hal_init_early(void);
// In the thread "Init" with the kernel running: MPU, the 160 MHz clock, NVM,
// SD/eMMC, random numbers, serial control, RTC, interrupts, flash, SPI,
// I2C, USB, SAI.
void kova_hal_init(void);
// Before a jump to the system bootloader.
void kova_hal_deinit_early(void);
