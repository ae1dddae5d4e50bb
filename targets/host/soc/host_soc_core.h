// The Cortex-M33's system blocks (host_soc_core.cpp): the system control
// block, core debug, the cycle counter, SysTick and the MCU debug block.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"

// ---- The core's system blocks --------------------------------------------------

extern HostPeripheral host_chip_scb;
// These are indices into the model's registers, not byte offsets; HostScbRegCount stays last so
// that it equals their number, 7.
enum HostScbReg : uint32_t {
  HostScbVtor,
  HostScbAircr,
  HostScbShcsr,
  HostScbCfsr,
  HostScbHfsr,
  HostScbMmfar,
  HostScbBfar,
  HostScbRegCount,
};
// The core ignores a write to AIRCR without this key in its upper half, which reads back as a
// different value, so a read-modify-write must replace those bits.
constexpr uint32_t kScbAircrVectKey = 0x05FAu << 16;
constexpr uint32_t kScbAircrPriGroupShift = 8;  // 3 bits
constexpr uint32_t kScbAircrPriGroupMask = 7u << kScbAircrPriGroupShift;
constexpr uint32_t kScbAircrSysResetReq = 1u << 2;
// While a fault's enable is clear, that fault escalates to a HardFault.
constexpr uint32_t kScbShcsrMemFaultEna = 1u << 16;
constexpr uint32_t kScbShcsrBusFaultEna = 1u << 17;
constexpr uint32_t kScbShcsrUsgFaultEna = 1u << 18;
// Configurable fault status: memory management (bits 0..7), bus (8..15),
// usage (16..31).
constexpr uint32_t kCfsrIaccViol = 1u << 0;
constexpr uint32_t kCfsrDaccViol = 1u << 1;
constexpr uint32_t kCfsrMUnstkErr = 1u << 3;
constexpr uint32_t kCfsrMStkErr = 1u << 4;
constexpr uint32_t kCfsrMLspErr = 1u << 5;
// MMFAR holds the faulting address only while this bit is set.
constexpr uint32_t kCfsrMmarValid = 1u << 7;
constexpr uint32_t kCfsrIBusErr = 1u << 8;
constexpr uint32_t kCfsrPreciseErr = 1u << 9;
// The bus error arrives after its instruction has moved on, so the stacked PC need not point at
// the cause.
constexpr uint32_t kCfsrImpreciseErr = 1u << 10;
constexpr uint32_t kCfsrUnstkErr = 1u << 11;
constexpr uint32_t kCfsrStkErr = 1u << 12;
constexpr uint32_t kCfsrLspErr = 1u << 13;
// The same rule for BFAR.
constexpr uint32_t kCfsrBfarValid = 1u << 15;
// Usage fault bits count from 16: divide by zero, bit 9 of that half-word, is 16 + 9 = 25.
constexpr uint32_t kCfsrUndefInstr = 1u << 16;
constexpr uint32_t kCfsrInvState = 1u << 17;
constexpr uint32_t kCfsrInvPc = 1u << 18;
constexpr uint32_t kCfsrNoCp = 1u << 19;
constexpr uint32_t kCfsrStkOf = 1u << 20;
constexpr uint32_t kCfsrUnaligned = 1u << 24;
constexpr uint32_t kCfsrDivByZero = 1u << 25;
// Set when a configurable fault escalated; its cause is then in CFSR.
constexpr uint32_t kHfsrForced = 1u << 30;

// Debug control: DHCSR (a debugger is connected) and DEMCR (trace enable).
extern HostPeripheral host_chip_coredebug;
enum HostCoreDebugReg : uint32_t { HostCoreDebugDhcsr, HostCoreDebugDemcr, HostCoreDebugRegCount };
constexpr uint32_t kDhcsrCDebugEn = 1u << 0;
constexpr uint32_t kDemcrMonEn = 1u << 16;
// The cycle counter needs this set before its own enable has effect.
constexpr uint32_t kDemcrTrcEna = 1u << 24;

extern HostPeripheral host_chip_dwt;
enum HostDwtReg : uint32_t { HostDwtCtrl, HostDwtCyccnt, HostDwtRegCount };
constexpr uint32_t kDwtCtrlCycCntEna = 1u << 0;

extern HostPeripheral host_chip_systick;
// SysTick counts from LOAD down through 0, so a period is LOAD + 1 ticks: 999 gives 1000.
enum HostSysTickReg : uint32_t { HostSysTickCtrl, HostSysTickLoad, HostSysTickVal, HostSysTickRegCount };
constexpr uint32_t kSysTickCtrlEnable = 1u << 0;
constexpr uint32_t kSysTickCtrlTickInt = 1u << 1;
constexpr uint32_t kSysTickCtrlClkSource = 1u << 2;

extern HostPeripheral host_chip_dbgmcu;
enum HostDbgmcuReg : uint32_t { HostDbgmcuCr, HostDbgmcuRegCount };
constexpr uint32_t kDbgmcuCrDbgStop = 1u << 1;
constexpr uint32_t kDbgmcuCrDbgStandby = 1u << 2;
