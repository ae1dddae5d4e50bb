// The chip's SDMMC1 host controller, wired to the memory card slot (D0..D3
// PC8..PC11, CK PC12, CMD PD2) with the card model of sd_card.h in it.
//
// How it works. A write of the command register with CPSMEN sends the
// command to the card at once; its answer shows after the command's and
// response's bits have passed at the card clock (kernel clock / (2 x
// CLKDIV), or the kernel clock for CLKDIV 0): CMDSENT, CMDREND, CTIMEOUT or
// CCRCFAIL, with the response registers. With CMDTRANS, a command that starts
// a data transfer starts the data path as set up in DTIMER, DLENR and DCTRL:
// blocks move at the card clock over the bus width (and double data rate) the
// controller is set to; a card driving another width, a bad CRC or a card
// that sends nothing end it with DCRCFAIL or, after DTIMER card clock
// periods, DTIMEOUT; otherwise DATAEND. With IDMA on, read data is in memory
// and written data is taken from memory when the command is sent; without it
// the data passes a 16-word FIFO that the firmware reads (RXFIFOHF at half
// full; the card clock stops while it is full). The interrupt line is STAR
// & MASKR. Commands reach the card only while the controller is powered and
// clocked and its CK and CMD pins are in SDMMC1's alternate function; the data
// lines are seen only in that function too.
#pragma once

#include <cstdint>

#include "soc/host_chip_bus.h"

extern HostPeripheral host_chip_sdmmc1;
enum HostSdmmcReg : uint32_t {
  HostSdmmcPower,
  HostSdmmcClkcr,
  HostSdmmcArgr,
  HostSdmmcCmdr,
  HostSdmmcRespcmdr,
  HostSdmmcResp1r,
  HostSdmmcResp2r,
  HostSdmmcResp3r,
  HostSdmmcResp4r,
  HostSdmmcDtimer,
  HostSdmmcDlenr,
  HostSdmmcDctrl,
  HostSdmmcDcntr,
  HostSdmmcStar,
  HostSdmmcIcr,
  HostSdmmcMaskr,
  HostSdmmcIdmactrlr,
  HostSdmmcIdmabase0r,  // host_chip_write_address
  HostSdmmcFifor,
  HostSdmmcRegCount,
};
constexpr int16_t kHostIrqSdmmc1 = 78;

constexpr uint32_t kSdmmcPowerOn = 3u;  // PWRCTRL
constexpr uint32_t kSdmmcClkcrClkDivMask = 0x3FFu;
constexpr uint32_t kSdmmcClkcrPwrSav = 1u << 12;
constexpr uint32_t kSdmmcClkcrWidBusShift = 14;  // 2 bits: 1 line 0, 4 lines 1, 8 lines 2
constexpr uint32_t kSdmmcClkcrWidBusMask = 3u << kSdmmcClkcrWidBusShift;
constexpr uint32_t kSdmmcClkcrNegEdge = 1u << 16;
constexpr uint32_t kSdmmcClkcrHwfcEn = 1u << 17;
constexpr uint32_t kSdmmcClkcrDdr = 1u << 18;
constexpr uint32_t kSdmmcClkcrBusSpeed = 1u << 19;
constexpr uint32_t kSdmmcCmdrIndexMask = 0x3Fu;
constexpr uint32_t kSdmmcCmdrCmdTrans = 1u << 6;
constexpr uint32_t kSdmmcCmdrCmdStop = 1u << 7;
constexpr uint32_t kSdmmcCmdrWaitRespShift = 8;  // none 0, short 1, short without CRC 2, long 3
constexpr uint32_t kSdmmcCmdrCpsmEn = 1u << 12;
constexpr uint32_t kSdmmcDctrlDtDir = 1u << 1;     // card to host
constexpr uint32_t kSdmmcDctrlDtModeShift = 2;     // 2 bits: block 0
constexpr uint32_t kSdmmcDctrlBlockSizeShift = 4;  // 4 bits: 2^n bytes
constexpr uint32_t kSdmmcDctrlFifoRst = 1u << 13;
// STAR, ICR and MASKR share these positions.
constexpr uint32_t kSdmmcCcrcFail = 1u << 0;
constexpr uint32_t kSdmmcDcrcFail = 1u << 1;
constexpr uint32_t kSdmmcCtimeout = 1u << 2;
constexpr uint32_t kSdmmcDtimeout = 1u << 3;
constexpr uint32_t kSdmmcTxUnderr = 1u << 4;
constexpr uint32_t kSdmmcRxOverr = 1u << 5;
constexpr uint32_t kSdmmcCmdRend = 1u << 6;
constexpr uint32_t kSdmmcCmdSent = 1u << 7;
constexpr uint32_t kSdmmcDataEnd = 1u << 8;
constexpr uint32_t kSdmmcDbckEnd = 1u << 10;
constexpr uint32_t kSdmmcDabort = 1u << 11;
constexpr uint32_t kSdmmcDpsmAct = 1u << 12;
constexpr uint32_t kSdmmcCpsmAct = 1u << 13;
constexpr uint32_t kSdmmcRxFifoHf = 1u << 15;
constexpr uint32_t kSdmmcRxFifoE = 1u << 19;
constexpr uint32_t kSdmmcBusyD0End = 1u << 21;
constexpr uint32_t kSdmmcIdmaTe = 1u << 27;
constexpr uint32_t kSdmmcIdmaBtc = 1u << 28;
// The flags ICR clears ("static" flags).
constexpr uint32_t kSdmmcStaticFlags = kSdmmcCcrcFail | kSdmmcDcrcFail | kSdmmcCtimeout | kSdmmcDtimeout |
                                       kSdmmcTxUnderr | kSdmmcRxOverr | kSdmmcCmdRend | kSdmmcCmdSent | kSdmmcDataEnd |
                                       kSdmmcDbckEnd | kSdmmcDabort | kSdmmcBusyD0End | kSdmmcIdmaTe | kSdmmcIdmaBtc;
constexpr uint32_t kSdmmcIdmaEn = 1u << 0;
