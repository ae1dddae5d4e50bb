// The hardware layer's entry: the core runtime's table, the two start-up
// sequences and the tear-down before leaving the firmware for the chip's
// bootloader.
#pragma once

// First of all, before kova_init: hands the core runtime its hardware table
// (kova/core/hardware.h), the cortex, debug, interrupt and memory modules'
// part of the crash routine, the heap and the busy wait.
void kova_hal_init_core(void);
// Before the kernel, on the reset clock: cortex, clock, bus, DMA, resources,
// OS timing, SPI and I2C configuration, RTC, NVM.
void kova_hal_init_early(void);
// In the thread "Init" with the kernel running: MPU, the 160 MHz clock, NVM,
// SD/eMMC, random numbers, serial control, RTC, interrupts, flash, SPI,
// I2C, USB. The SAI output (kova_hal_sai_init) comes right after it: it sits
// over the amplifier's driver, a layer above these modules.
void kova_hal_init(void);
// Before a jump to the system bootloader.
void kova_hal_deinit_early(void);
