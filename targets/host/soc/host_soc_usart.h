// The simulated chip's U(S)ARTs: their registers, and the wires at them for
// the peers at their far ends.
//
// How it works. Each port is an in-process wire between the chip's U(S)ART
// and one peer model with its own line settings. A character takes its
// frame time at the sender's rate (start bit, data bits, parity, stop bits)
// on the kernel's clock, and only when its stop bit has ended does the other
// side have it: the peer's receive callback runs then, so "sent" means the
// peer has the byte. The chip's characters leave only while its transmitter
// is enabled and its Tx pin is routed to the port; characters for the chip
// arrive only while its receiver is enabled and its Rx pin is routed.
// Hardware flow control is modelled on both ends: with CTS on, the chip
// starts a character only while the peer says it is ready; a peer with flow
// control starts one only while the chip's RTS says its receive FIFO has
// room. A receiver whose settings do not match the sender's (a rate off by
// more than 3 %, other data bits, other parity) sees framing or parity
// errors, as a real one would.
//
// USART6 is the log port: at start its peer is the simulator's terminal
// (230,400 baud, 8N1), which writes what it receives to host_chip_log_port_write.
// Peer callbacks run with the chip locked, from the kernel's clock or from
// inside a firmware register access: they must not block, and may call the
// functions of this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soc/host_chip_bus.h"

enum HostSerialPort : uint8_t {
  HostSerialUsart1,  // co-processor link (RTS/CTS)
  HostSerialUsart2,  // co-processor boot loader port
  HostSerialUsart3,
  HostSerialUart4,
  HostSerialUart5,
  HostSerialUsart6,  // log port
  HostSerialPortCount,
};

enum HostSerialParity : uint8_t { HostSerialParityNone, HostSerialParityEven, HostSerialParityOdd };

// A peer's own UART settings.
struct HostSerialLine {
  uint32_t baud_rate;
  uint8_t data_bits;  // 7, 8 or 9
  HostSerialParity parity;
  uint8_t stop_half_bits;  // 1 (0.5 bit), 2 (1 bit), 3 (1.5 bits), 4 (2 bits)
  bool flow_control;       // drives RTS into the chip's CTS and honours the chip's RTS
};
constexpr HostSerialLine host_serial_line_8n1(uint32_t baud_rate, bool flow_control = false) {
  return HostSerialLine{baud_rate, 8, HostSerialParityNone, 2, flow_control};
}

// Errors of a character as its receiver saw it, and faults a peer can put
// on the line for the chip to see.
enum : uint8_t {
  HostSerialFramingError = 1,
  HostSerialParityError = 2,
  HostSerialNoise = 4,
};

struct HostSerialPeer {
  // A character from the chip has fully arrived.
  void (*receive)(void* context, uint16_t value, uint8_t errors);
  void* context;
  // Optional: how many of the chip's next characters the peer takes without
  // acting on them (no answer, no look at the clock or its pins), so that
  // the wire may hand them over later than their own time, at the latest
  // with the next one it acts on. A peer that says so calls
  // host_chip_serial_catch_up before anything else changes what it does
  // with them. Null: each character at its own time.
  size_t (*quiet)(void* context) = nullptr;
};

// The port of a U(S)ART's block (a row of the board names its block); a
// block that is no U(S)ART fails the wiring check.
HostSerialPort host_chip_serial_port(const HostPeripheral* bus);
// Puts a peer on the port's far end, replacing the one there; its send
// queue starts empty and it starts ready to receive.
void host_chip_serial_attach(HostSerialPort port, const HostSerialLine* line, HostSerialPeer peer);
// Leaves the far end unconnected: the chip's characters go nowhere.
void host_chip_serial_detach(HostSerialPort port);
// Queues characters for the chip; they go out back to back at the peer's
// rate, from the current clock time. `faults` go with each of them.
void host_chip_serial_send(HostSerialPort port, const uint8_t* data, size_t size, uint8_t faults = 0);
// Characters queued by the peer and not yet fully sent.
size_t host_chip_serial_send_pending(HostSerialPort port);
// Hands the peer every character that has fully arrived by now.
void host_chip_serial_catch_up(HostSerialPort port);
// The peer's readiness to receive (its RTS, the chip's CTS). Only a peer
// with flow control drives it.
void host_chip_serial_set_ready(HostSerialPort port, bool ready);
// The chip's RTS as the peer sees it: true while the chip takes data.
bool host_chip_serial_chip_ready(HostSerialPort port);
// The rate the chip's U(S)ART generates from its clock and dividers now.
uint32_t host_chip_serial_chip_baud_rate(HostSerialPort port);
// Characters the port's peer got with errors or that the chip's receiver
// lost to a full FIFO, since the peer was attached.
struct HostSerialCounters {
  uint32_t to_peer;
  uint32_t to_peer_errors;
  uint32_t to_chip;
  uint32_t to_chip_errors;
  uint32_t chip_overruns;
  uint32_t clock_entries;  // the wire's own clock entries that ran
};
HostSerialCounters host_chip_serial_counters(HostSerialPort port);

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
