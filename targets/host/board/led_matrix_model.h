// The front matrix of the board: a chain of nine LED column drivers fed by
// OCTOSPI1 in dual-line mode (soc/host_soc_octospi.h), and the 74HC595 row
// shift registers that SPI2 of the row scan feeds (soc/host_soc_tim.h, with
// the line timer, the grey-scale clock and the self-linked DMA list).
//
// How it works. OCTOSPI1 lets bytes out at four DCLK cycles a byte; each
// bit pair is LE (upper) and SDI (lower). Every cycle shifts SDI
// into the chain (the first chip nearest the chip), and the number of cycles
// during which LE stayed high is the command when LE falls: data latch,
// Vsync, the four configuration writes (each chip takes its own 16 bits),
// enable and disable. A data latch stores each chip's word as the grey value
// of the next (scan line, channel) slot, 16 channels a line; Vsync sends the
// slot counter back to the start. The row scan counts its passes over the
// 24 row-select bytes only when something looks, and tells the row shift
// registers of the bytes they took then. A frame transfer costs OCTOSPI1
// three clock events (it takes the DMA's refills ahead). The bytes that
// left are decoded once a transfer, when its lines fall idle (or before,
// when something looks), and the views are told then; a transfer that
// repeats the last one's bytes from the state that one left (a frame sent
// again) is only counted. A group of 144 data cycles with LE only in its
// last is decoded as one. The row-select byte of each line goes through
// the board's three 3-to-8 decoders (bit 5 blanks them) to the scan line
// it lights. The image puts each line's slots on the columns of the line
// the row byte lit, so a wrong index table, gamma table or row byte shows
// in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "soc/host_chip_registers.h"
#include "soc/host_soc_octospi.h"
#include "soc/host_soc_tim.h"

inline constexpr int kLedMatrixWidth = 72;
inline constexpr int kLedMatrixHeight = 16;
inline constexpr int kLedChips = 9;
inline constexpr int kLedScanLines = 24;
inline constexpr int kLedChannels = 16;

struct LedMatrixModel;
struct HostBoardChip;

LedMatrixModel* led_matrix_model_alloc();
void led_matrix_model_free(LedMatrixModel* model);
// Puts the column drivers on the bus of its board row (host_board_chip.h;
// the board's: OCTOSPI1) and the row shift registers on the row's second
// (the row scan), both blocks in their reset state; null takes it off.
void led_matrix_model_attach(LedMatrixModel* model, const HostBoardChip* chip);

// The image the matrix shows, 72 x 16 pixels of three bytes in the frame's
// byte order, each grey value turned back into the colour value whose
// gamma-table entry at full scale `full_scale` it is: 65535 gives the light
// as it is emitted, the scale of the brightness in use gives the frame the
// driver was handed. Dark while the outputs are off or the rows blank.
std::vector<uint8_t> led_matrix_model_image(LedMatrixModel* model, uint32_t full_scale = 65535);
// The brightness 1..100 whose gamma table (the driver's, scaled by it) holds
// every grey value the lit lines show, the brightest grey at its top: exact
// when some colour value is full (white text, a saturated colour). Without
// one, the largest brightness whose table holds them all. -1 while nothing
// is lit (outputs off, rows blank, a black frame).
int led_matrix_model_brightness(LedMatrixModel* model);
// The grey value of chip `chip` (0 nearest the processor) at a slot.
uint16_t led_matrix_model_grey(LedMatrixModel* model, int chip, int line, int channel);
// Each chip's configuration register 1..4.
uint16_t led_matrix_model_config(LedMatrixModel* model, int chip, int reg);
bool led_matrix_model_enabled(LedMatrixModel* model);  // EnOp received, no DisOp since
uint32_t led_matrix_model_vsyncs(LedMatrixModel* model);
uint32_t led_matrix_model_latches(LedMatrixModel* model);
// Commands that no chip knows, and latches that left a word half shifted.
uint32_t led_matrix_model_errors(LedMatrixModel* model);
// Row-select bytes of the last scan pass, and the scan line each one lit
// (-1: blank).
std::array<uint8_t, kLedScanLines> led_matrix_model_rows(LedMatrixModel* model);
int led_matrix_model_lit_line(uint8_t row_byte);
uint32_t led_matrix_model_passes(LedMatrixModel* model);
// The pass in which a row first lit (0: none yet), and the transfers that
// had ended by then.
uint32_t led_matrix_model_first_lit_pass(LedMatrixModel* model);
// Frame transfers (DMA blocks into OCTOSPI1) seen so far; of the latest
// kLedTransfersKept of them, oldest first, the pass at which each started
// and the moment it did (its first byte into OCTOSPI1).
inline constexpr size_t kLedTransfersKept = 256;
uint32_t led_matrix_model_transfers(LedMatrixModel* model);
std::vector<uint32_t> led_matrix_model_transfer_passes(LedMatrixModel* model);
std::vector<uint64_t> led_matrix_model_transfer_starts_ns(LedMatrixModel* model);
// The row latch pin as the line timer drives it: the line's period and the
// time the pin is high in each (0: it does not pulse), in picoseconds.
struct LedScanPulse {
  uint64_t period_ps;
  uint64_t high_ps;
};
LedScanPulse led_matrix_model_latch(LedMatrixModel* model);
// The grey-scale clock pin after each line start: how many pulses (0: no
// burst), their period and high time in picoseconds.
struct LedScanBurst {
  uint32_t pulses;
  uint64_t period_ps;
  uint64_t high_ps;
};
LedScanBurst led_matrix_model_gclk(LedMatrixModel* model);
// The row shift registers' input: the first byte they took (-1: none yet),
// how many of value `byte` they took, and how many in all.
int led_matrix_model_first_shifted(LedMatrixModel* model);
uint64_t led_matrix_model_shifted(LedMatrixModel* model, uint8_t byte);
uint64_t led_matrix_model_shifted_total(LedMatrixModel* model);
// Bytes straight into the chain as OCTOSPI1 would send them, without the
// FIFO's pacing (for benchmarks and tests).
void led_matrix_model_decode_stream(LedMatrixModel* model, const uint8_t* bytes, size_t size);
// A counter that moves whenever the image may have changed.
uint32_t led_matrix_model_changes(LedMatrixModel* model);
// Runs of the chain's decoder over bytes that left the wire: none for a
// look at a matrix that got nothing new.
uint32_t led_matrix_model_decodes(LedMatrixModel* model);
// For tests: a stalled OCTOSPI1 takes no byte, whatever it is told.
void led_matrix_model_set_stalled(LedMatrixModel* model, bool stalled);
// The clock events the model has run (drains, passes, compares): a few a
// frame transfer, none while the scan runs on with nothing to report.
uint32_t led_matrix_model_wakes(LedMatrixModel* model);
