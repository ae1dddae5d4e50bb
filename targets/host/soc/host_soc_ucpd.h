// The chip's USB Type-C / Power Delivery port (UCPD1) with the far end of
// the cable: the CC lines' voltage states and whole PD messages.
//
// How it works. The port follows its registers, message by message: a
// write of CR with TXSEND sends the ordered set of TX_ORDSET and the
// TX_PAYSZ bytes written to TXDR (a FIFO of 32 here); the peer gets the
// message once its air time at 300 kbit/s has passed, and the port sets
// TXMSGSENT. A TXSEND while a message is on the wire discards the new one
// (TXMSGDISC). TXHRST sends a Hard Reset (HRSTSENT). A message from the
// peer reaches the firmware only while the port is enabled, its receiver
// is on and the PHY is on the line the peer uses: after its air time the
// port sets RXORDDET and RXMSGEND with RX_ORDSET and RX_PAYSZ, and RXDR
// gives its bytes (RXOVR when the last one was not read). A Hard Reset sets
// RXHRSTDET. Each line's Type-C detector, while enabled, raises TYPECEVTx
// when the line's voltage state differs from the one it reported last. The
// interrupt line is (SR & IMR) != 0; ICR clears.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soc/host_chip_bus.h"

extern HostPeripheral host_chip_ucpd1;
enum HostUcpdReg : uint32_t {
  HostUcpdCfg1,
  HostUcpdCfg2,
  HostUcpdCr,
  HostUcpdImr,
  HostUcpdSr,
  HostUcpdIcr,
  HostUcpdTxOrdset,
  HostUcpdTxPaysz,
  HostUcpdTxdr,
  HostUcpdRxOrdset,
  HostUcpdRxPaysz,
  HostUcpdRxdr,
  HostUcpdRegCount,
};
constexpr uint32_t kUcpdCfg1UcpdEn = 1u << 31;
constexpr uint32_t kUcpdCrTxSend = 1u << 2;
constexpr uint32_t kUcpdCrTxHrst = 1u << 3;
constexpr uint32_t kUcpdCrPhyRxEn = 1u << 5;
constexpr uint32_t kUcpdCrPhyCcSel = 1u << 6;  // 0 CC1, 1 CC2
constexpr uint32_t kUcpdCrAnaMode = 1u << 9;   // 1: sink (Rd)
constexpr uint32_t kUcpdCrCcEnableShift = 10;  // 2 bits, CC1 and CC2
constexpr uint32_t kUcpdCrCc1TcDis = 1u << 20;
constexpr uint32_t kUcpdCrCc2TcDis = 1u << 21;
constexpr uint32_t kUcpdSrTxMsgDisc = 1u << 1;
constexpr uint32_t kUcpdSrTxMsgSent = 1u << 2;
constexpr uint32_t kUcpdSrHrstSent = 1u << 5;
constexpr uint32_t kUcpdSrRxOrdDet = 1u << 9;
constexpr uint32_t kUcpdSrRxHrstDet = 1u << 10;
constexpr uint32_t kUcpdSrRxOvr = 1u << 11;
constexpr uint32_t kUcpdSrRxMsgEnd = 1u << 12;
constexpr uint32_t kUcpdSrRxErr = 1u << 13;
constexpr uint32_t kUcpdSrTypeCEvt1 = 1u << 14;
constexpr uint32_t kUcpdSrTypeCEvt2 = 1u << 15;
constexpr uint32_t kUcpdSrVStateCc1Shift = 16;  // 2 bits
constexpr uint32_t kUcpdSrVStateCc2Shift = 18;  // 2 bits
constexpr uint32_t kUcpdTxOrdsetSop = 0x8E318;
constexpr int16_t kHostIrqUcpd1 = 106;

// The far end of the cable.
struct HostUcpdPeer {
  // A message from the port (ordered set type 0 SOP .. 7, its bytes).
  void (*message)(void* context, uint8_t ordset, const uint8_t* data, size_t size);
  void (*hard_reset)(void* context);
  void* context;
};
// Puts the peer at the far end of `bus` (UCPD1, the only port).
void host_chip_ucpd_attach(HostPeripheral* bus, const HostUcpdPeer& peer);
// The voltage state (0..3) the far end puts on each CC line.
void host_chip_ucpd_set_cc(uint8_t cc1, uint8_t cc2);
// The peer sends on the line it drives; true when the port will take it.
bool host_chip_ucpd_send(uint8_t ordset, const uint8_t* data, size_t size);
void host_chip_ucpd_send_hard_reset();
// Air time of a message of `size` bytes.
uint64_t host_chip_ucpd_air_ns(size_t size);
// Messages the port discarded because one was on the wire.
uint32_t host_chip_ucpd_discarded();
// For tests: the port's next TXSEND goes wrong. Discarded: as if the line
// were busy (TXMSGDISC, nothing sent). Lost: the message goes out but its
// TXMSGSENT never comes.
enum HostUcpdTxFault : uint8_t { HostUcpdTxFaultNone, HostUcpdTxFaultDiscarded, HostUcpdTxFaultLost };
void host_chip_ucpd_fault_next_tx(HostUcpdTxFault fault);
