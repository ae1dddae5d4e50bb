// The simulated chip's register blocks, as the hardware modules reach them.
//
// How it works. Each peripheral the hardware modules drive (clock and reset
// control, power, flash interface, caches, the core's system blocks, GPIO
// ports, external-interrupt controller, U(S)ARTs, GPDMA1 channels) is one
// HostPeripheral. A module reads and writes its registers with
// host_chip_read / host_chip_write; the model behind it reacts to a write at
// once (a pin level changes, a byte enters the transmit FIFO) and brings its
// state up to the clock before a read. Only the registers and bits the
// modules use are modelled, and the bit numbers are this model's own.
//
// Every access spends a little processor time, and reading the same value
// from the same register again and again (a polling loop) spends more each
// time, so that a wait on a flag moves virtual time on to the moment the
// flag changes instead of spinning in place.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostPeripheralOps;
// One peripheral's register block. Its fields belong to the chip.
struct HostPeripheral {
  const HostPeripheralOps* ops;
  void* model;
};

uint32_t host_chip_read(HostPeripheral* peripheral, uint32_t reg);
void host_chip_write(HostPeripheral* peripheral, uint32_t reg, uint32_t value);
// The exclusive load/store pair of an atomic read-modify-write, done as one
// step: clears `clear`, sets `set`, returns the value before.
uint32_t host_chip_modify(HostPeripheral* peripheral, uint32_t reg, uint32_t clear, uint32_t set);
// Address registers (DMA source and destination, the vector table offset)
// hold host pointers.
void host_chip_write_address(HostPeripheral* peripheral, uint32_t reg, const volatile void* address);
// The bus address of a register, for a DMA channel to move data to or from.
const volatile void* host_chip_register_address(HostPeripheral* peripheral, uint32_t reg);

inline void host_chip_set_bits(HostPeripheral* p, uint32_t reg, uint32_t bits) { host_chip_modify(p, reg, 0, bits); }
inline void host_chip_clear_bits(HostPeripheral* p, uint32_t reg, uint32_t bits) { host_chip_modify(p, reg, bits, 0); }

// ---- Reset and clock control ------------------------------------------------

