// The memory protection unit: a region over the first MiB that catches NULL
// pointer writes, and a 32-byte read-only guard at the bottom of the running
// task's stack.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalMpuRegionNULL = 0,
  KovaHalMpuRegionStack = 1,
} KovaHalMpuRegion;

// MPU on with the default map for privileged code, region 0 over
// 0x00000000..0x000FFFFF.
void kova_hal_mpu_init(void);
void kova_hal_mpu_enable(void);
void kova_hal_mpu_disable(void);
// `address` and `size` multiples of 32. No access: privileged read-only and
// never executable (the closest the ARMv8-M MPU offers); read-only:
// read-only for all, executable.
void kova_hal_mpu_protect_no_access(KovaHalMpuRegion region, uint32_t address, uint32_t size);
void kova_hal_mpu_protect_read_only(KovaHalMpuRegion region, uint32_t address, uint32_t size);
// At every task switch: the 32 bytes at the incoming task's lowest stack
// address, rounded up to 64, become read-only.
void kova_hal_mpu_set_stack_protection(uint32_t* stack);
