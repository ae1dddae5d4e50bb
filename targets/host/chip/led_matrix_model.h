// The front matrix of the board: a chain of nine LED column drivers fed by
// OCTOSPI1 in dual-line mode, and the row scan (line timer, grey-scale clock
// and the 74HC595 row shift registers fed by a self-linked DMA list).
//
// How it works. OCTOSPI1 takes bytes into a 32-byte FIFO (from the CPU or
// from GPDMA1 on its request line) and lets them out at four DCLK cycles a
// byte; each bit pair is LE (upper) and SDI (lower). Every cycle shifts SDI
// into the chain (the first chip nearest the chip), and the number of cycles
// during which LE stayed high is the command when LE falls: data latch,
// Vsync, the four configuration writes (each chip takes its own 16 bits),
// enable and disable. A data latch stores each chip's word as the grey value
// of the next (scan line, channel) slot, 16 channels a line; Vsync sends the
// slot counter back to the start. The line timer's period and compare 1 are
// kept in clock time without an event per line: the DMA list's passes over
// the 24 row-select bytes are counted whenever something looks (a register,
// the image), and the model wakes only at the end of a pass whose interrupt
// is enabled and at the compare when its interrupt is enabled. The pins
// that run on their own (the row latch, the grey-scale clock) are worked
// out from their timers' settings when asked, and the list shifts bytes
// only as SPI2, the channel's trigger and request and its self-linked entry
// are set up for it. While the
// DMA feeds OCTOSPI1, the FIFO's refills up to the one that holds the
// block's last beat are taken at once and enter the FIFO at their own
// drains (the channel's count shows each from its moment), so a frame
// transfer costs three clock events. The bytes that left are decoded once
// a transfer, when its lines fall idle (or before, when something looks),
// and the views are told then; a transfer that repeats the last one's
// bytes from the state that one left (a frame sent again) is only counted.
// A group of 144 data cycles with LE only in its last is decoded as one. The row-select byte of each
// line goes through the board's three 3-to-8 decoders (bit 5 blanks them)
// to the scan line it lights. The image puts each line's slots on the
// columns of the line the row byte lit, so a wrong index table, gamma table
// or row byte shows in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/host_chip_registers.h"

extern HostPeripheral host_chip_octospi1;
enum HostOspiReg : uint32_t {
  HostOspiCr,
  HostOspiDcr1,
  HostOspiDcr2,
  HostOspiDlr,
  HostOspiCcr,
  HostOspiSr,
  HostOspiDr,
  HostOspiRegCount
};
constexpr uint32_t kOspiCrEn = 1u << 0;
constexpr uint32_t kOspiCrDmaEn = 1u << 2;
constexpr uint32_t kOspiDcr2PrescalerMask = 0xFFu;
constexpr uint32_t kOspiSrBusy = 1u << 5;
constexpr uint8_t kHostDmaRequestOctospi1 = 40;

