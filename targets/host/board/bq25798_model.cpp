/*
 * Simulates the charger chip together with its supply and cell. advance() carries the cell's
 * charge up to now and checks the watchdog, settle() picks the current and charge state from
 * registers, supply and faults, and raise_flags() latches what changed and pulses the interrupt
 * line. No timer drives the cell: a bus transaction or a call from outside has to run advance().
 * Changes of USB, load or battery fault run it before they take effect, so past time is counted
 * under the old conditions.
 */
#include "board/bq25798_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "board/host_board_chip.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip_model.h"
#include "soc/host_soc_i2c.h"

using namespace host_chip_detail;

namespace {

constexpr uint64_t kInterruptPulseNs = 256'000;
constexpr uint64_t kSdrvDelayNs = 10'000'000'000ull;
constexpr uint64_t kStepNs = 1'000'000'000ull;
constexpr uint8_t kRegCount = 0x49;

constexpr uint8_t kRegVreg = 0x01, kRegIchg = 0x03, kRegIindpm = 0x06, kRegPrecharge = 0x08, kRegTermination = 0x09;
constexpr uint8_t kRegControl0 = 0x0F, kRegControl1 = 0x10, kRegControl2 = 0x11;
constexpr uint8_t kRegStatus0 = 0x1B, kRegFault1 = 0x21, kRegFlag0 = 0x22, kRegFlagLast = 0x27, kRegMask0 = 0x28;
constexpr uint8_t kRegAdcControl = 0x2E, kRegAdcFirst = 0x31;
constexpr uint8_t kRegIbus = 0x31, kRegIbat = 0x33, kRegVbus = 0x35, kRegVac1 = 0x37, kRegVbat = 0x3B, kRegVsys = 0x3D,
                  kRegTs = 0x3F, kRegTdie = 0x41;

constexpr uint8_t kRegRst = 1u << 6;
constexpr uint8_t kEnChg = 1u << 5, kEnHiz = 1u << 2;
constexpr uint8_t kWdRst = 1u << 3;
constexpr uint8_t kAdcEn = 1u << 7;

// Flag bits, as the word of 0x22..0x25 (0x22 in the low byte).
constexpr uint32_t kFlagVbusPresent = 1u << 0, kFlagPowerGood = 1u << 3, kFlagWd = 1u << 5;
constexpr uint32_t kFlagVbatPresent = 1u << 9, kFlagVbusStatus = 1u << 12, kFlagChargeStatus = 1u << 15;
constexpr uint32_t kFlagTsHot = 1u << 24;

enum ChargeStat : uint8_t { kNot = 0, kPre = 2, kFast = 3, kTaper = 4, kTermination = 7 };

// Indexed by the low three bits of CONTROL1; 0 turns the watchdog off. The reset value 0x85 gives
// 5, which is 40 s.
constexpr uint64_t kWatchdogNs[8] = {0,
                                     500'000'000ull,
                                     1'000'000'000ull,
                                     2'000'000'000ull,
                                     20'000'000'000ull,
                                     40'000'000'000ull,
                                     80'000'000'000ull,
                                     160'000'000'000ull};

// Power-on values of the registers the firmware uses (one-cell settings).
constexpr uint8_t kResetValues[kRegCount] = {
    /*00*/ 0x0C, 0x01, 0xA4, 0x00, 0x64, 0x24, 0x01, 0x2C, 0xC3, 0x05, 0x7A, 0x00, 0xDC, 0x4B, 0x3D, 0xA2,
    /*10*/ 0x85, 0x78, 0x00, 0x94, 0x16, 0x00, 0xC0, 0x7A, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /*20*/ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,
    /*30*/ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /*40*/ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18,
};

// Open-circuit voltage per 5 percent of charge, mV.
constexpr uint16_t kOcv[21] = {2630, 3003, 3147, 3243, 3339, 3424, 3492, 3558, 3605, 3674, 3737,
                               3787, 3829, 3865, 3902, 3959, 4019, 4066, 4091, 4116, 4230};
constexpr double kInternalOhm = 0.1;
constexpr double kEfficiency = 0.9;
constexpr int32_t kRechargeBelowMv = 200;
constexpr uint16_t kTsNormal = 606;  // 59.2 % of the reference: 25 C
constexpr uint16_t kTsHot = 205;     // 20 %: about 89 C

bool read_only(uint8_t reg) { return (reg >= kRegStatus0 && reg <= kRegFlagLast) || reg >= kRegAdcFirst; }

}  // namespace

struct Bq25798Model {
  uint8_t regs[kRegCount];
  uint32_t flags;  // pending flag bits of 0x22..0x25 (cleared when read)
  uint8_t pointer;
  bool first;
  const HostBoardChip* chip;  // where it is wired; null: off the board
  Bq25798Supply supply;
  Bq25798BatteryFault fault = Bq25798BatteryFaultNone;
  // The cell's present charge, moved by advance(); supply.charge_permille is only where it starts.
  double charge_mah;
  int32_t battery_ma;  // positive while charging
  uint8_t chg_stat;
  uint64_t last_ns;
  uint64_t watchdog_kick_ns;
  bool pulse_set;
  uint64_t pulse_id;
  bool action_set;
  uint64_t action_id;
  uint8_t action;
  uint32_t bad_writes;
  uint32_t interrupts;
};

namespace {

// The high byte is at the lower address: the reset bytes 0x01, 0xA4 at VREG give 420, which in 10
// mV steps is 4,200 mV.
uint16_t reg16(const Bq25798Model& m, uint8_t reg) { return static_cast<uint16_t>(m.regs[reg] << 8 | m.regs[reg + 1]); }

void set16(Bq25798Model& m, uint8_t reg, uint16_t value) {
  m.regs[reg] = static_cast<uint8_t>(value >> 8);
  m.regs[reg + 1] = static_cast<uint8_t>(value);
}

bool battery(const Bq25798Model& m) { return m.supply.battery_present && m.fault != Bq25798BatteryFaultRemoved; }

// At least 1 mAh, because the charge is divided by it.
double capacity(const Bq25798Model& m) { return std::max<uint32_t>(m.supply.capacity_mah, 1); }

double ocv_mv(const Bq25798Model& m) {
  double percent = std::clamp(m.charge_mah / capacity(m) * 100.0, 0.0, 100.0);
  // Held at 19 so that a full cell still has a next table entry. At 52 percent i is 10, and the
  // result is 3737 + (3787 - 3737) x 2 / 5 = 3757 mV.
  int i = std::min(static_cast<int>(percent / 5.0), 19);
  return kOcv[i] + (kOcv[i + 1] - kOcv[i]) * (percent - 5.0 * i) / 5.0;
}

double battery_mv(const Bq25798Model& m) {
  if (!battery(m)) return 0;
  // mA times ohm is mV: charging at 1,000 mA lifts the terminals 100 mV above the open-circuit
  // voltage, and a discharge pulls them below it.
  return ocv_mv(m) + m.battery_ma * kInternalOhm;
}

double vsys_mv(const Bq25798Model& m) {
  double vbat = battery_mv(m);
  // USB keeps the system at 3,700 mV or more even with an empty or missing cell.
  if (m.supply.usb_present) return std::max(vbat + 50.0, 3700.0);
  return vbat;
}

// The charge current and state for the present conditions.
void settle(Bq25798Model& m) {
  const bool charging_on = (m.regs[kRegControl0] & kEnChg) && !(m.regs[kRegControl0] & kEnHiz);
  if (!battery(m)) {
    m.battery_ma = 0;
    m.chg_stat = kNot;
    return;
  }
  if (!m.supply.usb_present) {
    m.battery_ma = -static_cast<int32_t>(m.supply.load_ma);
    m.chg_stat = kNot;
    return;
  }
  if (!charging_on || m.fault == Bq25798BatteryFaultHot) {
    m.battery_ma = 0;
    m.chg_stat = kNot;
    return;
  }
  const double vreg = (reg16(m, kRegVreg) & 0x7FF) * 10.0;
  const double ocv = ocv_mv(m);
  // Once finished, charging stays off until the open-circuit voltage is 200 mV below the target,
  // 4,000 mV for a target of 4,200; without this gap a small drop would start it again. The test
  // needs the old chg_stat, so it comes before a new one is chosen.
  if (m.chg_stat == kTermination && ocv > vreg - kRechargeBelowMv) {
    m.battery_ma = 0;
    return;
  }
  const double ichg = (reg16(m, kRegIchg) & 0x1FF) * 10.0;
  const double iindpm = (reg16(m, kRegIindpm) & 0x1FF) * 10.0;
  // In microwatts, as mV times mA. At 5,000 mV and the reset limit of 3,000 mA it is 13,500,000.
  // Without a load that could charge a cell at 3,737 mV with about 3,612 mA, which the reset ICHG
  // then cuts to 1,000 mA.
  const double input_power = m.supply.vbus_mv * iindpm * kEfficiency;
  const double vsys = std::max(ocv + 50.0, 3700.0);
  const double spare = std::max(0.0, input_power - m.supply.load_ma * vsys) / std::max(ocv, 2500.0);
  double current = std::min(ichg, spare);
  uint8_t stat = kFast;
  // Below 3,000 mV the precharge limit applies as well, 3 x 40 = 120 mA at reset.
  if (ocv < 3000) {
    current = std::min(current, (m.regs[kRegPrecharge] & 0x3F) * 40.0);
    stat = kPre;
  } else if (ocv + current * kInternalOhm >= vreg) {
    // The current that puts the terminals exactly at the target: from 4,116 mV to 4,200 mV across
    // 0.1 ohm is 840 mA. Under the termination limit, 5 x 40 = 200 mA at reset, it becomes 0 and
    // charging is finished.
    current = std::max(0.0, (vreg - ocv) / kInternalOhm);
    stat = kTaper;
    if (current < (m.regs[kRegTermination] & 0x1F) * 40.0) {
      current = 0;
      stat = kTermination;
    }
  }
  m.battery_ma = static_cast<int32_t>(current);
  m.chg_stat = stat;
}

void release_pulse(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<Bq25798Model*>(context);
  m.pulse_set = false;
  if (m.chip != nullptr) host_chip_pin_drive(m.chip->interrupt, HostPinPullUp);
}

void raise_flags(Bq25798Model& m, uint32_t flags) {
  // Masked flags are latched too and can be polled; only the pulse depends on the masks.
  m.flags |= flags;
  // The four mask registers are put together in the order of the flag word, so bit n masks flag n.
  const uint32_t masks = static_cast<uint32_t>(m.regs[kRegMask0]) | m.regs[kRegMask0 + 1] << 8 |
                         m.regs[kRegMask0 + 2] << 16 | static_cast<uint32_t>(m.regs[kRegMask0 + 3]) << 24;
  // Flags that come during a pulse join it: there is no second pulse and no count in `interrupts`.
  if (!(flags & ~masks) || m.pulse_set) return;
  ++m.interrupts;
  // Open drain, active low.
  if (m.chip != nullptr) host_chip_pin_drive(m.chip->interrupt, HostPinLow);
  m.pulse_id = kernel_clock_schedule(now_ns() + kInterruptPulseNs, release_pulse, &m);
  m.pulse_set = true;
}

// Settles the new conditions and raises the flags of what changed.
void settle_and_flag(Bq25798Model& m) {
  const uint8_t old_stat = m.chg_stat;
  settle(m);
  if (m.chg_stat != old_stat) raise_flags(m, kFlagChargeStatus);
}

// Restarts the watchdog too; otherwise advance() would find it run out on each call and wipe the
// registers again. Pending flags stay.
void registers_reset(Bq25798Model& m) {
  std::copy(std::begin(kResetValues), std::end(kResetValues), m.regs);
  m.watchdog_kick_ns = now_ns();
}

// Neither USB nor a cell holds the system up (a cell taken out, or USB
// pulled without one): the power is cut.
void cut_if_unpowered(const Bq25798Model& m) {
  if (m.chip != nullptr && !m.supply.usb_present && !battery(m)) host_chip_power_off();
}

// Integrates the cell from the last time to now.
void advance(Bq25798Model& m) {
  const uint64_t now = now_ns();
  while (m.last_ns < now) {
    // The steps are short because the current from settle() depends on the charge it changes.
    // 1,000 mA for one second adds 1,000 / 3,600 = 0.28 mAh.
    const uint64_t step = std::min(now - m.last_ns, kStepNs);
    const double hours = static_cast<double>(step) / 3.6e12;
    m.charge_mah = std::clamp(m.charge_mah + m.battery_ma * hours, 0.0, capacity(m));
    m.last_ns += step;
    settle_and_flag(m);
    if (battery(m) && !m.supply.usb_present && m.charge_mah <= 0.0 && m.chip != nullptr) {
      // The cell is flat: the system browns out.
      host_chip_power_off();
    }
  }
  // Expiry is noticed here, not by a timer. The reset values may change the charge current, hence
  // the second settling.
  const uint64_t watchdog = kWatchdogNs[m.regs[kRegControl1] & 7];
  if (watchdog != 0 && now - m.watchdog_kick_ns >= watchdog) {
    registers_reset(m);
    raise_flags(m, kFlagWd);
    settle_and_flag(m);
  }
}

// Negative values become 16-bit two's complement: -250 mA reads as 0xFF06.
uint16_t adc_count(double value) { return static_cast<uint16_t>(static_cast<int16_t>(std::lround(value))); }

void latch_adc(Bq25798Model& m) {
  if (!(m.regs[kRegAdcControl] & kAdcEn)) return;
  const double vbat = battery_mv(m);
  const double vsys = vsys_mv(m);
  const double vbus = m.supply.usb_present ? m.supply.vbus_mv : 0.0;
  double ibus = 0;
  if (m.supply.usb_present) {
    // The power that system and cell take, over the efficiency: charging at 1,000 mA and 3,837 mV
    // from 5,000 mV without a load needs 3,837,000 / 4,500 = 853 mA.
    ibus = (m.supply.load_ma * vsys + std::max(m.battery_ma, 0) * vbat) / (kEfficiency * vbus);
  }
  set16(m, kRegIbus, adc_count(ibus));
  set16(m, kRegIbat, adc_count(m.battery_ma));
  set16(m, kRegVbus, adc_count(vbus));
  set16(m, kRegVac1, adc_count(vbus));
  set16(m, kRegVbat, adc_count(vbat));
  set16(m, kRegVsys, adc_count(vsys));
  set16(m, kRegTs, m.fault == Bq25798BatteryFaultHot ? kTsHot : kTsNormal);
  set16(m, kRegTdie, static_cast<uint16_t>(static_cast<int16_t>(m.supply.die_celsius_x2)));
}

// Worked out afresh from the model's state; the bytes in `regs` at these addresses are not used.
uint8_t status_register(const Bq25798Model& m, uint8_t reg) {
  const bool usb = m.supply.usb_present;
  switch (reg) {
    case 0x1B: {
      const uint64_t watchdog = kWatchdogNs[m.regs[kRegControl1] & 7];
      const bool wd = watchdog != 0 && now_ns() - m.watchdog_kick_ns >= watchdog;
      return static_cast<uint8_t>((usb ? 0x0B : 0) | (wd ? 0x20 : 0));
    }
    // The charge state goes in the top three bits: fast charging on USB is 3 << 5 | 5 << 1 = 0x6A.
    case 0x1C: return static_cast<uint8_t>((usb ? 5u << 1 : 0) | m.chg_stat << 5);
    case 0x1D: return battery(m) ? 0x01 : 0;
    case 0x1F: return m.fault == Bq25798BatteryFaultHot ? 0x01 : 0;
    default: return 0;
  }
}

uint8_t read_register(Bq25798Model& m, uint8_t reg) {
  if (reg >= kRegCount) return 0;
  if (reg >= kRegStatus0 && reg <= kRegFault1) return status_register(m, reg);
  if (reg >= kRegFlag0 && reg <= kRegFlag0 + 3) {
    const uint8_t shift = static_cast<uint8_t>(8 * (reg - kRegFlag0));
    const auto value = static_cast<uint8_t>(m.flags >> shift);
    // Reading clears only the byte that was read, so flags in the other three wait for their own
    // read.
    m.flags &= ~(0xFFu << shift);
    return value;
  }
  // A conversion is taken when a read reaches the first byte of IBUS or VBAT. Other result bytes
  // come from the last one, so both halves of a value belong together.
  if (reg == kRegAdcFirst) latch_adc(m);
  if (reg == kRegVbat) latch_adc(m);
  return m.regs[reg];
}

void act(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<Bq25798Model*>(context);
  m.action_set = false;
  // Copied and cleared before the power call, so the request is no longer pending whatever that
  // call does.
  const uint8_t action = m.action;
  m.action = 0;
  m.regs[kRegControl2] &= static_cast<uint8_t>(~0x06);
  if (m.chip == nullptr) return;
  if (action == 1 || action == 2) host_chip_power_off();
  if (action == 3) host_chip_reset(HostResetPowerCycle);
}

void write_register(Bq25798Model& m, uint8_t reg, uint8_t value) {
  if (reg >= kRegCount || read_only(reg)) {
    ++m.bad_writes;
    return;
  }
  // Drops the pending flags as well, unlike the watchdog's reset, and stores nothing of the
  // written byte.
  if (reg == kRegTermination && (value & kRegRst)) {
    registers_reset(m);
    m.flags = 0;
    settle_and_flag(m);
    return;
  }
  m.regs[reg] = value;
  if (reg == kRegControl1 && (value & kWdRst)) {
    m.watchdog_kick_ns = now_ns();
    m.regs[reg] &= static_cast<uint8_t>(~kWdRst);
  }
  if (reg == kRegControl2) {
    const uint8_t sdrv = (value >> 1) & 3;
    // Each write here replaces a pending request, so one with these bits at 0 calls it off. 0x04
    // asks for action 2 after 10 s, 0x05 for the same without the delay.
    if (m.action_set) kernel_clock_cancel(m.action_id);
    m.action_set = false;
    m.action = sdrv;
    if (sdrv != 0) {
      // At the end of the transaction, or after the chip's delay.
      m.action_id = kernel_clock_schedule(now_ns() + ((value & 1) ? 0 : kSdrvDelayNs), act, &m);
      m.action_set = true;
    }
  }
  settle_and_flag(m);
}

bool on_start(void* context, bool read) {
  auto& m = *static_cast<Bq25798Model*>(context);
  if (!read) m.first = true;
  advance(m);
  return true;
}

bool on_write(void* context, uint8_t byte) {
  auto& m = *static_cast<Bq25798Model*>(context);
  if (m.first) {
    m.first = false;
    m.pointer = byte;
    return true;
  }
  write_register(m, m.pointer, byte);
  ++m.pointer;
  return true;
}

uint8_t on_read(void* context) {
  auto& m = *static_cast<Bq25798Model*>(context);
  return read_register(m, m.pointer++);
}

const HostI2cDeviceOps kOps{on_start, on_write, on_read, nullptr};

// Without this a clock entry could call back into a model that has been deleted or moved to
// another chip.
void cancel_timers(Bq25798Model& m) {
  if (m.pulse_set) kernel_clock_cancel(m.pulse_id);
  if (m.action_set) kernel_clock_cancel(m.action_id);
  m.pulse_set = m.action_set = false;
  m.action = 0;
}

void power_on_state(Bq25798Model& m) {
  registers_reset(m);
  m.flags = 0;
  m.pointer = 0;
  m.first = true;
  m.last_ns = now_ns();
  // Starts from the supply's setting, held to 1,000 permille; charge gained or lost before is
  // forgotten.
  m.charge_mah = capacity(m) * std::min<uint32_t>(m.supply.charge_permille, 1000) / 1000.0;
  m.chg_stat = kNot;
  // settle() alone, so that starting up raises no flag and no interrupt.
  settle(m);
}

}  // namespace

Bq25798Model* bq25798_model_alloc() {
  auto* m = new Bq25798Model{};
  power_on_state(*m);
  return m;
}

void bq25798_model_free(Bq25798Model* model) {
  bq25798_model_attach(model, nullptr);
  delete model;
}

void bq25798_model_attach(Bq25798Model* model, const HostBoardChip* chip) {
  ChipLock lock(chip_mutex());
  cancel_timers(*model);
  if (const HostBoardChip* was = model->chip; was != nullptr && was != chip) {
    host_chip_i2c_attach(was->bus, was->address, false, nullptr, model);
    host_chip_pin_drive(was->interrupt, HostPinRelease);
  }
  model->chip = chip;
  if (chip != nullptr) {
    host_chip_i2c_attach(chip->bus, chip->address, false, &kOps, model);
    // The board's pull-up holds the line high while nobody pulls it.
    host_chip_pin_drive(chip->interrupt, HostPinPullUp);
  }
  // Fault and counters start anew with each attach, while the supply settings are kept.
  model->fault = Bq25798BatteryFaultNone;
  model->bad_writes = 0;
  model->interrupts = 0;
  power_on_state(*model);
}

void bq25798_model_set_supply(Bq25798Model* model, const Bq25798Supply& supply) {
  ChipLock lock(chip_mutex());
  model->supply = supply;
  // A new supply is a new power-on: the registers return to their reset values and no flag reports
  // the change.
  power_on_state(*model);
}

Bq25798Supply bq25798_model_supply(Bq25798Model* model) {
  ChipLock lock(chip_mutex());
  // charge_permille in it is the starting charge; bq25798_model_charge_permille gives the present
  // one.
  return model->supply;
}

void bq25798_model_set_usb(Bq25798Model* model, bool present) {
  ChipLock lock(chip_mutex());
  advance(*model);
  if (model->supply.usb_present == present) return;
  model->supply.usb_present = present;
  if (!present) model->supply.vbus_mv = 5000;  // the next source starts at 5 V again
  raise_flags(*model, kFlagVbusPresent | kFlagPowerGood | kFlagVbusStatus);
  settle_and_flag(*model);
  cut_if_unpowered(*model);
}

void bq25798_model_set_vbus_mv(Bq25798Model* model, uint32_t mv) {
  ChipLock lock(chip_mutex());
  advance(*model);
  model->supply.vbus_mv = mv;
  settle_and_flag(*model);
}

void bq25798_model_set_battery_fault(Bq25798Model* model, Bq25798BatteryFault fault) {
  ChipLock lock(chip_mutex());
  advance(*model);
  // The old state is taken before the new fault is stored. Going from removed to hot brings the
  // cell back and heats it, which raises both flags.
  const bool was_present = battery(*model);
  const bool was_hot = model->fault == Bq25798BatteryFaultHot;
  model->fault = fault;
  uint32_t flags = 0;
  if (battery(*model) != was_present) flags |= kFlagVbatPresent;
  if ((fault == Bq25798BatteryFaultHot) != was_hot) flags |= kFlagTsHot;
  if (flags != 0) raise_flags(*model, flags);
  settle_and_flag(*model);
  cut_if_unpowered(*model);
}

void bq25798_model_set_charge_permille(Bq25798Model* model, uint32_t permille) {
  ChipLock lock(chip_mutex());
  advance(*model);
  model->charge_mah = capacity(*model) * std::min<uint32_t>(permille, 1000) / 1000.0;
  settle_and_flag(*model);
}

void bq25798_model_set_load_ma(Bq25798Model* model, uint32_t ma) {
  ChipLock lock(chip_mutex());
  advance(*model);
  model->supply.load_ma = ma;
  settle_and_flag(*model);
}

void bq25798_model_set_die_celsius_x2(Bq25798Model* model, int32_t half_degrees) {
  ChipLock lock(chip_mutex());
  // No settling is needed: the die temperature enters only the ADC results, at the next
  // conversion.
  model->supply.die_celsius_x2 = half_degrees;
}

// A look from outside: unlike read_register it leaves the flags set and takes no ADC conversion.
uint8_t bq25798_model_register(Bq25798Model* model, uint8_t reg) {
  ChipLock lock(chip_mutex());
  advance(*model);
  if (reg >= kRegStatus0 && reg <= kRegFault1) return status_register(*model, reg);
  if (reg >= kRegFlag0 && reg <= kRegFlag0 + 3) return static_cast<uint8_t>(model->flags >> (8 * (reg - kRegFlag0)));
  return reg < kRegCount ? model->regs[reg] : 0;
}

uint32_t bq25798_model_charge_permille(Bq25798Model* model) {
  ChipLock lock(chip_mutex());
  advance(*model);
  return static_cast<uint32_t>(std::lround(model->charge_mah / capacity(*model) * 1000.0));
}

uint32_t bq25798_model_battery_mv(Bq25798Model* model) {
  ChipLock lock(chip_mutex());
  advance(*model);
  return static_cast<uint32_t>(std::lround(battery_mv(*model)));
}

int32_t bq25798_model_battery_ma(Bq25798Model* model) {
  ChipLock lock(chip_mutex());
  advance(*model);
  return model->battery_ma;
}

uint32_t bq25798_model_bad_writes(Bq25798Model* model) {
  ChipLock lock(chip_mutex());
  return model->bad_writes;
}

uint32_t bq25798_model_interrupts(Bq25798Model* model) {
  ChipLock lock(chip_mutex());
  return model->interrupts;
}

namespace {

bool number(std::string_view text, uint32_t max, uint32_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  // The whole text must be digits: from_chars refuses an empty text, a sign, a leading space and a
  // number past 32 bits, and `ptr == end` refuses anything left over.
  return ec == std::errc() && ptr == end && *value <= max;
}

}  // namespace

// A line that matches nothing, or whose number is out of range, changes nothing and gives false.
// Charge is given in percent and passed on in permille: `battery charge 80` sets 800.
bool bq25798_model_line(Bq25798Model* model, std::string_view line) {
  uint32_t value = 0;
  if (line == "usb plug") {
    bq25798_model_set_usb(model, true);
  } else if (line == "usb unplug") {
    bq25798_model_set_usb(model, false);
  } else if (line == "battery fault none") {
    bq25798_model_set_battery_fault(model, Bq25798BatteryFaultNone);
  } else if (line == "battery fault removed") {
    bq25798_model_set_battery_fault(model, Bq25798BatteryFaultRemoved);
  } else if (line == "battery fault hot") {
    bq25798_model_set_battery_fault(model, Bq25798BatteryFaultHot);
  } else if (line.starts_with("battery charge ") && number(line.substr(15), 100, &value)) {
    bq25798_model_set_charge_permille(model, value * 10);
  } else if (line.starts_with("load ") && number(line.substr(5), 10000, &value)) {
    bq25798_model_set_load_ma(model, value);
  } else {
    return false;
  }
  return true;
}
