#include "kova_hal/kova_hal_bus.h"

#include "kova/core/check.h"
#include "soc/host_chip.h"

// clang-format off
const uint32_t kova_hal_bus[KovaHalBusMAX] = {
    0,  // AHB1_GRP1
    1u << 0,  // GPDMA1
    1u << 1,  // CORDIC
    1u << 2,  // FMAC
    1u << 3,  // MDF1
    1u << 8,  // FLASH
    1u << 12,  // CRC
    1u << 16,  // TSC
    1u << 17,  // RAMCFG
    1u << 18,  // DMA2D
    1u << 24,  // GTZC1
    1u << 28,  // BKPSRAM
    1u << 29,  // ICACHE1
    1u << 30,  // DCACHE1
    1u << 31,  // SRAM1
    0,  // AHB2_GRP1
    1u << 0,  // GPIOA
    1u << 1,  // GPIOB
    1u << 2,  // GPIOC
    1u << 3,  // GPIOD
    1u << 4,  // GPIOE
    1u << 5,  // GPIOF
    1u << 6,  // GPIOG
    1u << 7,  // GPIOH
    1u << 8,  // GPIOI
    1u << 9,  // GPIOJ
    1u << 10,  // ADC12
    1u << 12,  // DCMI_PSSI
    1u << 14,  // OTG_HS
    1u << 14,  // USBHS
    1u << 15,  // USBPHY
    1u << 18,  // RNG
    0,  // PKA
    1u << 21,  // OCTOSPIM
    0,  // OTFDEC1
    1u << 27,  // SDMMC1
    1u << 28,  // SDMMC2
    1u << 30,  // SRAM2
    1u << 31,  // SRAM3
    0,  // AHB3_GRP1
    1u << 0,  // LPGPIO1
    1u << 2,  // PWR
    1u << 5,  // ADC4
    1u << 6,  // DAC1
    1u << 9,  // LPDMA1
    1u << 10,  // ADF1
    1u << 12,  // GTZC2
    1u << 31,  // SRAM4
    0,  // AHB2_GRP2
    1u << 0,  // FSMC
    1u << 4,  // OCTOSPI1
    1u << 8,  // OCTOSPI2
    1u << 12,  // HSPI1
    1u << 31,  // SRAM5
    0xFFFFFFFFu,  // APB1_GRP1
    1u << 0,  // TIM2
    1u << 1,  // TIM3
    1u << 2,  // TIM4
    1u << 3,  // TIM5
    1u << 4,  // TIM6
    1u << 5,  // TIM7
    1u << 11,  // WWDG
    1u << 14,  // SPI2
    1u << 17,  // USART2
    1u << 18,  // USART3
    1u << 19,  // UART4
    1u << 20,  // UART5
    1u << 21,  // I2C1
    1u << 22,  // I2C2
    1u << 24,  // CRS
    1u << 25,  // USART6
    0xFFFFFFFFu,  // APB1_GRP2
    1u << 1,  // I2C4
    1u << 5,  // LPTIM2
    1u << 9,  // FDCAN1
    1u << 23,  // UCPD1
    1u << 6,  // I2C5
    1u << 7,  // I2C6
    0,  // APB2_GRP1
    1u << 11,  // TIM1
    1u << 12,  // SPI1
    1u << 13,  // TIM8
    1u << 14,  // USART1
    1u << 16,  // TIM15
    1u << 17,  // TIM16
    1u << 18,  // TIM17
    1u << 21,  // SAI1
    1u << 22,  // SAI2
    0xFFFFFFFFu,  // APB3_GRP1
    1u << 1,  // SYSCFG
    1u << 5,  // SPI3
    1u << 6,  // LPUART1
    1u << 7,  // I2C3
    1u << 11,  // LPTIM1
    1u << 12,  // LPTIM3
    1u << 13,  // LPTIM4
    1u << 14,  // OPAMP
    1u << 15,  // COMP
    1u << 20,  // VREF
    1u << 21,  // RTCAPB
};
// clang-format on

