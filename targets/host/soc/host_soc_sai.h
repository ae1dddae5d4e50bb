// SAI1 (host_soc_sai.cpp): its registers.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"

// ---- SAI1 (block A only) ------------------------------------------------------

// Block A as a master transmitter: with SAIEN set it sends one frame at the
// kernel clock / (256 x MCKDIV) (MCKDIV 0 counts as 1), and at the start of
// each frame takes the next sample from its FIFO of 8 (none there: an
// underrun, OVRUDR, and silence). Mono frames carry one sample in both
// slots. With DMAEN set it asks its GPDMA request line (36) for data while
// the FIFO has room, SAIEN or not, so a channel can fill it before the
// start. The kernel clock is PLL1 P when CCIPR2 selects it (2).
extern HostPeripheral host_chip_sai1;
enum HostSaiReg : uint32_t {
  HostSaiGcr,
  HostSaiAcr1,
  HostSaiAcr2,
  HostSaiAfrcr,
  HostSaiAslotr,
  HostSaiAim,
  HostSaiAsr,
  HostSaiAclrfr,
  HostSaiAdr,
  HostSaiRegCount,
};
constexpr uint8_t kHostDmaRequestSai1A = 36;
constexpr uint32_t kHostSaiFifoDepth = 8;
constexpr uint32_t kSaiAcr1ModeShift = 0;    // 2 bits: master transmitter 0
constexpr uint32_t kSaiAcr1PrtcfgShift = 2;  // 2 bits: free protocol 0
constexpr uint32_t kSaiAcr1DsShift = 5;      // 3 bits: 16-bit data 4
constexpr uint32_t kSaiAcr1Ckstr = 1u << 9;
constexpr uint32_t kSaiAcr1SyncenShift = 10;  // 2 bits
constexpr uint32_t kSaiAcr1Mono = 1u << 12;
constexpr uint32_t kSaiAcr1SaiEn = 1u << 16;
constexpr uint32_t kSaiAcr1DmaEn = 1u << 17;
constexpr uint32_t kSaiAcr1NoDiv = 1u << 19;
constexpr uint32_t kSaiAcr1MckDivShift = 20;  // 6 bits
constexpr uint32_t kSaiAcr1MckDivMask = 0x3Fu << kSaiAcr1MckDivShift;
constexpr uint32_t kSaiAcr2FthShift = 0;  // 3 bits: FIFO empty 0
constexpr uint32_t kSaiAcr2FFlush = 1u << 3;
constexpr uint32_t kSaiAfrcrFrlShift = 0;       // 8 bits: frame length - 1
constexpr uint32_t kSaiAfrcrFsallShift = 8;     // 7 bits: active length - 1
constexpr uint32_t kSaiAfrcrFsdef = 1u << 16;   // the frame sync marks the channel side
constexpr uint32_t kSaiAfrcrFspol = 1u << 17;   // active high (clear: low)
constexpr uint32_t kSaiAfrcrFsoff = 1u << 18;   // one bit before the first data bit
constexpr uint32_t kSaiAslotrNbslotShift = 8;   // 4 bits: slots - 1
constexpr uint32_t kSaiAslotrSlotenShift = 16;  // 16 bits
constexpr uint32_t kSaiAsrOvrudr = 1u << 0;
constexpr uint32_t kSaiAsrFreq = 1u << 3;
constexpr uint32_t kSaiAsrFlvlShift = 16;  // 3 bits: 0 empty .. 5 full
constexpr uint32_t kSaiAclrfrCovrudr = 1u << 0;
