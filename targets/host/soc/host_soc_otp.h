// The flash's programming interface, with what the firmware programs: the
// 512-byte one-time-programmable area ("otp.bin" in the data folder) and the
// option bytes ("option_bytes.bin"), and the chip's unique id ("uid.bin").
//
// How it works. The flash reads through host_chip_flash_read32 at its bus
// addresses (OTP 0x0BFA0000..0x0BFA01FF, unique id 0x0BFA0700..0x0BFA070B).
// Programming follows the chip's sequence: the key sequence unlocks the
// control register (a wrong key locks it until the next reset), PG allows
// writes, and a quad-word programs once its four words have been written
// (WDW while it waits for them, BSY while it programs, EOP at the end). An
// OTP quad-word that is not blank, a write that is not to consecutive words
// of one aligned quad-word, or a write outside the OTP area sets an error
// flag instead. Option bytes change in two steps: OPTSTRT programs the option
// register into the option bytes (kept in the data folder), and OBL_LAUNCH
// loads them, which resets the chip (the run ends with
// HostResetOptionLoad). A fresh chip has PA15's pull-up option on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soc/host_chip_bus.h"

extern HostPeripheral host_chip_flash_ctrl;
enum HostFlashCtrlReg : uint32_t {
  HostFlashNsKeyr,
  HostFlashOptKeyr,
  HostFlashNsSr,
  HostFlashNsCr,
  HostFlashOptr,
  HostFlashCtrlRegCount,
};
constexpr uint32_t kFlashKey1 = 0x45670123;
constexpr uint32_t kFlashKey2 = 0xCDEF89AB;
constexpr uint32_t kFlashOptKey1 = 0x08192A3B;
constexpr uint32_t kFlashOptKey2 = 0x4C5D6E7F;
constexpr uint32_t kFlashSrEop = 1u << 0;
constexpr uint32_t kFlashSrOpErr = 1u << 1;
constexpr uint32_t kFlashSrProgErr = 1u << 3;
constexpr uint32_t kFlashSrWrpErr = 1u << 4;
constexpr uint32_t kFlashSrPgaErr = 1u << 5;
constexpr uint32_t kFlashSrSizErr = 1u << 6;
constexpr uint32_t kFlashSrPgsErr = 1u << 7;
constexpr uint32_t kFlashSrOptWErr = 1u << 13;
constexpr uint32_t kFlashSrBsy = 1u << 16;
constexpr uint32_t kFlashSrWdw = 1u << 17;
constexpr uint32_t kFlashSrErrors = kFlashSrOpErr | kFlashSrProgErr | kFlashSrWrpErr | kFlashSrPgaErr | kFlashSrSizErr |
                                    kFlashSrPgsErr | kFlashSrOptWErr;
constexpr uint32_t kFlashCrPg = 1u << 0;
constexpr uint32_t kFlashCrBwr = 1u << 14;
constexpr uint32_t kFlashCrStrt = 1u << 16;
constexpr uint32_t kFlashCrOptStrt = 1u << 17;
constexpr uint32_t kFlashCrOblLaunch = 1u << 27;
constexpr uint32_t kFlashCrOptLock = 1u << 30;
constexpr uint32_t kFlashCrLock = 1u << 31;
constexpr uint32_t kFlashOptrPa15PupEn = 1u << 28;

constexpr uint32_t kHostOtpBase = 0x0BFA0000;
constexpr uint32_t kHostOtpSize = 512;
constexpr uint32_t kHostUidBase = 0x0BFA0700;

// A word of the flash at its bus address (0xFFFFFFFF outside the areas
// modelled).
uint32_t host_chip_flash_read32(uint32_t address);
// A store to the flash at its bus address (programming).
void host_chip_flash_write32(uint32_t address, uint32_t value);

// The factory's programmer on the debug port: `size` bytes at `offset` of
// the OTP area, before the firmware runs. False, with nothing written, when
// the range leaves the area or a byte of it is not blank.
bool host_chip_otp_factory_program(uint32_t offset, const uint8_t* data, size_t size);
// The OTP area's bytes at `offset`.
void host_chip_otp_read(uint32_t offset, uint8_t* data, size_t size);

// For tests: the unique id's three words.
void host_chip_set_uid(uint32_t word0, uint32_t word1, uint32_t word2);

namespace host_chip_detail {
// A word of the unique id (the RNG's seed in virtual time).
uint32_t uid_word(int index);
}  // namespace host_chip_detail