extern HostPeripheral host_chip_rcc;
enum HostRccReg : uint32_t {
  HostRccCr,
  HostRccIcscr1,
  HostRccIcscr2,
  HostRccCfgr1,
  HostRccCfgr2,
  HostRccCfgr3,
  HostRccPll1Cfgr,
  HostRccPll1Divr,
  HostRccCifr,
  HostRccCicr,
  HostRccCcipr1,
  HostRccCcipr2,
  HostRccBdcr,
  // Enable and reset registers, one pair per group.
  HostRccAhb1Enr,
  HostRccAhb2Enr1,
  HostRccAhb3Enr,
  HostRccAhb2Enr2,
  HostRccApb1Enr1,
  HostRccApb1Enr2,
  HostRccApb2Enr,
  HostRccApb3Enr,
  HostRccAhb1Rstr,
  HostRccAhb2Rstr1,
  HostRccAhb3Rstr,
  HostRccAhb2Rstr2,
  HostRccApb1Rstr1,
  HostRccApb1Rstr2,
  HostRccApb2Rstr,
  HostRccApb3Rstr,
  HostRccRegCount,
};
constexpr uint32_t kRccCrMsisOn = 1u << 0;
constexpr uint32_t kRccCrMsisRdy = 1u << 2;
constexpr uint32_t kRccCrMsikOn = 1u << 4;
constexpr uint32_t kRccCrMsikRdy = 1u << 5;
constexpr uint32_t kRccCrHsiOn = 1u << 8;
constexpr uint32_t kRccCrHsiRdy = 1u << 10;
constexpr uint32_t kRccCrHseOn = 1u << 16;
constexpr uint32_t kRccCrHseRdy = 1u << 17;
constexpr uint32_t kRccCrCssOn = 1u << 19;
constexpr uint32_t kRccCrPll1On = 1u << 24;
constexpr uint32_t kRccCrPll1Rdy = 1u << 25;
constexpr uint32_t kRccIcscr1MsiRgSel = 1u << 23;
constexpr uint32_t kRccIcscr1MsikRangeShift = 24;  // 4 bits
constexpr uint32_t kRccIcscr1MsisRangeShift = 28;  // 4 bits
constexpr uint32_t kRccIcscr2MsiTrim0Shift = 15;   // 5 bits
constexpr uint32_t kRccCfgr1SwShift = 0;           // 2 bits: MSIS 0, HSI16 1, HSE 2, PLL1 R 3
constexpr uint32_t kRccCfgr1SwsShift = 2;          // 2 bits, the source in use
constexpr uint32_t kRccCfgr2HpreShift = 0;         // 4 bits: below 8 /1, 8 /2, 9 /4 .. 15 /512
constexpr uint32_t kRccCfgr2Ppre1Shift = 4;        // 3 bits: below 4 /1, 4 /2 .. 7 /16
constexpr uint32_t kRccCfgr2Ppre2Shift = 8;
constexpr uint32_t kRccCfgr3Ppre3Shift = 4;
constexpr uint32_t kRccPll1CfgrSrcShift = 0;  // 2 bits: none 0, MSIS 1, HSI16 2, HSE 3
constexpr uint32_t kRccPll1CfgrRgeShift = 2;  // 2 bits: input range, 3 for 8 to 16 MHz
constexpr uint32_t kRccPll1CfgrMShift = 8;    // 4 bits, M - 1
constexpr uint32_t kRccPll1CfgrMBoostShift = 12;
constexpr uint32_t kRccPll1CfgrPEn = 1u << 16;
constexpr uint32_t kRccPll1CfgrQEn = 1u << 17;
constexpr uint32_t kRccPll1CfgrREn = 1u << 18;
constexpr uint32_t kRccPll1DivrNShift = 0;  // 9 bits, N - 1
constexpr uint32_t kRccPll1DivrPShift = 9;  // 7 bits, P - 1
constexpr uint32_t kRccPll1DivrQShift = 16;
constexpr uint32_t kRccPll1DivrRShift = 24;  // 7 bits, R - 1
constexpr uint32_t kRccCifrHseCssF = 1u << 10;
constexpr uint32_t kRccCicrHseCssC = 1u << 10;
// Kernel clock selections of the U(S)ARTs: PCLK 0, SYSCLK 1, HSI16 2, LSE 3.
constexpr uint32_t kRccCcipr1Usart1SelShift = 0;
constexpr uint32_t kRccCcipr1Usart2SelShift = 2;
constexpr uint32_t kRccCcipr1Usart3SelShift = 4;
constexpr uint32_t kRccCcipr1Uart4SelShift = 6;
constexpr uint32_t kRccCcipr1Uart5SelShift = 8;
constexpr uint32_t kRccCcipr1Spi2SelShift = 16;    // 2 bits: PCLK1 0, SYSCLK 1, HSI16 2, MSIK 3
constexpr uint32_t kRccCcipr2Sai1SelShift = 5;     // 3 bits, PLL1 P 2
constexpr uint32_t kRccCcipr2SdmmcSel = 1u << 14;  // PLL1 P instead of the 48 MHz clock
constexpr uint32_t kRccCcipr2Usart6SelShift = 20;
constexpr uint32_t kRccCcipr2OtgHsSelShift = 30;  // 2 bits: the USB PHY's kernel clock, HSE 0
constexpr uint32_t kRccUsartSelSysclk = 1;
constexpr uint32_t kRccBdcrLseOn = 1u << 0;
constexpr uint32_t kRccBdcrLseRdy = 1u << 1;
constexpr uint32_t kRccBdcrLseDrvShift = 3;  // 2 bits
constexpr uint32_t kRccBdcrLseCssOn = 1u << 5;
constexpr uint32_t kRccBdcrLseCssD = 1u << 6;
constexpr uint32_t kRccBdcrLseSysEn = 1u << 7;

// ---- Power, flash interface, instruction cache, system configuration -------

