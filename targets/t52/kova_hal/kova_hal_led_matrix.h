// The front LED matrix's peripherals: OCTOSPI1 in dual-line mode with its
// GPDMA channel (the column drivers' serial stream: SDI on data line 0, LE on
// data line 1, DCLK on the clock), and the row scan's line timer (TIM5),
// grey-scale clock timer (TIM8), row shift register bus (SPI2) and the
// self-linked DMA list that shifts one row-select byte per line.
//
// Only the front display driver and its row scan use these; each call is one
// step of their set-up or of a frame's hand-off, in interrupt or thread
// context as their callers say.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_interrupt.h"

// ---- Column driver stream (OCTOSPI1) ----

// Clocks OCTOSPI1 and its I/O manager; indirect write on two data lines at
// the kernel clock / (prescaler + 1), open-ended length, DMA requests on;
// the three pins in their alternate function.
void kova_hal_led_stream_init(uint8_t prescaler);
// Resets and unclocks OCTOSPI1 and its I/O manager; the pins back to inputs.
void kova_hal_led_stream_deinit(void);
// One byte straight into the data register (any context).
void kova_hal_led_stream_write_byte(uint8_t byte);
// The channel: memory to OCTOSPI1's data register on its request, source
// incrementing, left reset and suspended; `isr` on its interrupt.
void kova_hal_led_stream_dma_init(uint8_t channel, KovaHalInterruptPriority priority, KovaHalInterruptISR isr,
                                  void* context);
void kova_hal_led_stream_dma_deinit(uint8_t channel);
// Clears the complete flag, sets the block (with its complete interrupt
// when `interrupt`), and leaves the channel reset and suspended.
void kova_hal_led_stream_dma_arm(uint8_t channel, const uint8_t* buffer, size_t size, bool interrupt);
void kova_hal_led_stream_dma_start(uint8_t channel);
// Complete flag set (and, for `with_interrupt`, its interrupt enabled).
bool kova_hal_led_stream_dma_complete(uint8_t channel, bool with_interrupt);
void kova_hal_led_stream_dma_clear(uint8_t channel);
void kova_hal_led_stream_dma_interrupt_disable(uint8_t channel);

// ---- Row scan ----

// TIM5 up-counting with the given prescaler and period (auto-reload + 1,
// preloaded), its trigger output on the update event (the line start);
// compare 1 in toggle mode for the frame start, compare 2 in PWM mode 1 for
// the row latch, both active low, main output on; its interrupt at
// `priority` with `isr`; the latch pin in its alternate function. Not started.
void kova_hal_led_scan_timer_init(uint16_t prescaler, uint32_t period, uint32_t compare_start, uint32_t compare_latch,
                                  KovaHalInterruptPriority priority, KovaHalInterruptISR isr, void* context);
void kova_hal_led_scan_timer_start(void);
void kova_hal_led_scan_timer_deinit(void);
// Compare 1: clear its flag and enable (or disable) its interrupt.
void kova_hal_led_scan_compare_arm(bool enable);
bool kova_hal_led_scan_compare_pending(void);  // flag and interrupt both set
// TIM8 in one-pulse mode, started by TIM5's trigger output: `pulses`
// periods of `period` counts (prescaler + 1 timer clocks each) on channel
// 4's complementary output at 50 % after each line start.
void kova_hal_led_scan_gclk_init(uint16_t prescaler, uint32_t period, uint32_t pulses);
void kova_hal_led_scan_gclk_deinit(void);
// SPI2 from the system clock divided by `divider` (2 to 256, a power of
// two): master, 8-bit frames, transmit-only, software slave management, DMA
// transmit requests; `first_byte` is written out at once.
void kova_hal_led_scan_spi_init(uint32_t divider, uint8_t first_byte);
void kova_hal_led_scan_spi_deinit(void);
// The channel runs `table` (size bytes) into SPI2's transmit register, a
// byte on each rising edge of the line trigger, for ever: `node`, the
// list's one entry, links back to itself. `isr` on its interrupt. Enabled
// at once.
void kova_hal_led_scan_list_init(uint8_t channel, KovaHalDmaListNode* node, const volatile uint8_t* table, size_t size,
                                 KovaHalInterruptPriority priority, KovaHalInterruptISR isr, void* context);
void kova_hal_led_scan_list_deinit(uint8_t channel);
// Pass-complete interrupt: clear its flag and enable (or disable) it.
void kova_hal_led_scan_list_arm(bool enable);
bool kova_hal_led_scan_list_pending(void);
