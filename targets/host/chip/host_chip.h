// The simulated chip as the hardware modules see it: the one seam through
// which firmware state reaches the host. Only targets/t52/kova_hal includes
// this header.
#pragma once

#include <cstddef>
#include <cstdint>

// The process ends with these statuses.
constexpr int kHostExitNormal = 0;
constexpr int kHostExitCrash = 86;  // the crash routine halted the processor
constexpr int kHostExitResetBase = 64;  // 64 + reset cause

enum HostResetCause : uint8_t {
  HostResetSoftware = 1,
  HostResetJump = 2,
};

struct HostChipConfig {
  size_t heap_size;  // the heap region's size in bytes; 0: the device's
  int log_level;     // the log level the board starts with; -1: the firmware's
};

void host_chip_configure(const HostChipConfig* config);
void host_chip_heap_region(void** start, size_t* size);
int host_chip_log_level();

// The far end of the log port (USART6): standard error unless redirected.
void host_chip_log_port_write(const void* data, size_t size);
using HostChipLogSink = void (*)(const void* data, size_t size, void* context);
void host_chip_set_log_sink(HostChipLogSink sink, void* context);

[[noreturn]] void host_chip_reset(HostResetCause cause);
[[noreturn]] void host_chip_halt();

// The cycle counter of the 160 MHz core. Reading it spends a little
// processor time, so a spin on it moves virtual time on.
uint32_t host_chip_cycle_counter();
constexpr uint32_t kHostCoreHz = 160'000'000;

// The boot mode word of the backup SRAM (kept in memory until the
// non-volatile block is modelled on a file).
uint32_t host_chip_backup_boot_mode();
void host_chip_set_backup_boot_mode(uint32_t mode);