extern HostPeripheral host_chip_pwr;
enum HostPwrReg : uint32_t {
  HostPwrVosr,
  HostPwrSvmcr,
  HostPwrUcpdr,
  HostPwrDbpr,
  HostPwrPucrA,                      // PUCRA .. PUCRJ follow
  HostPwrPdcrA = HostPwrPucrA + 10,  // PDCRA .. PDCRJ follow
  HostPwrRegCount = HostPwrPdcrA + 10,
};
constexpr uint32_t kPwrVosrVosShift = 16;  // 2 bits: range 4 0 .. range 1 3
constexpr uint32_t kPwrVosrVosRdy = 1u << 15;
constexpr uint32_t kPwrSvmcrIo2Sv = 1u << 29;
constexpr uint32_t kPwrSvmcrUsv = 1u << 28;  // VDDUSB valid
constexpr uint32_t kPwrVosrUsbPwrEn = 1u << 21;
constexpr uint32_t kPwrVosrUsbBoostEn = 1u << 20;
constexpr uint32_t kPwrUcpdrDbDis = 1u << 0;
constexpr uint32_t kPwrDbprDbp = 1u << 0;

extern HostPeripheral host_chip_flash;
enum HostFlashReg : uint32_t { HostFlashAcr, HostFlashRegCount };
constexpr uint32_t kFlashAcrLatencyMask = 0xFu;
constexpr uint32_t kFlashAcrPrftEn = 1u << 8;

extern HostPeripheral host_chip_icache;
enum HostIcacheReg : uint32_t { HostIcacheCr, HostIcacheSr, HostIcacheRegCount };
constexpr uint32_t kIcacheCrEn = 1u << 0;
constexpr uint32_t kIcacheCrCacheInv = 1u << 1;
constexpr uint32_t kIcacheCrWaySel = 1u << 2;
constexpr uint32_t kIcacheSrBusyF = 1u << 0;

extern HostPeripheral host_chip_syscfg;
enum HostSyscfgReg : uint32_t { HostSyscfgFpuImr, HostSyscfgOtgHsPhyCr, HostSyscfgRegCount };
constexpr uint32_t kSyscfgFpuImrMask = 0x3Fu;
constexpr uint32_t kSyscfgOtgHsPhyCrEn = 1u << 0;
constexpr uint32_t kSyscfgOtgHsPhyCrClkSelShift = 2;  // 4 bits: the PHY's reference clock, 16 MHz 3

// The USB high-speed controller's general core configuration, which holds
// the VBUS sensing choices; its transfers are modelled in host_chip_usb.h.
extern HostPeripheral host_chip_otg_hs;
enum HostOtgReg : uint32_t { HostOtgGccfg, HostOtgRegCount };
constexpr uint32_t kOtgGccfgVbden = 1u << 21;        // VBUS sensing
constexpr uint32_t kOtgGccfgVbvalExtOen = 1u << 26;  // VBUS valid from the override below
constexpr uint32_t kOtgGccfgVbvalOval = 1u << 27;

// ---- The core's system blocks --------------------------------------------------

extern HostPeripheral host_chip_scb;
enum HostScbReg : uint32_t {
  HostScbVtor,
  HostScbAircr,
  HostScbShcsr,
  HostScbCfsr,
  HostScbHfsr,
  HostScbMmfar,
  HostScbBfar,
  HostScbRegCount,
};
constexpr uint32_t kScbAircrVectKey = 0x05FAu << 16;
constexpr uint32_t kScbAircrPriGroupShift = 8;  // 3 bits
constexpr uint32_t kScbAircrPriGroupMask = 7u << kScbAircrPriGroupShift;
constexpr uint32_t kScbAircrSysResetReq = 1u << 2;
constexpr uint32_t kScbShcsrMemFaultEna = 1u << 16;
constexpr uint32_t kScbShcsrBusFaultEna = 1u << 17;
constexpr uint32_t kScbShcsrUsgFaultEna = 1u << 18;
// Configurable fault status: memory management (bits 0..7), bus (8..15),
// usage (16..31).
constexpr uint32_t kCfsrIaccViol = 1u << 0;
constexpr uint32_t kCfsrDaccViol = 1u << 1;
constexpr uint32_t kCfsrMUnstkErr = 1u << 3;
constexpr uint32_t kCfsrMStkErr = 1u << 4;
constexpr uint32_t kCfsrMLspErr = 1u << 5;
constexpr uint32_t kCfsrMmarValid = 1u << 7;
constexpr uint32_t kCfsrIBusErr = 1u << 8;
constexpr uint32_t kCfsrPreciseErr = 1u << 9;
constexpr uint32_t kCfsrImpreciseErr = 1u << 10;
constexpr uint32_t kCfsrUnstkErr = 1u << 11;
constexpr uint32_t kCfsrStkErr = 1u << 12;
constexpr uint32_t kCfsrLspErr = 1u << 13;
constexpr uint32_t kCfsrBfarValid = 1u << 15;
constexpr uint32_t kCfsrUndefInstr = 1u << 16;
constexpr uint32_t kCfsrInvState = 1u << 17;
constexpr uint32_t kCfsrInvPc = 1u << 18;
constexpr uint32_t kCfsrNoCp = 1u << 19;
constexpr uint32_t kCfsrStkOf = 1u << 20;
constexpr uint32_t kCfsrUnaligned = 1u << 24;
constexpr uint32_t kCfsrDivByZero = 1u << 25;
constexpr uint32_t kHfsrForced = 1u << 30;

