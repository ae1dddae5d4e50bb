// The front matrix's row scan as one register block: TIM5 as the line
// timer, TIM8 as the grey-scale clock, SPI2 into the row shift registers,
// and the GPDMA1 channel whose self-linked list feeds it.
//
// How it works. The line timer's period and compare 1 are kept in clock
// time without an event per line: the list's passes over the row-select
// table (a byte a line, kHostScanLines a pass) are counted whenever
// something looks (a register, the image), and the block wakes only at the
// end of a pass whose interrupt is enabled and at the compare when its
// interrupt is enabled. The pins that run on their own (the row latch, the
// grey-scale clock) are worked out from their timers' settings when asked,
// and the list shifts bytes only as SPI2, the channel's trigger and request
// and its self-linked entry are set up for it. What sits on SPI2's lines is
// told of the bytes it shifts out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soc/host_chip_bus.h"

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
// The lines of a scan cycle: the passes are timed for a row-select table
// of this many bytes.
constexpr int kHostScanLines = 24;

// The row shift registers on SPI2's lines, and the board around them. Each
// call comes with the chip locked.
struct HostScanWireOps {
  // Before the block counts its passes up to now: what else on the board
  // runs from the clock catches up first (a frame transfer is marked with
  // the pass it came in).
  void (*catch_up)(void* context);
  // SPI2 shifted out a byte the processor wrote.
  void (*shifted)(void* context, uint8_t byte);
  // The list shifted out its table's `size` bytes (null: it names no table
  // to read) `count` times over; `passes` counts them all so far.
  void (*passes)(void* context, const uint8_t* table, size_t size, uint64_t count, uint32_t passes);
  // A write left TIM5 stopped: no line is scanned.
  void (*stopped)(void* context);
  // A register access or a clock event has been dealt with.
  void (*settled)(void* context);
};

// Puts `ops` on the lines of `bus` (host_chip_front_scan, the only one;
// null ops: nothing) and the block in its reset state.
void host_chip_scan_attach(HostPeripheral* bus, const HostScanWireOps* ops, void* context);
// The block catches up to the clock: the passes that have come by now.
void host_chip_scan_settle();
// Whether TIM5 counts (something is on the lines and CEN is set).
bool host_chip_scan_running();
// The list's passes counted so far, and those that had ended by `at_ns`.
uint32_t host_chip_scan_passes();
uint32_t host_chip_scan_passes_at(uint64_t at_ns);
// The row latch pin as TIM5 drives it: the line's period and the time the
// pin is high in each (0: it does not pulse), in picoseconds.
struct HostScanPulse {
  uint64_t period_ps;
  uint64_t high_ps;
};
HostScanPulse host_chip_scan_latch();
// TIM8's pin after each line start: how many pulses (0: no burst), their
// period and high time in picoseconds.
struct HostScanBurst {
  uint32_t pulses;
  uint64_t period_ps;
  uint64_t high_ps;
};
HostScanBurst host_chip_scan_gclk();
// The clock events the block has run (passes, compares) since it was attached.
uint32_t host_chip_scan_wakes();