// The row scan: TIM5 as the line timer, TIM8 as the grey-scale clock, SPI2
// into the row shift registers, and the self-linked DMA list that feeds it.
extern HostPeripheral host_chip_front_scan;
enum HostScanReg : uint32_t {
  // TIM5.
  HostScanCr1,  // CEN, ARPE
  HostScanCr2,  // MMS: the trigger output
  HostScanPsc,
  HostScanArr,
  HostScanCcmr1,  // OC1M, OC2M, OC2PE
  HostScanCcer,   // CC1E, CC1P, CC2E, CC2P
  HostScanBdtr,   // MOE
  HostScanCcr1,
  HostScanCcr2,
  HostScanDier,  // CC1IE
  HostScanSr,    // CC1IF, write 0 to clear
  // TIM8.
  HostScanGclkCr1,   // CEN, OPM
  HostScanGclkSmcr,  // SMS, TS
  HostScanGclkPsc,
  HostScanGclkArr,
  HostScanGclkRcr,    // periods a start - 1
  HostScanGclkCcmr2,  // OC4M, OC4PE
  HostScanGclkCcer,   // CC4NE
  HostScanGclkBdtr,   // MOE
  HostScanGclkCcr4,
  // SPI2.
  HostScanSpiCr1,   // SPE
  HostScanSpiCfg1,  // DSIZE, TXDMAEN, MBR
  HostScanSpiCfg2,  // COMM, MASTER, SSM
  HostScanSpiTxdr,
  // The GPDMA1 channel that runs the list, as its registers hold it.
  HostScanListSrc,  // the row-select table (an address)
  HostScanListLen,
  HostScanListCtr1,     // SINC, byte beats
  HostScanListCtr2,     // REQSEL, TRIGSEL, TRIGPOL
  HostScanListDest,     // SPI2's TXDR (an address)
  HostScanListLlr,      // USA and the entry's offset
  HostScanListNode,     // the list's entry (an address): one word, the next source
  HostScanListCr,       // EN, TCIE
  HostScanListSr,       // TCF
  HostScanListFcr,      // write TCF to clear it
  HostScanListChannel,  // its number (its interrupt)
  HostScanRegCount,
};
constexpr uint32_t kScanCr1Cen = 1u << 0;
constexpr uint32_t kScanCr1Opm = 1u << 3;
constexpr uint32_t kScanCr1Arpe = 1u << 7;
constexpr uint32_t kScanCr2MmsUpdate = 2u << 4;
constexpr uint32_t kScanCr2MmsMask = 7u << 4;
constexpr uint32_t kScanOcModeMask = 7u;
constexpr uint32_t kScanOcToggle = 3u;
constexpr uint32_t kScanOcPwm1 = 6u;
constexpr uint32_t kScanCcmrOc1mShift = 4;   // CCMR1 and CCMR2 alike: channel 1 or 3
constexpr uint32_t kScanCcmrOc2mShift = 12;  // channel 2 or 4
constexpr uint32_t kScanCcmrOc2Pe = 1u << 11;
constexpr uint32_t kScanCcerCc1E = 1u << 0;
constexpr uint32_t kScanCcerCc1P = 1u << 1;
constexpr uint32_t kScanCcerCc2E = 1u << 4;
constexpr uint32_t kScanCcerCc2P = 1u << 5;
constexpr uint32_t kScanCcerCc4Ne = 1u << 14;
constexpr uint32_t kScanCcerCc4Np = 1u << 15;
constexpr uint32_t kScanBdtrMoe = 1u << 15;
constexpr uint32_t kScanSmcrSmsMask = 7u;
constexpr uint32_t kScanSmcrSmsTrigger = 6u;
constexpr uint32_t kScanSmcrTsMask = 7u << 4;
constexpr uint32_t kScanSmcrTsTim5 = 4u << 4;  // ITR4: TIM5's trigger output
constexpr uint32_t kScanDierCc1Ie = 1u << 1;
constexpr uint32_t kScanSrCc1If = 1u << 1;
constexpr uint32_t kScanSpiCr1Spe = 1u << 0;
constexpr uint32_t kScanSpiCfg1DsizeMask = 0x1Fu;  // bits - 1
constexpr uint32_t kScanSpiCfg1TxDmaEn = 1u << 15;
constexpr uint32_t kScanSpiCfg1MbrShift = 28;  // 3 bits: divider 2 << MBR
constexpr uint32_t kScanSpiCfg2CommShift = 17;
constexpr uint32_t kScanSpiCfg2CommMask = 3u << 17;
constexpr uint32_t kScanSpiCfg2CommTransmit = 1u << 17;
constexpr uint32_t kScanSpiCfg2Master = 1u << 22;
constexpr uint32_t kScanSpiCfg2Ssm = 1u << 26;
constexpr uint32_t kScanListTrigSelShift = 16;  // CTR2: 7 bits
constexpr uint32_t kScanListTrigSelMask = 0x7Fu << 16;
constexpr uint32_t kScanListTrigPolRising = 1u << 24;
constexpr uint32_t kScanListTrigPolMask = 3u << 24;
constexpr uint32_t kScanListTrigLine = 46;  // TIM5's update: the line event
constexpr uint8_t kHostDmaRequestSpi2Tx = 9;
constexpr uint32_t kScanListCrEn = 1u << 0;
constexpr uint32_t kScanListCrTcIe = 1u << 8;
constexpr uint32_t kScanListSrTcF = 1u << 8;
constexpr int16_t kHostIrqTim5 = 48;

inline constexpr int kLedMatrixWidth = 72;
inline constexpr int kLedMatrixHeight = 16;
inline constexpr int kLedChips = 9;
inline constexpr int kLedScanLines = 24;
inline constexpr int kLedChannels = 16;

struct LedMatrixModel;

LedMatrixModel* led_matrix_model_alloc();
void led_matrix_model_free(LedMatrixModel* model);
void led_matrix_model_attach(LedMatrixModel* model, bool attached);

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