// Debug control: DHCSR (a debugger is connected) and DEMCR (trace enable).
extern HostPeripheral host_chip_coredebug;
enum HostCoreDebugReg : uint32_t { HostCoreDebugDhcsr, HostCoreDebugDemcr, HostCoreDebugRegCount };
constexpr uint32_t kDhcsrCDebugEn = 1u << 0;
constexpr uint32_t kDemcrMonEn = 1u << 16;
constexpr uint32_t kDemcrTrcEna = 1u << 24;

extern HostPeripheral host_chip_dwt;
enum HostDwtReg : uint32_t { HostDwtCtrl, HostDwtCyccnt, HostDwtRegCount };
constexpr uint32_t kDwtCtrlCycCntEna = 1u << 0;

extern HostPeripheral host_chip_systick;
enum HostSysTickReg : uint32_t { HostSysTickCtrl, HostSysTickLoad, HostSysTickVal, HostSysTickRegCount };
constexpr uint32_t kSysTickCtrlEnable = 1u << 0;
constexpr uint32_t kSysTickCtrlTickInt = 1u << 1;
constexpr uint32_t kSysTickCtrlClkSource = 1u << 2;

extern HostPeripheral host_chip_dbgmcu;
enum HostDbgmcuReg : uint32_t { HostDbgmcuCr, HostDbgmcuRegCount };
constexpr uint32_t kDbgmcuCrDbgStop = 1u << 1;
constexpr uint32_t kDbgmcuCrDbgStandby = 1u << 2;

// ---- GPIO ports and the external-interrupt controller ------------------------

extern HostPeripheral host_chip_gpioa, host_chip_gpiob, host_chip_gpioc, host_chip_gpiod, host_chip_gpioe,
    host_chip_gpiof, host_chip_gpiog, host_chip_gpioh, host_chip_gpioi, host_chip_gpioj;
enum HostGpioReg : uint32_t {
  HostGpioModer,    // 2 bits a pin: input 0, output 1, alternate function 2, analog 3 (reset)
  HostGpioOtyper,   // 1 open-drain
  HostGpioOspeedr,  // 2 bits a pin
  HostGpioPupdr,    // 2 bits a pin: none 0, up 1, down 2
  HostGpioIdr,
  HostGpioOdr,
  HostGpioBsrr,  // write: bits 0..15 set, 16..31 reset
  HostGpioAfrl,  // 4 bits a pin, pins 0..7
  HostGpioAfrh,  // pins 8..15
  HostGpioBrr,
  HostGpioRegCount,
};

extern HostPeripheral host_chip_exti;
enum HostExtiReg : uint32_t {
  HostExtiRtsr1,
  HostExtiFtsr1,
  HostExtiRpr1,     // rising edge pending, write 1 to clear
  HostExtiFpr1,     // falling edge pending, write 1 to clear
  HostExtiExticr1,  // EXTICR1 .. EXTICR4: 8 bits a line, the port index
  HostExtiExticr2,
  HostExtiExticr3,
  HostExtiExticr4,
  HostExtiImr1,
  HostExtiEmr1,
  HostExtiRegCount,
};

