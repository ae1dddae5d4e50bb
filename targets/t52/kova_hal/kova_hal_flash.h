// The flash writes of the firmware: the 512-byte one-time-programmable area
// (four 128-byte blocks OTP1..OTP4), programmed in 16-byte quad-words each
// written once, and the option bit that gives PA15 (USB-C CC1) an internal
// pull-up, which the start-up clears once (the chip then resets to load it).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kKovaHalFlashOtpBase = 0x0BFA0000;
constexpr uint32_t kKovaHalFlashOtpEnd = 0x0BFA01FF;  // the last byte
constexpr uint32_t kKovaHalFlashOtpBlockSize = 128;

// Clears PA15's pull-up option when it is set (and so resets the chip once).
void kova_hal_flash_init(void);
// Programs `length` bytes at `base` (a multiple of 16 inside the area), a
// short last quad-word padded with 0xFF. False, with nothing written, when
// the range is not blank. Threads; interrupts are masked meanwhile.
bool kova_hal_flash_program_otp(uint32_t base, const uint8_t* data, uint16_t length);
// Reads OTP bytes (the area reads 0xFF where unwritten).
void kova_hal_flash_read_otp(uint32_t base, uint8_t* data, size_t length);
void kova_hal_flash_unlock(void);
void kova_hal_flash_lock(void);
void kova_hal_flash_ob_unlock(void);
