// The hardware layer's two start-up sequences.
#pragma once

// Before the kernel: cortex, clock, bus, DMA, resources, OS timing, SPI and
// I2C configuration, RTC, NVM.
void kova_hal_init_early(void);
// In the thread "Init" with the kernel running.
void kova_hal_init(void);