namespace {

struct BusGroup {
  KovaHalBus first;
  HostRccReg enable;
  HostRccReg reset;
  bool checked;  // APB groups: the state is checked before each change
};

constexpr BusGroup kGroups[] = {
    {KovaHalBusAHB1_GRP1, HostRccAhb1Enr, HostRccAhb1Rstr, false},
    {KovaHalBusAHB2_GRP1, HostRccAhb2Enr1, HostRccAhb2Rstr1, false},
    {KovaHalBusAHB3_GRP1, HostRccAhb3Enr, HostRccAhb3Rstr, false},
    {KovaHalBusAHB2_GRP2, HostRccAhb2Enr2, HostRccAhb2Rstr2, false},
    {KovaHalBusAPB1_GRP1, HostRccApb1Enr1, HostRccApb1Rstr1, true},
    {KovaHalBusAPB1_GRP2, HostRccApb1Enr2, HostRccApb1Rstr2, true},
    {KovaHalBusAPB2_GRP1, HostRccApb2Enr, HostRccApb2Rstr, true},
    {KovaHalBusAPB3_GRP1, HostRccApb3Enr, HostRccApb3Rstr, true},
};

const BusGroup& group_of(KovaHalBus bus) {
  const BusGroup* group = &kGroups[0];
  for (const BusGroup& g : kGroups) {
    if (bus >= g.first) group = &g;
  }
  return *group;
}

uint32_t rcc_read(HostRccReg reg) { return host_chip_read(&host_chip_rcc, reg); }
void rcc_write(HostRccReg reg, uint32_t value) { host_chip_write(&host_chip_rcc, reg, value); }

enum class BusOp { Enable, Reset, Disable };

void bus_change(KovaHalBus bus, BusOp op) {
  kova_check(bus < KovaHalBusMAX);
  uint32_t mask = kova_hal_bus[bus];
  if (mask == 0) {
    return;
  }
  KOVA_CRITICAL_ENTER();
  const BusGroup& g = group_of(bus);
  if (g.checked) {
    uint32_t enabled = rcc_read(g.enable);
    uint32_t held = rcc_read(g.reset);
    if (op == BusOp::Enable) {
      // Must be off and held in reset.
      kova_check((enabled & mask) == 0 && (held & mask) == mask);
    } else {
      // Must be clocked and out of reset.
      kova_check((enabled & mask) == mask && (held & mask) == 0);
    }
  }
  switch (op) {
    case BusOp::Enable:
      rcc_write(g.enable, rcc_read(g.enable) | mask);
      (void)rcc_read(g.enable);  // the clock needs a moment before the peripheral is touched
      rcc_write(g.reset, rcc_read(g.reset) & ~mask);
      break;
    case BusOp::Reset:
      rcc_write(g.reset, rcc_read(g.reset) | mask);
      rcc_write(g.reset, rcc_read(g.reset) & ~mask);
      break;
    case BusOp::Disable:
      rcc_write(g.reset, rcc_read(g.reset) | mask);
      rcc_write(g.enable, rcc_read(g.enable) & ~mask);
      break;
  }
  KOVA_CRITICAL_EXIT();
}

constexpr HostRccReg kApbPairs[][2] = {
    {HostRccApb1Enr1, HostRccApb1Rstr1},
    {HostRccApb1Enr2, HostRccApb1Rstr2},
    {HostRccApb2Enr, HostRccApb2Rstr},
    {HostRccApb3Enr, HostRccApb3Rstr},
};

}  // namespace

void kova_hal_bus_init_early(void) {
  for (const auto& pair : kApbPairs) {
    rcc_write(pair[1], 0xFFFFFFFFu);
    rcc_write(pair[0], 0);
  }
}

void kova_hal_bus_deinit_early(void) {
  for (const auto& pair : kApbPairs) {
    rcc_write(pair[0], 0xFFFFFFFFu);
    (void)rcc_read(pair[0]);
    rcc_write(pair[1], 0);
  }
}

void kova_hal_bus_enable(KovaHalBus bus) { bus_change(bus, BusOp::Enable); }
void kova_hal_bus_reset(KovaHalBus bus) { bus_change(bus, BusOp::Reset); }
void kova_hal_bus_disable(KovaHalBus bus) { bus_change(bus, BusOp::Disable); }
