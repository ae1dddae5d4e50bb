#include "soc/host_soc_i2c.h"

#include <cstdio>
#include <map>

#include "host_chip_model.h"
#include "host_chip_reset.h"

namespace host_chip_detail {
namespace {

constexpr uint64_t kKernelClockHz = 160'000'000;  // PCLK1
constexpr uint8_t kPortB = 1;
constexpr uint8_t kSclPin = 8;
constexpr uint8_t kSdaPin = 9;
constexpr int kAltFnI2c1 = 4;

struct Device {
  const HostI2cDeviceOps* ops;
  void* context;
};

enum class Phase : uint8_t {
  Idle,
  WaitBus,  // START asked while another party holds the bus
  Address,  // START and the address on the wire
  Tx,       // writing: a byte on the wire, or waiting for TXDR
  Rx,       // reading: a byte on the wire, or waiting for RXDR to be read
  Stall,    // end of a chunk: SCL held low (TC or TCR)
  Stopping,
};

struct I2c {
  uint32_t cr1, cr2, oar1, oar2, timingr;
  uint32_t flags;  // NACKF, STOPF, TC, TCR
  bool busy;       // our transfer holds the bus
  bool held;       // someone else holds it
  Phase phase;
  uint64_t phase_end;  // end of what is on the wire; 0 when nothing is
  bool read;
  bool restart;
  uint32_t left;  // bytes of the chunk not yet on the wire
  bool txdr_full;
  uint8_t txdr;
  bool rxdr_full;
  uint8_t rxdr;
  uint8_t shift;  // the byte being written on the wire
  Device* device;
  std::map<uint32_t, Device> devices;  // 7-bit address, or 10-bit | 0x8000
  // Recorded only while a test asks: a whole run's traffic would grow for ever.
  bool tracing;
  std::string trace;
};
I2c g_i2c1;

void record(const char* token) {
  if (!g_i2c1.tracing) return;
  if (!g_i2c1.trace.empty()) g_i2c1.trace += ' ';
  g_i2c1.trace += token;
}

// A value in hex with its suffix ("6B/W+", "A5-").
void record_hex(uint32_t value, int digits, const char* suffix) {
  if (!g_i2c1.tracing) return;
  char text[16];
  std::snprintf(text, sizeof text, "%0*X%s", digits, value, suffix);
  record(text);
}

// One SCL period, from the timing register.
uint64_t bit_ns() {
  uint32_t t = g_i2c1.timingr;
  uint64_t presc = ((t >> 28) & 0xF) + 1;
  uint64_t low = (t & 0xFF) + 1;
  uint64_t high = ((t >> 8) & 0xFF) + 1;
  return (low + high) * presc * 1'000'000'000 / kKernelClockHz;
}

bool wired() {
  return gpio_alternate_function(kPortB, kSclPin) == kAltFnI2c1 &&
         gpio_alternate_function(kPortB, kSdaPin) == kAltFnI2c1;
}

void reset_registers() {
  I2c& c = g_i2c1;
  if (c.busy && c.device != nullptr && c.device->ops->stop != nullptr) c.device->ops->stop(c.device->context);
  c.cr1 = c.cr2 = c.oar1 = c.oar2 = c.timingr = 0;
  c.flags = 0;
  c.busy = false;
  c.phase = Phase::Idle;
  c.phase_end = 0;
  c.txdr_full = c.rxdr_full = false;
  c.left = 0;
  c.device = nullptr;
}

uint32_t nbytes() { return (g_i2c1.cr2 & kI2cCr2NbytesMask) >> kI2cCr2NbytesShift; }

void begin_stop(uint64_t at) {
  g_i2c1.phase = Phase::Stopping;
  g_i2c1.phase_end = at + bit_ns();
}

// The chunk has all its bytes on the wire: pause, or end the transfer.
void end_chunk(uint64_t at) {
  I2c& c = g_i2c1;
  if (c.cr2 & kI2cCr2Reload) {
    c.flags |= kI2cIsrTcr;
    c.phase = Phase::Stall;
    c.phase_end = 0;
    record("~");
  } else if (c.cr2 & kI2cCr2AutoEnd) {
    begin_stop(at);
  } else {
    c.flags |= kI2cIsrTc;
    c.phase = Phase::Stall;
    c.phase_end = 0;
    record("~");
  }
}

// Puts the next byte on the wire when there is one to send or to receive.
void next_byte(uint64_t at) {
  I2c& c = g_i2c1;
  if (c.left == 0) {
    end_chunk(at);
    return;
  }
  if (c.read) {
    c.phase = Phase::Rx;
    c.phase_end = at + 9 * bit_ns();
  } else if (c.txdr_full) {
    c.phase = Phase::Tx;
    c.txdr_full = false;
    c.shift = c.txdr;
    c.phase_end = at + 9 * bit_ns();
  } else {
    c.phase = Phase::Tx;
    c.phase_end = 0;  // SCL stretched until TXDR is written
  }
}

void begin_address(uint64_t at) {
  I2c& c = g_i2c1;
  c.read = (c.cr2 & kI2cCr2RdWrn) != 0;
  c.left = nbytes();
  c.cr2 &= ~kI2cCr2Start;
  c.busy = true;
  c.phase = Phase::Address;
  uint64_t bytes = 1;
  if (c.cr2 & kI2cCr2Add10) bytes = c.read && !(c.cr2 & kI2cCr2Head10R) ? 3 : (c.read ? 1 : 2);
  c.phase_end = at + (1 + 9 * bytes) * bit_ns();
}

void finish_address(uint64_t at) {
  I2c& c = g_i2c1;
  bool ten = (c.cr2 & kI2cCr2Add10) != 0;
  uint32_t address = ten ? (c.cr2 & kI2cCr2SaddMask) : (c.cr2 & 0xFE) >> 1;
  record(c.restart ? "Sr" : "S");
  Device* device = nullptr;
  if (wired()) {
    auto it = c.devices.find(ten ? address | 0x8000 : address);
    if (it != c.devices.end()) device = &it->second;
  }
  bool ack = device != nullptr && (device->ops->start == nullptr || device->ops->start(device->context, c.read));
  record_hex(address, ten ? 3 : 2, c.read ? (ack ? "/R+" : "/R-") : (ack ? "/W+" : "/W-"));
  if (!ack) {
    c.flags |= kI2cIsrNackf;
    c.device = nullptr;
    begin_stop(at);
    return;
  }
  c.device = device;
  next_byte(at);
}

void finish_tx(uint64_t at) {
  I2c& c = g_i2c1;
  uint8_t byte = c.shift;
  bool ack = c.device->ops->write == nullptr || c.device->ops->write(c.device->context, byte);
  record_hex(byte, 2, ack ? "+" : "-");
  --c.left;
  if (!ack) {
    c.flags |= kI2cIsrNackf;
    c.txdr_full = false;
    begin_stop(at);
    return;
  }
  next_byte(at);
}

void finish_rx(uint64_t at) {
  I2c& c = g_i2c1;
  if (c.rxdr_full) {
    // RXDR still holds the last byte: the master stretches SCL.
    c.phase_end = 0;
    return;
  }
  uint8_t byte = c.device->ops->read != nullptr ? c.device->ops->read(c.device->context) : 0xFF;
  --c.left;
  // The master does not acknowledge the last byte before a STOP or restart.
  bool ack = c.left > 0 || (c.cr2 & kI2cCr2Reload);
  record_hex(byte, 2, ack ? "+" : "-");
  c.rxdr = byte;
  c.rxdr_full = true;
  next_byte(at);
}

// Brings the controller up to the clock.
void advance() {
  I2c& c = g_i2c1;
  uint64_t now = now_ns();
  for (;;) {
    if (c.phase == Phase::WaitBus) {
      if (c.held) return;
      begin_address(now);
      continue;
    }
    if (c.phase_end == 0 || c.phase_end > now) {
      // A read stalled on a full RXDR goes on once it is empty.
      if (c.phase == Phase::Rx && c.phase_end == 0 && !c.rxdr_full) {
        c.phase_end = now;
        continue;
      }
      return;
    }
    uint64_t at = c.phase_end;
    switch (c.phase) {
      case Phase::Address: finish_address(at); break;
      case Phase::Tx: finish_tx(at); break;
      case Phase::Rx: finish_rx(at); break;
      case Phase::Stopping:
        record("P");
        if (c.device != nullptr && c.device->ops->stop != nullptr) c.device->ops->stop(c.device->context);
        c.device = nullptr;
        c.busy = false;
        c.flags |= kI2cIsrStopf;
        c.phase = Phase::Idle;
        c.phase_end = 0;
        break;
      default: c.phase_end = 0; break;
    }
  }
}

bool usable() {
  if (!clocked(BusApb1Grp1, 21)) {
    // Held in reset or unclocked: every register is at its reset value.
    if (g_i2c1.cr1 != 0 || g_i2c1.busy || g_i2c1.timingr != 0) reset_registers();
    return false;
  }
  return true;
}

uint32_t isr() {
  const I2c& c = g_i2c1;
  uint32_t v = c.flags;
  if (!c.txdr_full) v |= kI2cIsrTxe;
  // TXIS: the next byte to send is wanted.
  if (c.phase == Phase::Tx && !c.txdr_full && c.left > (c.phase_end != 0 ? 1u : 0u)) v |= kI2cIsrTxis;
  if (c.rxdr_full) v |= kI2cIsrRxne;
  if (c.busy || c.held) v |= kI2cIsrBusy;
  return v;
}

uint32_t i2c_read(void*, uint32_t reg) {
  if (!usable()) return 0;
  advance();
  I2c& c = g_i2c1;
  switch (reg) {
    case HostI2cCr1: return c.cr1;
    case HostI2cCr2: return c.cr2;
    case HostI2cOar1: return c.oar1;
    case HostI2cOar2: return c.oar2;
    case HostI2cTimingr: return c.timingr;
    case HostI2cIsr: return isr();
    case HostI2cRxdr: {
      uint8_t byte = c.rxdr;
      c.rxdr_full = false;
      advance();
      return byte;
    }
    default: return 0;
  }
}

void write_cr2(uint32_t value) {
  I2c& c = g_i2c1;
  if (!(c.cr1 & kI2cCr1Pe)) {
    c.cr2 = value & ~(kI2cCr2Start | kI2cCr2Stop);
    return;
  }
  bool start = (value & kI2cCr2Start) != 0;
  bool stop = (value & kI2cCr2Stop) != 0;
  if (c.phase == Phase::Stall && (c.flags & kI2cIsrTcr) && !start) {
    // RELOAD: the next chunk of the same transfer.
    c.cr2 = value;
    c.flags &= ~kI2cIsrTcr;
    c.left = nbytes();
    next_byte(now_ns());
    return;
  }
  c.cr2 = value & ~kI2cCr2Stop;
  if (start) {
    c.flags &= ~(kI2cIsrTc | kI2cIsrTcr);
    c.restart = c.busy;
    if (c.busy) {
      begin_address(now_ns());
    } else {
      c.phase = Phase::WaitBus;
    }
    advance();
  } else if (stop && c.phase == Phase::Stall) {
    c.flags &= ~kI2cIsrTc;
    begin_stop(now_ns());
  }
}

void i2c_write(void*, uint32_t reg, uint32_t value) {
  if (!usable()) return;
  advance();
  I2c& c = g_i2c1;
  switch (reg) {
    case HostI2cCr1:
      if ((c.cr1 & kI2cCr1Pe) && !(value & kI2cCr1Pe)) {
        // Turning the controller off releases the bus and clears its state.
        c.flags = 0;
        c.busy = false;
        c.phase = Phase::Idle;
        c.phase_end = 0;
        c.txdr_full = c.rxdr_full = false;
        c.device = nullptr;
      }
      c.cr1 = value;
      break;
    case HostI2cCr2: write_cr2(value); break;
    case HostI2cOar1: c.oar1 = value; break;
    case HostI2cOar2: c.oar2 = value; break;
    case HostI2cTimingr:
      if (!(c.cr1 & kI2cCr1Pe)) c.timingr = value;
      break;
    case HostI2cIcr: c.flags &= ~(value & (kI2cIcrNackCf | kI2cIcrStopCf)); break;
    case HostI2cTxdr:
      if (!c.txdr_full) {
        c.txdr = static_cast<uint8_t>(value);
        c.txdr_full = true;
        if (c.phase == Phase::Tx && c.phase_end == 0) next_byte(now_ns());
      }
      break;
    default: break;
  }
  advance();
}
constexpr HostPeripheralOps kI2cOps{i2c_read, i2c_write, nullptr};

}  // namespace

void i2c_reset() {
  reset_registers();
  g_i2c1.devices.clear();
  g_i2c1.held = false;
  g_i2c1.tracing = false;
  g_i2c1.trace.clear();
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_i2c1{&kI2cOps, nullptr};

namespace {

// Each call names its bus: the board has one, and anything else is a wiring fault.
void check_bus(const HostPeripheral* bus) {
  wiring_check(bus == &host_chip_i2c1, "an I2C call on a block that is no I2C bus");
}

}  // namespace

void host_chip_i2c_attach(HostPeripheral* bus, uint16_t address, bool ten_bit, const HostI2cDeviceOps* ops,
                          void* context) {
  ChipLock lock(chip_mutex());
  check_bus(bus);
  uint32_t key = ten_bit ? (address & 0x3FFu) | 0x8000u : address & 0x7Fu;
  if (ops == nullptr) {
    g_i2c1.devices.erase(key);
  } else {
    g_i2c1.devices[key] = Device{ops, context};
  }
}

void host_chip_i2c_hold_bus(HostPeripheral* bus, bool held) {
  ChipLock lock(chip_mutex());
  check_bus(bus);
  advance();
  g_i2c1.held = held;
  advance();
}

std::string host_chip_i2c_trace(HostPeripheral* bus) {
  ChipLock lock(chip_mutex());
  check_bus(bus);
  advance();
  return g_i2c1.trace;
}

void host_chip_i2c_clear_trace(HostPeripheral* bus) {
  ChipLock lock(chip_mutex());
  check_bus(bus);
  g_i2c1.trace.clear();
}

void host_chip_i2c_record_trace(HostPeripheral* bus, bool on) {
  ChipLock lock(chip_mutex());
  check_bus(bus);
  advance();  // what was on the wire before is not recorded
  g_i2c1.tracing = on;
  g_i2c1.trace.clear();
}
