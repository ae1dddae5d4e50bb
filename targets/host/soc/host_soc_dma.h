// The GPDMA1 channels (host_soc_dma.cpp): their registers.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"

// ---- GPDMA1 channels ------------------------------------------------------------

constexpr uint8_t kHostGpdmaChannels = 16;
HostPeripheral* host_chip_gpdma1_channel(uint8_t channel);
enum HostDmaReg : uint32_t {
  HostDmaCfcr,  // write 1 to clear the flag of the same bit in CSR
  HostDmaCsr,
  HostDmaCcr,
  HostDmaCtr1,
  HostDmaCtr2,
  HostDmaCbr1,  // bits 0..15: bytes left in the block
  HostDmaCsar,  // source address (host_chip_write_address)
  HostDmaCdar,  // destination address
  HostDmaCllr,
  HostDmaClbar,  // linked-list base address (host_chip_write_address)
  HostDmaRegCount,
};
constexpr uint32_t kDmaCcrEn = 1u << 0;
constexpr uint32_t kDmaCcrReset = 1u << 1;
constexpr uint32_t kDmaCcrSusp = 1u << 2;
// Each interrupt enable sits at the bit of its flag in CSR.
constexpr uint32_t kDmaCcrTcIe = 1u << 8;
constexpr uint32_t kDmaCcrHtIe = 1u << 9;
constexpr uint32_t kDmaCcrDteIe = 1u << 10;
constexpr uint32_t kDmaCcrUleIe = 1u << 11;
constexpr uint32_t kDmaCcrUseIe = 1u << 12;
constexpr uint32_t kDmaCcrToIe = 1u << 14;
constexpr uint32_t kDmaCcrLsm = 1u << 16;
constexpr uint32_t kDmaCcrLap = 1u << 17;  // linked-list fetch on port 1
constexpr uint32_t kDmaCcrPrioShift = 22;  // 2 bits: low, middle weight 0
constexpr uint32_t kDmaCsrIdleF = 1u << 0;
constexpr uint32_t kDmaCsrTcF = 1u << 8;
constexpr uint32_t kDmaCsrHtF = 1u << 9;
constexpr uint32_t kDmaCsrDteF = 1u << 10;
constexpr uint32_t kDmaCsrUleF = 1u << 11;
constexpr uint32_t kDmaCsrUseF = 1u << 12;
constexpr uint32_t kDmaCsrSuspF = 1u << 13;
constexpr uint32_t kDmaCsrToF = 1u << 14;
constexpr uint32_t kDmaCsrAllFlags =
    kDmaCsrTcF | kDmaCsrHtF | kDmaCsrDteF | kDmaCsrUleF | kDmaCsrUseF | kDmaCsrSuspF | kDmaCsrToF;
constexpr uint32_t kDmaCtr1SdwLog2Shift = 0;  // 2 bits: byte 0, half-word 1, word 2
constexpr uint32_t kDmaCtr1Sinc = 1u << 3;
constexpr uint32_t kDmaCtr1Sap = 1u << 14;  // source on port 1
constexpr uint32_t kDmaCtr1DdwLog2Shift = 16;
constexpr uint32_t kDmaCtr1Dinc = 1u << 19;
constexpr uint32_t kDmaCtr1Dap = 1u << 30;  // destination on port 1
constexpr uint32_t kDmaCtr2ReqSelMask = 0x7Fu;
constexpr uint32_t kDmaCtr2Dreq = 1u << 10;  // the request comes from the destination
constexpr uint32_t kDmaCtr2TcemShift = 30;   // 2 bits: 0 at the end of the block
// The linked list: at the end of a block a channel whose CLLR is not 0 loads
// its next block from the entry at CLBAR + LA (LA: bits 2..15). This model
// knows the entry that updates only the source address (USA): one word, a
// host pointer wide, holding the new source; the block's length comes back
// to its programmed value and CLLR stays, so the entry repeats for ever.
// Any other update bit is a setting error (USE).
constexpr uint32_t kDmaCllrLaMask = 0xFFFCu;
constexpr uint32_t kDmaCllrUsa = 1u << 27;
constexpr uint32_t kDmaCllrUpdateMask = 0xFFFF0000u;
