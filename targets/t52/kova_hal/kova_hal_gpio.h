// The GPIO module: pin configuration in one call, and the sixteen
// external-interrupt lines dispatched to callbacks by pin number.
//
// Line n serves pin n of whichever port was last configured in an edge
// mode, so pins that share a number cannot both raise callbacks: one
// callback a line.
#pragma once

#include <cstdint>

// A port's register block. Only the GPIO module looks inside; callers
// name the ports and compare them.
typedef struct GpioPort GpioPort;
extern GpioPort kova_hal_gpio_port_a, kova_hal_gpio_port_b, kova_hal_gpio_port_c, kova_hal_gpio_port_d,
    kova_hal_gpio_port_e, kova_hal_gpio_port_f, kova_hal_gpio_port_g, kova_hal_gpio_port_h, kova_hal_gpio_port_i,
    kova_hal_gpio_port_j;
inline constexpr GpioPort* GPIOA = &kova_hal_gpio_port_a;
inline constexpr GpioPort* GPIOB = &kova_hal_gpio_port_b;
inline constexpr GpioPort* GPIOC = &kova_hal_gpio_port_c;
inline constexpr GpioPort* GPIOD = &kova_hal_gpio_port_d;
inline constexpr GpioPort* GPIOE = &kova_hal_gpio_port_e;
inline constexpr GpioPort* GPIOF = &kova_hal_gpio_port_f;
inline constexpr GpioPort* GPIOG = &kova_hal_gpio_port_g;
inline constexpr GpioPort* GPIOH = &kova_hal_gpio_port_h;
inline constexpr GpioPort* GPIOI = &kova_hal_gpio_port_i;
inline constexpr GpioPort* GPIOJ = &kova_hal_gpio_port_j;

typedef struct {
  GpioPort* port;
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
bool kova_hal_gpio_read(const GpioPin* gpio);
void kova_hal_gpio_write(const GpioPin* gpio, bool state);
