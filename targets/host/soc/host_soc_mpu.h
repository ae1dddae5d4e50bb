// The core's memory protection unit (ARMv8-M MPU) and its sleep instruction.
//
// How it works. The MPU holds regions as the firmware programs them (number,
// base, limit, access permission, execute-never, enable) and answers, for
// tests, whether an access would fault. The host's memory is not guarded by
// it: firmware code runs on host addresses. WFI counts the times the core
// was put to sleep until the next interrupt; the kernel's idle task does the
// waiting itself.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"

extern HostPeripheral host_chip_mpu;
enum HostMpuReg : uint32_t { HostMpuCtrl, HostMpuRnr, HostMpuRbar, HostMpuRlar, HostMpuMair0, HostMpuRegCount };
constexpr uint32_t kMpuCtrlEnable = 1u << 0;
constexpr uint32_t kMpuCtrlHfNmiEna = 1u << 1;
constexpr uint32_t kMpuCtrlPrivDefEna = 1u << 2;
constexpr uint32_t kMpuRbarXn = 1u << 0;
constexpr uint32_t kMpuRbarApShift = 1;  // 2 bits: RW privileged 0, RW any 1, RO privileged 2, RO any 3
constexpr uint32_t kMpuRbarShShift = 3;
constexpr uint32_t kMpuRbarBaseMask = 0xFFFFFFE0u;
constexpr uint32_t kMpuRlarEn = 1u << 0;
constexpr uint32_t kMpuRlarAttrIndxShift = 1;
constexpr uint32_t kMpuRlarLimitMask = 0xFFFFFFE0u;
constexpr uint8_t kHostMpuRegions = 8;

// For tests: whether a privileged access to `address` would pass the MPU.
enum HostMpuAccess : uint8_t { HostMpuRead, HostMpuWrite, HostMpuExecute };
bool host_chip_mpu_allows(uint32_t address, HostMpuAccess access);

// The core's WFI instruction.
void host_chip_wait_for_interrupt();
uint32_t host_chip_wfi_count();
