// The bus module: clock and reset control of every peripheral.
//
// Each KovaHalBus names a peripheral's bit in one of eight pairs of clock
// enable and reset registers; a group identifier stands for its whole
// group. APB peripherals start held in reset with their clock off, and the
// module checks that each change finds them in the state it expects: a
// module that enables its peripheral twice, or disables one it never
// enabled, stops the system.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalBusAHB1_GRP1 = 0,
  KovaHalBusGPDMA1,   // 1
  KovaHalBusCORDIC,   // 2
  KovaHalBusFMAC,     // 3
  KovaHalBusMDF1,     // 4
  KovaHalBusFLASH,    // 5
  KovaHalBusCRC,      // 6
  KovaHalBusTSC,      // 7
  KovaHalBusRAMCFG,   // 8
  KovaHalBusDMA2D,    // 9
  KovaHalBusGTZC1,    // 10
  KovaHalBusBKPSRAM,  // 11
  KovaHalBusICACHE1,  // 12
  KovaHalBusDCACHE1,  // 13
  KovaHalBusSRAM1,    // 14
  KovaHalBusAHB2_GRP1 = 15,
  KovaHalBusGPIOA,      // 16
  KovaHalBusGPIOB,      // 17
  KovaHalBusGPIOC,      // 18
  KovaHalBusGPIOD,      // 19
  KovaHalBusGPIOE,      // 20
  KovaHalBusGPIOF,      // 21
  KovaHalBusGPIOG,      // 22
  KovaHalBusGPIOH,      // 23
  KovaHalBusGPIOI,      // 24
  KovaHalBusGPIOJ,      // 25
  KovaHalBusADC12,      // 26
  KovaHalBusDCMI_PSSI,  // 27
  KovaHalBusOTG_HS,     // 28
  KovaHalBusUSBHS,      // 29
  KovaHalBusUSBPHY,     // 30
  KovaHalBusRNG,        // 31
  KovaHalBusPKA,        // 32
  KovaHalBusOCTOSPIM,   // 33
  KovaHalBusOTFDEC1,    // 34
  KovaHalBusSDMMC1,     // 35
  KovaHalBusSDMMC2,     // 36
  KovaHalBusSRAM2,      // 37
  KovaHalBusSRAM3,      // 38
  KovaHalBusAHB3_GRP1 = 39,
  KovaHalBusLPGPIO1,  // 40
  KovaHalBusPWR,      // 41
  KovaHalBusADC4,     // 42
  KovaHalBusDAC1,     // 43
  KovaHalBusLPDMA1,   // 44
  KovaHalBusADF1,     // 45
  KovaHalBusGTZC2,    // 46
  KovaHalBusSRAM4,    // 47
  KovaHalBusAHB2_GRP2 = 48,
  KovaHalBusFSMC,      // 49
  KovaHalBusOCTOSPI1,  // 50
  KovaHalBusOCTOSPI2,  // 51
  KovaHalBusHSPI1,     // 52
  KovaHalBusSRAM5,     // 53
  KovaHalBusAPB1_GRP1 = 54,
  KovaHalBusTIM2,    // 55
  KovaHalBusTIM3,    // 56
  KovaHalBusTIM4,    // 57
  KovaHalBusTIM5,    // 58
  KovaHalBusTIM6,    // 59
  KovaHalBusTIM7,    // 60
  KovaHalBusWWDG,    // 61
  KovaHalBusSPI2,    // 62
  KovaHalBusUSART2,  // 63
  KovaHalBusUSART3,  // 64
  KovaHalBusUART4,   // 65
  KovaHalBusUART5,   // 66
  KovaHalBusI2C1,    // 67
  KovaHalBusI2C2,    // 68
  KovaHalBusCRS,     // 69
  KovaHalBusUSART6,  // 70
  KovaHalBusAPB1_GRP2 = 71,
  KovaHalBusI2C4,    // 72
  KovaHalBusLPTIM2,  // 73
  KovaHalBusFDCAN1,  // 74
  KovaHalBusUCPD1,   // 75
  KovaHalBusI2C5,    // 76
  KovaHalBusI2C6,    // 77
  KovaHalBusAPB2_GRP1 = 78,
  KovaHalBusTIM1,    // 79
  KovaHalBusSPI1,    // 80
  KovaHalBusTIM8,    // 81
  KovaHalBusUSART1,  // 82
  KovaHalBusTIM15,   // 83
  KovaHalBusTIM16,   // 84
  KovaHalBusTIM17,   // 85
  KovaHalBusSAI1,    // 86
  KovaHalBusSAI2,    // 87
  KovaHalBusAPB3_GRP1 = 88,
  KovaHalBusSYSCFG,   // 89
  KovaHalBusSPI3,     // 90
  KovaHalBusLPUART1,  // 91
  KovaHalBusI2C3,     // 92
  KovaHalBusLPTIM1,   // 93
  KovaHalBusLPTIM3,   // 94
  KovaHalBusLPTIM4,   // 95
  KovaHalBusOPAMP,    // 96
  KovaHalBusCOMP,     // 97
  KovaHalBusVREF,     // 98
  KovaHalBusRTCAPB,   // 99
  KovaHalBusMAX,      // 100
} KovaHalBus;

// The peripheral's bit in its group's registers (a whole group: all ones;
// nothing to do: 0), indexed by KovaHalBus.
extern const uint32_t kova_hal_bus[KovaHalBusMAX];

// Every APB peripheral held in reset and unclocked.
void kova_hal_bus_init_early(void);
// Every APB peripheral clocked and out of reset, for the next image.
void kova_hal_bus_deinit_early(void);

// Any thread or interrupt.
void kova_hal_bus_enable(KovaHalBus bus);
void kova_hal_bus_reset(KovaHalBus bus);
void kova_hal_bus_disable(KovaHalBus bus);
