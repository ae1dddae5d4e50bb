// Reset and clock control, power, the flash interface's wait states, the
// instruction cache, system configuration and the USB core's VBUS sensing:
// the registers host_soc_clock.cpp models.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"

// ---- Reset and clock control ------------------------------------------------

extern HostPeripheral host_chip_rcc;
enum HostRccReg : uint32_t {
  HostRccCr,
  HostRccIcscr1,
  HostRccIcscr2,
  HostRccCfgr1,
  HostRccCfgr2,
  HostRccCfgr3,
  HostRccPll1Cfgr,
  HostRccPll1Divr,
  HostRccCifr,
  HostRccCicr,
  HostRccCcipr1,
  HostRccCcipr2,
  HostRccBdcr,
  // Enable and reset registers, one pair per group.
  HostRccAhb1Enr,
  HostRccAhb2Enr1,
  HostRccAhb3Enr,
  HostRccAhb2Enr2,
  HostRccApb1Enr1,
  HostRccApb1Enr2,
  HostRccApb2Enr,
  HostRccApb3Enr,
  HostRccAhb1Rstr,
  HostRccAhb2Rstr1,
  HostRccAhb3Rstr,
  HostRccAhb2Rstr2,
  HostRccApb1Rstr1,
  HostRccApb1Rstr2,
  HostRccApb2Rstr,
  HostRccApb3Rstr,
  HostRccRegCount,
};
constexpr uint32_t kRccCrMsisOn = 1u << 0;
constexpr uint32_t kRccCrMsisRdy = 1u << 2;
constexpr uint32_t kRccCrMsikOn = 1u << 4;
constexpr uint32_t kRccCrMsikRdy = 1u << 5;
constexpr uint32_t kRccCrHsiOn = 1u << 8;
constexpr uint32_t kRccCrHsiRdy = 1u << 10;
constexpr uint32_t kRccCrHseOn = 1u << 16;
constexpr uint32_t kRccCrHseRdy = 1u << 17;
constexpr uint32_t kRccCrCssOn = 1u << 19;
constexpr uint32_t kRccCrPll1On = 1u << 24;
constexpr uint32_t kRccCrPll1Rdy = 1u << 25;
constexpr uint32_t kRccIcscr1MsiRgSel = 1u << 23;
constexpr uint32_t kRccIcscr1MsikRangeShift = 24;  // 4 bits
constexpr uint32_t kRccIcscr1MsisRangeShift = 28;  // 4 bits
constexpr uint32_t kRccIcscr2MsiTrim0Shift = 15;   // 5 bits
constexpr uint32_t kRccCfgr1SwShift = 0;           // 2 bits: MSIS 0, HSI16 1, HSE 2, PLL1 R 3
constexpr uint32_t kRccCfgr1SwsShift = 2;          // 2 bits, the source in use
constexpr uint32_t kRccCfgr2HpreShift = 0;         // 4 bits: below 8 /1, 8 /2, 9 /4 .. 15 /512
constexpr uint32_t kRccCfgr2Ppre1Shift = 4;        // 3 bits: below 4 /1, 4 /2 .. 7 /16
constexpr uint32_t kRccCfgr2Ppre2Shift = 8;
constexpr uint32_t kRccCfgr3Ppre3Shift = 4;
constexpr uint32_t kRccPll1CfgrSrcShift = 0;  // 2 bits: none 0, MSIS 1, HSI16 2, HSE 3
constexpr uint32_t kRccPll1CfgrRgeShift = 2;  // 2 bits: input range, 3 for 8 to 16 MHz
constexpr uint32_t kRccPll1CfgrMShift = 8;    // 4 bits, M - 1
constexpr uint32_t kRccPll1CfgrMBoostShift = 12;
constexpr uint32_t kRccPll1CfgrPEn = 1u << 16;
constexpr uint32_t kRccPll1CfgrQEn = 1u << 17;
constexpr uint32_t kRccPll1CfgrREn = 1u << 18;
constexpr uint32_t kRccPll1DivrNShift = 0;  // 9 bits, N - 1
constexpr uint32_t kRccPll1DivrPShift = 9;  // 7 bits, P - 1
constexpr uint32_t kRccPll1DivrQShift = 16;
constexpr uint32_t kRccPll1DivrRShift = 24;  // 7 bits, R - 1
constexpr uint32_t kRccCifrHseCssF = 1u << 10;
constexpr uint32_t kRccCicrHseCssC = 1u << 10;
// Kernel clock selections of the U(S)ARTs: PCLK 0, SYSCLK 1, HSI16 2, LSE 3.
constexpr uint32_t kRccCcipr1Usart1SelShift = 0;
constexpr uint32_t kRccCcipr1Usart2SelShift = 2;
constexpr uint32_t kRccCcipr1Usart3SelShift = 4;
constexpr uint32_t kRccCcipr1Uart4SelShift = 6;
constexpr uint32_t kRccCcipr1Uart5SelShift = 8;
constexpr uint32_t kRccCcipr1Spi2SelShift = 16;    // 2 bits: PCLK1 0, SYSCLK 1, HSI16 2, MSIK 3
constexpr uint32_t kRccCcipr2Sai1SelShift = 5;     // 3 bits, PLL1 P 2
constexpr uint32_t kRccCcipr2SdmmcSel = 1u << 14;  // PLL1 P instead of the 48 MHz clock
constexpr uint32_t kRccCcipr2Usart6SelShift = 20;
constexpr uint32_t kRccCcipr2OtgHsSelShift = 30;  // 2 bits: the USB PHY's kernel clock, HSE 0
constexpr uint32_t kRccUsartSelSysclk = 1;
constexpr uint32_t kRccBdcrLseOn = 1u << 0;
constexpr uint32_t kRccBdcrLseRdy = 1u << 1;
constexpr uint32_t kRccBdcrLseDrvShift = 3;  // 2 bits
constexpr uint32_t kRccBdcrLseCssOn = 1u << 5;
constexpr uint32_t kRccBdcrLseCssD = 1u << 6;
constexpr uint32_t kRccBdcrLseSysEn = 1u << 7;

