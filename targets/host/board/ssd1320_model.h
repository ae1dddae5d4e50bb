// The SSD1320 grey-scale controller of the back display on an SPI bus, with
// its chip select and data/command pins, the panel supply and the frame
// signal FR that it raises once a frame, all as its board row has them (the
// board's: SPI1, PA6, PC4, supply PA0, FR PC5).
//
// How it works. Bytes with D/C low are commands: the parser knows each
// command's parameter count and takes the parameters that follow (also with
// D/C low); bytes with D/C high go to the display RAM, 160 by 160 pixels of 4
// bits, two pixels a byte (the even one in the low nibble), at the address pointer
// that walks the column/row window in the addressing mode set. The panel
// shows 80 rows on the middle COM lines 40..119 and is mounted mirrored, so
// with the board's init table (display offset 120, segment remap) RAM row y,
// column byte c is panel row y, pixels 2c and 2c + 1. What the panel shows
// follows the RAM through start line, offset, remaps, the inverse and
// all-on modes, and is dark while the display is off (sleep) or the panel
// has no supply. While it shows, FR rises at the start of each frame, at the
// frame rate the clock divider, oscillator, pre-charge phases and multiplex
// ratio give, in clock time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Ssd1320Model;
struct HostBoardChip;

inline constexpr int kSsd1320PanelWidth = 160;
inline constexpr int kSsd1320PanelHeight = 80;

Ssd1320Model* ssd1320_model_alloc();
void ssd1320_model_free(Ssd1320Model* model);
// Puts it on the bus and pins of its board row (host_board_chip.h) in its
// reset state; null takes it off.
void ssd1320_model_attach(Ssd1320Model* model, const HostBoardChip* chip);

// The grey level 0..15 the panel shows at (x, y): 0 while dark.
uint8_t ssd1320_model_pixel(Ssd1320Model* model, int x, int y);
// The whole panel, row by row, one level a pixel.
std::vector<uint8_t> ssd1320_model_image(Ssd1320Model* model);
bool ssd1320_model_showing(Ssd1320Model* model);  // display on and supplied
bool ssd1320_model_display_on(Ssd1320Model* model);
uint8_t ssd1320_model_contrast(Ssd1320Model* model);
uint8_t ssd1320_model_ram(Ssd1320Model* model, int column, int row);  // one RAM byte
// The command bytes (with their parameters) since the last clear: the
// latest 64 KiB of them at least.
std::vector<uint8_t> ssd1320_model_commands(Ssd1320Model* model);
void ssd1320_model_clear_commands(Ssd1320Model* model);
// Unknown commands, and data that arrived in the middle of a command.
uint32_t ssd1320_model_errors(Ssd1320Model* model);
// The frame period in nanoseconds from the current settings.
uint64_t ssd1320_model_frame_ns(Ssd1320Model* model);
uint32_t ssd1320_model_frames(Ssd1320Model* model);  // FR pulses so far
// RAM writes that began in the second half of a frame, where the panel's
// read-out runs into them (a torn frame).
uint32_t ssd1320_model_torn_writes(Ssd1320Model* model);
