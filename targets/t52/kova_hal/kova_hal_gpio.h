// The GPIO module: pin configuration in one call, and the sixteen
// external-interrupt lines dispatched to callbacks by pin number.
//
// Line n serves pin n of whichever port was last configured in an edge
// mode, so pins that share a number cannot both raise callbacks: one
// callback a line.
#pragma once

#include <cstdint>

#include "chip/host_chip_registers.h"

typedef HostPeripheral GPIO_Port;
inline constexpr GPIO_Port* GPIOA = &host_chip_gpioa;
inline constexpr GPIO_Port* GPIOB = &host_chip_gpiob;
inline constexpr GPIO_Port* GPIOC = &host_chip_gpioc;
inline constexpr GPIO_Port* GPIOD = &host_chip_gpiod;
inline constexpr GPIO_Port* GPIOE = &host_chip_gpioe;
inline constexpr GPIO_Port* GPIOF = &host_chip_gpiof;
inline constexpr GPIO_Port* GPIOG = &host_chip_gpiog;
inline constexpr GPIO_Port* GPIOH = &host_chip_gpioh;
inline constexpr GPIO_Port* GPIOI = &host_chip_gpioi;
inline constexpr GPIO_Port* GPIOJ = &host_chip_gpioj;

typedef struct {
  GPIO_Port* port;
  uint16_t pin;  // exactly one bit: bit n for pin n
} GpioPin;

typedef enum : uint8_t {
  GpioModeInput = 0,
  GpioModeOutputPushPull = 1,
  GpioModeOutputOpenDrain = 2,
  GpioModeAltFunctionPushPull = 3,
  GpioModeAltFunctionOpenDrain = 4,
  GpioModeAnalog = 5,
  GpioModeInterruptRise = 6,
  GpioModeInterruptFall = 7,
  GpioModeInterruptRiseFall = 8,
  GpioModeEventRise = 9,
  GpioModeEventFall = 10,
  GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum : uint8_t {
  GpioPullNo = 0,
  GpioPullUp = 1,
  GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
  GpioSpeedLow = 0,
  GpioSpeedMedium = 1,
  GpioSpeedHigh = 2,
  GpioSpeedVeryHigh = 3,
} GpioSpeed;

// The alternate-function numbers, named after the peripherals of the chip's
// alternate-function table that this board uses.
typedef enum : uint8_t {
  GpioAltFn0MCO = 0,
  GpioAltFn0SWJ = 0,
  GpioAltFn1TIM2 = 1,
  GpioAltFn1TIM5 = 1,
  GpioAltFn2TIM3 = 2,
  GpioAltFn2TIM5 = 2,
  GpioAltFn3TIM8 = 3,
  GpioAltFn3SPI2 = 3,
  GpioAltFn3OCTOSPI1 = 3,
  GpioAltFn4I2C1 = 4,
  GpioAltFn4I2C2 = 4,
  GpioAltFn5SPI1 = 5,
  GpioAltFn5SPI2 = 5,
  GpioAltFn6SPI3 = 6,
  GpioAltFn7USART1 = 7,
  GpioAltFn7USART2 = 7,
  GpioAltFn7USART3 = 7,
  GpioAltFn7USART6 = 7,
  GpioAltFn8UART4 = 8,
  GpioAltFn8UART5 = 8,
  GpioAltFn8LPUART1 = 8,
  GpioAltFn8SDMMC1 = 8,
  GpioAltFn9TSC = 9,
  GpioAltFn10USB_HS = 10,
  GpioAltFn10OCTOSPI1 = 10,
  GpioAltFn11UCPD1 = 11,
  GpioAltFn11SDMMC2 = 11,
  GpioAltFn12SDMMC1 = 12,
  GpioAltFn12FMC = 12,
  GpioAltFn13SAI1 = 13,
  GpioAltFn13SAI2 = 13,
  GpioAltFn14TIM15 = 14,
  GpioAltFn14LPTIM2 = 14,
  GpioAltFn15EVENTOUT = 15,
  GpioAltFnUnused = 16,
} GpioAltFn;

typedef void (*GpioExtiCallback)(void* context);
typedef struct {
  GpioExtiCallback callback;
  void* context;
} GpioInterrupt;

void kova_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
// The alternate-function modes are refused here.
void kova_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
void kova_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
// The lowest set bit's number (16 when none is set).
uint8_t kova_hal_gpio_get_pin_num(const GpioPin* gpio);
// Callbacks run in the line's interrupt: short, and only the kernel's
// interrupt-safe calls.
void kova_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx);
void kova_hal_gpio_enable_int_callback(const GpioPin* gpio);
void kova_hal_gpio_disable_int_callback(const GpioPin* gpio);
void kova_hal_gpio_remove_int_callback(const GpioPin* gpio);

// Reading and driving a pin: the port's input data and set/reset registers.
static inline bool kova_hal_gpio_read(const GpioPin* gpio) {
  return (host_chip_read(gpio->port, HostGpioIdr) & gpio->pin) != 0;
}
static inline void kova_hal_gpio_write(const GpioPin* gpio, bool state) {
  host_chip_write(gpio->port, HostGpioBsrr, state ? gpio->pin : static_cast<uint32_t>(gpio->pin) << 16);
}