// ---- Power, flash interface, instruction cache, system configuration -------

extern HostPeripheral host_chip_pwr;
enum HostPwrReg : uint32_t {
  HostPwrVosr,
  HostPwrSvmcr,
  HostPwrUcpdr,
  HostPwrDbpr,
  HostPwrPucrA,                      // PUCRA .. PUCRJ follow
  HostPwrPdcrA = HostPwrPucrA + 10,  // PDCRA .. PDCRJ follow
  HostPwrRegCount = HostPwrPdcrA + 10,
};
constexpr uint32_t kPwrVosrVosShift = 16;  // 2 bits: range 4 0 .. range 1 3
constexpr uint32_t kPwrVosrVosRdy = 1u << 15;
constexpr uint32_t kPwrSvmcrIo2Sv = 1u << 29;
constexpr uint32_t kPwrSvmcrUsv = 1u << 28;  // VDDUSB valid
constexpr uint32_t kPwrVosrUsbPwrEn = 1u << 21;
constexpr uint32_t kPwrVosrUsbBoostEn = 1u << 20;
constexpr uint32_t kPwrUcpdrDbDis = 1u << 0;
constexpr uint32_t kPwrDbprDbp = 1u << 0;

extern HostPeripheral host_chip_flash;
enum HostFlashReg : uint32_t { HostFlashAcr, HostFlashRegCount };
constexpr uint32_t kFlashAcrLatencyMask = 0xFu;
constexpr uint32_t kFlashAcrPrftEn = 1u << 8;

extern HostPeripheral host_chip_icache;
enum HostIcacheReg : uint32_t { HostIcacheCr, HostIcacheSr, HostIcacheRegCount };
constexpr uint32_t kIcacheCrEn = 1u << 0;
constexpr uint32_t kIcacheCrCacheInv = 1u << 1;
constexpr uint32_t kIcacheCrWaySel = 1u << 2;
constexpr uint32_t kIcacheSrBusyF = 1u << 0;

extern HostPeripheral host_chip_syscfg;
enum HostSyscfgReg : uint32_t { HostSyscfgFpuImr, HostSyscfgOtgHsPhyCr, HostSyscfgRegCount };
constexpr uint32_t kSyscfgFpuImrMask = 0x3Fu;
constexpr uint32_t kSyscfgOtgHsPhyCrEn = 1u << 0;
constexpr uint32_t kSyscfgOtgHsPhyCrClkSelShift = 2;  // 4 bits: the PHY's reference clock, 16 MHz 3

// The USB high-speed controller's general core configuration, which holds
// the VBUS sensing choices; its transfers are modelled in host_soc_usb.h.
extern HostPeripheral host_chip_otg_hs;
enum HostOtgReg : uint32_t { HostOtgGccfg, HostOtgRegCount };
constexpr uint32_t kOtgGccfgVbden = 1u << 21;        // VBUS sensing
constexpr uint32_t kOtgGccfgVbvalExtOen = 1u << 26;  // VBUS valid from the override below
constexpr uint32_t kOtgGccfgVbvalOval = 1u << 27;