// ---- U(S)ARTs --------------------------------------------------------------------

extern HostPeripheral host_chip_usart1, host_chip_usart2, host_chip_usart3, host_chip_uart4, host_chip_uart5,
    host_chip_usart6;
enum HostUsartReg : uint32_t {
  HostUsartCr1,
  HostUsartCr2,
  HostUsartCr3,
  HostUsartBrr,
  HostUsartRqr,
  HostUsartIsr,
  HostUsartIcr,
  HostUsartRdr,
  HostUsartTdr,
  HostUsartPresc,
  HostUsartRegCount,
};
constexpr uint32_t kUsartCr1Ue = 1u << 0;
constexpr uint32_t kUsartCr1Re = 1u << 2;
constexpr uint32_t kUsartCr1Te = 1u << 3;
constexpr uint32_t kUsartCr1RxfneIe = 1u << 5;
constexpr uint32_t kUsartCr1TcIe = 1u << 6;
constexpr uint32_t kUsartCr1TxfnfIe = 1u << 7;
constexpr uint32_t kUsartCr1PeIe = 1u << 8;
constexpr uint32_t kUsartCr1Ps = 1u << 9;
constexpr uint32_t kUsartCr1Pce = 1u << 10;
constexpr uint32_t kUsartCr1M0 = 1u << 12;
constexpr uint32_t kUsartCr1Over8 = 1u << 15;
constexpr uint32_t kUsartCr1M1 = 1u << 28;
constexpr uint32_t kUsartCr1FifoEn = 1u << 29;
constexpr uint32_t kUsartCr2StopShift = 12;  // 2 bits: 1 bit 0, 0.5 bit 1, 2 bits 2, 1.5 bits 3
constexpr uint32_t kUsartCr2StopMask = 3u << kUsartCr2StopShift;
constexpr uint32_t kUsartCr2AbrEn = 1u << 20;
constexpr uint32_t kUsartCr2AbrModeShift = 21;  // 2 bits
constexpr uint32_t kUsartCr2AbrModeMask = 3u << kUsartCr2AbrModeShift;
constexpr uint32_t kUsartCr3Eie = 1u << 0;
constexpr uint32_t kUsartCr3DmaR = 1u << 6;
constexpr uint32_t kUsartCr3DmaT = 1u << 7;
constexpr uint32_t kUsartCr3RtsE = 1u << 8;
constexpr uint32_t kUsartCr3CtsE = 1u << 9;
constexpr uint32_t kUsartCr3RxftCfgShift = 25;  // 3 bits
constexpr uint32_t kUsartCr3TxftCfgShift = 29;  // 3 bits
constexpr uint32_t kUsartRqrRxfRq = 1u << 3;
constexpr uint32_t kUsartRqrTxfRq = 1u << 4;
constexpr uint32_t kUsartIsrPe = 1u << 0;
constexpr uint32_t kUsartIsrFe = 1u << 1;
constexpr uint32_t kUsartIsrNe = 1u << 2;
constexpr uint32_t kUsartIsrOre = 1u << 3;
constexpr uint32_t kUsartIsrRxfne = 1u << 5;
constexpr uint32_t kUsartIsrTc = 1u << 6;
constexpr uint32_t kUsartIsrTxfnf = 1u << 7;
constexpr uint32_t kUsartIsrAbre = 1u << 14;
constexpr uint32_t kUsartIsrAbrf = 1u << 15;
constexpr uint32_t kUsartIsrTeack = 1u << 21;
constexpr uint32_t kUsartIsrReack = 1u << 22;
constexpr uint32_t kUsartIsrTxfe = 1u << 23;
constexpr uint32_t kUsartIcrPecf = 1u << 0;
constexpr uint32_t kUsartIcrFecf = 1u << 1;
constexpr uint32_t kUsartIcrNecf = 1u << 2;
constexpr uint32_t kUsartIcrOrecf = 1u << 3;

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
