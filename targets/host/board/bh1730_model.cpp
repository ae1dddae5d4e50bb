/*
 * Simulates the light sensor behind the I2C device callbacks, with no timer for its ADC: advance()
 * works out from the clock which cycles have ended and latches their counts. Bus traffic, light
 * changes and register reads call it first, so that finished cycles are latched before anything
 * changes. The bus side works with a command flag and a register pointer, the test side sets
 * light, faults and scripts, and both meet in Bh1730Model under the chip lock. Only scripted light
 * uses the clock's schedule, through on_script_step.
 */
#include "board/bh1730_model.h"

#include <algorithm>
#include <cmath>

#include "board/host_board_chip.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip_model.h"
#include "soc/host_soc_i2c.h"

using namespace host_chip_detail;

namespace {

constexpr uint8_t kCommandBit = 0x80;
constexpr uint8_t kSpecialMask = 0xE0;
constexpr uint8_t kSpecial = 0xE0;
constexpr uint8_t kSoftwareReset = 0xE4;
constexpr uint8_t kInterruptReset = 0xE1;
constexpr uint8_t kRegControl = 0x00, kRegTiming = 0x01, kRegGain = 0x07, kRegId = 0x12, kRegData0 = 0x14;
constexpr uint8_t kPower = 1u << 0, kAdcEn = 1u << 1, kOneTime = 1u << 3, kAdcValid = 1u << 4;
// The bits a write may change, by register. Registers past the listed ones have mask 0 and are
// read-only; 0x0F for CONTROL keeps ADC_VALID out of reach.
constexpr uint8_t kWritable[0x18] = {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
constexpr uint64_t kNominalNs = 102'600'000;
constexpr uint32_t kGainFactor[4] = {1, 2, 64, 128};

}  // namespace

struct Bh1730Model {
  uint8_t regs[0x18];
  uint8_t pointer;
  bool first;                           // the next written byte is the command byte
  const HostBoardChip* chip = nullptr;  // where it is wired; null: off the board
  uint64_t cycle_start;                 // when the running ADC cycle began
  uint32_t visible = 673, infrared = 135;
  Bh1730Fault fault = Bh1730FaultNone;
  uint32_t bad_commands;
  std::vector<Bh1730LightStep> script;
  size_t script_next = 0;
};

namespace {

// TIMING 0xDA (218) leaves 38 steps, 102,569,600 ns; a lower TIMING makes the cycle longer.
uint64_t cycle_ns(const Bh1730Model& m) {
  // 2.8 us x 964 a step.
  return (256u - m.regs[kRegTiming]) * 2'699'200ull;
}

bool running(const Bh1730Model& m) { return (m.regs[kRegControl] & (kPower | kAdcEn)) == (kPower | kAdcEn); }

uint16_t count(const Bh1730Model& m, uint32_t level) {
  uint64_t gain = kGainFactor[m.regs[kRegGain] & 3];
  // Adding half the divisor rounds to the nearest. Level 673 at gain 1 and TIMING 0xDA gives 673 x
  // 102,569,600 / 102,600,000 = 672.8, so 673; at gain 128 the result passes 65,535 and is held
  // there.
  uint64_t value = (static_cast<uint64_t>(level) * gain * cycle_ns(m) + kNominalNs / 2) / kNominalNs;
  return static_cast<uint16_t>(std::min<uint64_t>(value, 0xFFFF));
}

void restart(Bh1730Model& m) { m.cycle_start = now_ns(); }

// Latches the cycles finished by now.
void advance(Bh1730Model& m) {
  if (!running(m)) return;
  uint64_t now = now_ns();
  uint64_t length = cycle_ns(m);
  if (now - m.cycle_start < length) return;
  uint64_t cycles = (now - m.cycle_start) / length;
  // Moves by whole cycles, so the part already run is kept: 250 ms after the start, two cycles of
  // 102.57 ms are done and 44.86 ms count towards the third.
  m.cycle_start += cycles * length;
  uint16_t d0 = count(m, m.visible), d1 = count(m, m.infrared);
  m.regs[kRegData0] = static_cast<uint8_t>(d0);
  m.regs[kRegData0 + 1] = static_cast<uint8_t>(d0 >> 8);
  m.regs[kRegData0 + 2] = static_cast<uint8_t>(d1);
  m.regs[kRegData0 + 3] = static_cast<uint8_t>(d1 >> 8);
  m.regs[kRegControl] |= kAdcValid;
  // Without ADC_EN running() is false, so nothing more is latched until a write sets the bit
  // again.
  if (m.regs[kRegControl] & kOneTime) m.regs[kRegControl] &= static_cast<uint8_t>(~kAdcEn);
}

void power_on_state(Bh1730Model& m) {
  std::fill(std::begin(m.regs), std::end(m.regs), 0);
  m.regs[kRegTiming] = 0xDA;
  m.regs[0x02] = 0x00;
  m.regs[0x03] = m.regs[0x04] = 0xFF;
  m.regs[kRegId] = 0x71;
  m.pointer = 0;
  m.first = true;
  m.cycle_start = now_ns();
}

bool on_start(void* context, bool read) {
  auto& m = *static_cast<Bh1730Model*>(context);
  if (m.fault != Bh1730FaultNone) return false;
  // A read keeps the pointer that the write before it set, which is how a master selects a
  // register and then reads it.
  if (!read) m.first = true;
  advance(m);
  return true;
}

bool on_write(void* context, uint8_t byte) {
  auto& m = *static_cast<Bh1730Model*>(context);
  // Done before the byte takes effect, as a new TIMING or GAIN must not scale a cycle that has
  // already ended.
  advance(m);
  if (m.first) {
    m.first = false;
    if (!(byte & kCommandBit)) {
      ++m.bad_commands;
      return false;
    }
    if ((byte & kSpecialMask) == kSpecial) {
      if (byte == kSoftwareReset) {
        // This also sets `first` again, so a further byte in the same write is taken as a command
        // byte.
        power_on_state(m);
      } else if (byte != kInterruptReset) {
        ++m.bad_commands;
        return false;
      }
      return true;
    }
    // 0x94 selects 0x14, the low byte of DATA0, and four reads then run through both counts.
    // Pointers 0x18 to 0x1F are accepted, but writes there are ignored and reads give 0.
    m.pointer = byte & 0x1F;
    return true;
  }
  if (m.pointer < sizeof m.regs) {
    uint8_t mask = kWritable[m.pointer];
    m.regs[m.pointer] = static_cast<uint8_t>((m.regs[m.pointer] & ~mask) | (byte & mask));
    if (m.pointer == kRegControl || m.pointer == kRegTiming || m.pointer == kRegGain) {
      if (m.pointer == kRegControl) m.regs[kRegControl] &= static_cast<uint8_t>(~kAdcValid);
      restart(m);
    }
  }
  ++m.pointer;
  return true;
}

uint8_t on_read(void* context) {
  auto& m = *static_cast<Bh1730Model*>(context);
  advance(m);
  uint8_t value = m.pointer < sizeof m.regs ? m.regs[m.pointer] : 0;
  ++m.pointer;
  return value;
}

const HostI2cDeviceOps kOps{on_start, on_write, on_read, nullptr};

}  // namespace

Bh1730Model* bh1730_model_alloc() {
  auto* m = new Bh1730Model{};
  power_on_state(*m);
  return m;
}

void bh1730_model_free(Bh1730Model* model) {
  bh1730_model_attach(model, nullptr);
  delete model;
}

void bh1730_model_attach(Bh1730Model* model, const HostBoardChip* chip) {
  ChipLock lock(chip_mutex());
  if (const HostBoardChip* was = model->chip; was != nullptr && was != chip) {
    // Released here, while the old bus is still known; bh1730_model_set_fault acts only on the
    // present chip's bus.
    if (model->fault == Bh1730FaultStuckBus) host_chip_i2c_hold_bus(was->bus, false);
    host_chip_i2c_attach(was->bus, was->address, false, nullptr, model);
  }
  model->chip = chip;
  if (chip == nullptr) return;
  host_chip_i2c_attach(chip->bus, chip->address, false, &kOps, model);
  bh1730_model_reset(model);
}

void bh1730_model_reset(Bh1730Model* model) {
  ChipLock lock(chip_mutex());
  power_on_state(*model);
  model->bad_commands = 0;
  model->script.clear();
  model->script_next = 0;
  bh1730_model_set_fault(model, Bh1730FaultNone);
}

void bh1730_model_set_light(Bh1730Model* model, uint32_t visible, uint32_t infrared) {
  ChipLock lock(chip_mutex());
  advance(*model);
  model->visible = visible;
  model->infrared = infrared;
}

namespace {

// The driver's first band for a fifth infrared: lux = (1.290 - 2.733 / 5) x visible.
constexpr float kLuxPerVisible = 1.290f - 2.733f / 5.0f;

void set_lux(Bh1730Model& m, float lux) {
  advance(m);
  const float clamped = std::clamp(lux, 0.0f, kBh1730MaxLux);
  // 500 lux / 0.7434 = 672.6, so 673 visible, and 673 / 5 gives 135 infrared: the default light.
  m.visible = static_cast<uint32_t>(std::lround(clamped / kLuxPerVisible));
  m.infrared = static_cast<uint32_t>(std::lround(m.visible / 5.0f));
}

void on_script_step(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<Bh1730Model*>(context);
  const uint64_t now = now_ns();
  // Steps must be in order of time, since the loop stops at the first that is not due yet. Several
  // overdue steps are applied in turn, and the last of them stays.
  while (m.script_next < m.script.size() && m.script[m.script_next].at_ms * 1'000'000 <= now) {
    set_lux(m, m.script[m.script_next++].lux);
  }
  if (m.script_next < m.script.size()) {
    kernel_clock_schedule(m.script[m.script_next].at_ms * 1'000'000, on_script_step, &m);
  }
}

}  // namespace

void bh1730_model_set_lux(Bh1730Model* model, float lux) {
  ChipLock lock(chip_mutex());
  set_lux(*model, lux);
}

// An entry of an earlier script that is still due finds its steps gone.
void bh1730_model_script_light(Bh1730Model* model, const std::vector<Bh1730LightStep>& steps) {
  ChipLock lock(chip_mutex());
  model->script = steps;
  model->script_next = 0;
  if (!steps.empty()) kernel_clock_schedule(steps.front().at_ms * 1'000'000, on_script_step, model);
}

void bh1730_model_set_fault(Bh1730Model* model, Bh1730Fault fault) {
  ChipLock lock(chip_mutex());
  bool was_stuck = model->fault == Bh1730FaultStuckBus;
  model->fault = fault;
  bool stuck = fault == Bh1730FaultStuckBus;
  // The bus is told only when the stuck state changes. Under either fault on_start also refuses
  // the address.
  if (model->chip != nullptr && was_stuck != stuck) host_chip_i2c_hold_bus(model->chip->bus, stuck);
}

uint8_t bh1730_model_register(Bh1730Model* model, uint8_t reg) {
  ChipLock lock(chip_mutex());
  advance(*model);
  return reg < sizeof model->regs ? model->regs[reg] : 0;
}

uint64_t bh1730_model_cycle_ns(Bh1730Model* model) {
  ChipLock lock(chip_mutex());
  return cycle_ns(*model);
}

uint32_t bh1730_model_bad_commands(Bh1730Model* model) {
  ChipLock lock(chip_mutex());
  return model->bad_commands;
}
