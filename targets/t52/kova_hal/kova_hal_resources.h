// The board's pins, the GPIO port clocks and the external-interrupt
// priorities.
#pragma once

#include "kova_hal/kova_hal_gpio.h"

// Log port (USART6).
inline constexpr GpioPin gpio_log_usart_tx{GPIOC, 1u << 3};
inline constexpr GpioPin gpio_log_usart_rx{GPIOC, 1u << 2};
// Co-processor link (USART1) and its boot loader port (USART2).
inline constexpr GpioPin gpio_usart1_tx{GPIOB, 1u << 6};
inline constexpr GpioPin gpio_usart1_rx{GPIOB, 1u << 7};
inline constexpr GpioPin gpio_usart1_rts{GPIOB, 1u << 3};
inline constexpr GpioPin gpio_usart1_cts{GPIOB, 1u << 4};
inline constexpr GpioPin gpio_usart2_tx{GPIOA, 1u << 2};
inline constexpr GpioPin gpio_usart2_rx{GPIOA, 1u << 3};
// Co-processor control: reset (active low), boot-mode pin, interrupt request.
inline constexpr GpioPin gpio_917_rst{GPIOA, 1u << 4};
inline constexpr GpioPin gpio_917_swo{GPIOC, 1u << 7};
inline constexpr GpioPin gpio_917_irq{GPIOC, 1u << 6};
inline constexpr GpioPin gpio_bq25798_irq{GPIOC, 1u << 0};
// I2C1 (charger, light sensor).
inline constexpr GpioPin gpio_i2c_scl{GPIOB, 1u << 8};
inline constexpr GpioPin gpio_i2c_sda{GPIOB, 1u << 9};
// SDMMC1, 4-bit.
inline constexpr GpioPin gpio_sd_card_d0{GPIOC, 1u << 8};
inline constexpr GpioPin gpio_sd_card_d1{GPIOC, 1u << 9};
inline constexpr GpioPin gpio_sd_card_d2{GPIOC, 1u << 10};
inline constexpr GpioPin gpio_sd_card_d3{GPIOC, 1u << 11};
inline constexpr GpioPin gpio_sd_card_ck{GPIOC, 1u << 12};
inline constexpr GpioPin gpio_sd_card_cmd{GPIOD, 1u << 2};
// USB high-speed PHY and the USB-C configuration channels.
inline constexpr GpioPin gpio_usb_dm{GPIOA, 1u << 11};
inline constexpr GpioPin gpio_usb_dp{GPIOA, 1u << 12};
inline constexpr GpioPin gpio_ucpd_cc1{GPIOA, 1u << 15};
inline constexpr GpioPin gpio_ucpd_cc2{GPIOB, 1u << 15};
// Back display (SPI1, data/command, frame signal, panel supply).
inline constexpr GpioPin gpio_back_display_spi_sdin{GPIOA, 1u << 7};
inline constexpr GpioPin gpio_back_display_spi_sclk{GPIOA, 1u << 5};
inline constexpr GpioPin gpio_back_display_cs{GPIOA, 1u << 6};
inline constexpr GpioPin gpio_back_display_dc{GPIOC, 1u << 4};
inline constexpr GpioPin gpio_back_display_fr{GPIOC, 1u << 5};
inline constexpr GpioPin gpio_back_display_vcc_en{GPIOA, 1u << 0};
// Front display: power, row shift registers, grey-scale clock, column drivers.
inline constexpr GpioPin gpio_front_display_power_en{GPIOB, 1u << 12};
inline constexpr GpioPin gpio_front_display_scan_sdi{GPIOC, 1u << 1};
inline constexpr GpioPin gpio_front_display_scan_clk{GPIOB, 1u << 13};
inline constexpr GpioPin gpio_front_display_scan_latch{GPIOA, 1u << 1};
inline constexpr GpioPin gpio_front_display_gclk{GPIOB, 1u << 2};
inline constexpr GpioPin gpio_front_display_sdi_ospi_d0{GPIOB, 1u << 1};
inline constexpr GpioPin gpio_front_display_le_ospi_d1{GPIOB, 1u << 0};
inline constexpr GpioPin gpio_front_display_dclk_ospi_clk{GPIOB, 1u << 10};
// SAI1 audio to the amplifier, and the amplifier's enable (the same pin as
// the co-processor's boot-mode pin, PC7).
inline constexpr GpioPin gpio_i2s_fs{GPIOA, 1u << 9};
inline constexpr GpioPin gpio_i2s_sck{GPIOA, 1u << 8};
inline constexpr GpioPin gpio_i2s_sd{GPIOA, 1u << 10};
inline constexpr GpioPin gpio_audio_en{GPIOC, 1u << 7};

// Clocks GPIOA to GPIOJ; EXTI0 to EXTI15 at preemption priority 10, enabled.
void kova_hal_resources_init_early(void);
// Stops the clocks of GPIOA to GPIOJ.
void kova_hal_resources_deinit_early(void);
