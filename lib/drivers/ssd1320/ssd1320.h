// The Solomon SSD1320 grey-scale controller of the back display (160 by 80
// pixels, 4 bits a pixel) on SPI1, with its data/command pin (PC4, low =
// command) and the panel supply (PA0, high = on).
//
// Commands and their parameters go with D/C low, display RAM bytes with D/C
// high. Each command and each frame holds the SPI bus for its whole length,
// so a frame is never interleaved with a command. Called from the back
// display service's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_hal/kova_hal_spi.h"

inline constexpr size_t kSsd1320Width = 160;
inline constexpr size_t kSsd1320Height = 80;
inline constexpr size_t kSsd1320FrameSize = kSsd1320Width * kSsd1320Height / 2;  // 6400

// An init table: entries of a length byte n (0..15) and the command byte with
// its n parameters; a length byte 0xFE is followed by a delay in
// milliseconds; 0xFF ends the table.
inline constexpr uint8_t kSsd1320TableDelay = 0xFE;
inline constexpr uint8_t kSsd1320TableEnd = 0xFF;
extern const uint8_t display_init_table_ssd1320[66];

// D/C low, then `len` bytes on the bus in one hold.
void ssd1320_send_command(KovaHalSpiBusHandle* handle, const uint8_t* command, size_t len);
// Walks an init table; a length byte above 15, or a table that runs past
// `table_len` without its end byte, crashes.
void ssd1320_send_init_sequence(const uint8_t* table, size_t table_len);
void ssd1320_clear(void);
// `buf`: kSsd1320FrameSize bytes, two pixels a byte.
void ssd1320_draw(const uint8_t* buf);
void ssd1320_sleep_mode(bool sleep);
void ssd1320_set_contrast(uint8_t contrast);
// Pins, the init table, a cleared RAM, panel supply on, display on.
void ssd1320_init(void);
