/*
 * Turns the edges of one control line into a pulse count, latches that count as a mode, and by the
 * mode passes sound samples to a sink or counts them as lost. Each edge reaches watch, which
 * measures the level just ended, cancels both timers and arms the one that fits: shutdown while
 * low, latch while high with a train open. Timer callbacks and public functions meet on the one
 * model under the chip mutex.
 */
#include "board/ns4168_model.h"

#include <vector>

#include "board/host_board_chip.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip_model.h"
#include "soc/host_soc_gpio.h"

using namespace host_chip_detail;

namespace {

constexpr uint64_t kMinPulseNs = 500;
// The limit itself is still a pulse: within a train a low of 100,000 ns adds one, and 100,001 ns
// shuts down.
constexpr uint64_t kShutdownNs = 100'000;
constexpr uint64_t kLatchNs = 200'000;

}  // namespace

struct Ns4168Model {
  const HostBoardChip* chip = nullptr;  // where it is wired; null: off the board
  bool level = false;
  uint64_t since = 0;  // when the line took its level
  uint8_t count = 0;   // pulses of the train being counted
  uint8_t mode = 0;
  bool counting = false;
  uint64_t latch_id = 0;
  bool latch_set = false;
  uint64_t shutdown_id = 0;
  bool shutdown_set = false;
  // The first entry is the long low that opened the train. A shutdown zeroes count but leaves
  // these lengths until the next train begins.
  std::vector<uint64_t> pulses;
  std::string history;
  uint64_t heard = 0;
  uint64_t lost = 0;
  Ns4168Sink sink = nullptr;
  void* sink_context = nullptr;
};

namespace {

void note(Ns4168Model& m, const std::string& event) {
  if (!m.history.empty()) m.history += ' ';
  m.history += event;
}

void set_mode(Ns4168Model& m, uint8_t mode) {
  // A repeated mode leaves no note, so on_shutdown may run twice for one long low, from its timer
  // and from the rise, with a single "off" in the history.
  if (mode == m.mode) return;
  m.mode = mode;
  note(m, mode == 0 ? "off" : "on:" + std::to_string(mode));
}

void cancel_timers(Ns4168Model& m) {
  if (m.latch_set) kernel_clock_cancel(m.latch_id);
  if (m.shutdown_set) kernel_clock_cancel(m.shutdown_id);
  m.latch_set = m.shutdown_set = false;
}

void on_latch(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<Ns4168Model*>(context);
  m.latch_set = false;
  if (m.level && m.counting) {
    m.counting = false;
    set_mode(m, m.count);
  }
}

// A long low is a shutdown as soon as it has lasted long enough, even while
// the line is still low.
void on_shutdown(Ns4168Model& m) {
  m.counting = false;
  m.count = 0;
  set_mode(m, 0);
}

void on_shutdown_timer(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<Ns4168Model*>(context);
  m.shutdown_set = false;
  if (!m.level) on_shutdown(m);
}

void watch(HostPin, bool level, void* context) {
  auto& m = *static_cast<Ns4168Model*>(context);
  uint64_t now = now_ns();
  uint64_t held = now - m.since;
  m.level = level;
  m.since = now;
  // Every edge restarts the waiting, even one that ends a low too short to count, so a latch needs
  // 200 us of unbroken high.
  cancel_timers(m);
  if (!level) {
    m.shutdown_id = kernel_clock_schedule(now + kShutdownNs + 1, on_shutdown_timer, &m);
    m.shutdown_set = true;
    return;
  }
  if (held > kShutdownNs) {
    on_shutdown(m);
    m.pulses.clear();
    m.pulses.push_back(held);
    m.counting = true;
    m.count = 1;
  } else if (held >= kMinPulseNs && m.counting) {
    m.pulses.push_back(held);
    // Lows of 150 us, 1 us and 1 us bring count to 1, 2 and 3; the mode stays 0 until on_latch
    // takes the 3.
    ++m.count;
  }
  if (m.counting) {
    m.latch_id = kernel_clock_schedule(now + kLatchNs, on_latch, &m);
    m.latch_set = true;
  }
}

}  // namespace

Ns4168Model* ns4168_model_alloc() { return new Ns4168Model{}; }

void ns4168_model_free(Ns4168Model* model) {
  // Detaching first removes the watch and the timers, which hold a pointer to the model about to
  // be deleted.
  ns4168_model_attach(model, nullptr);
  delete model;
}

void ns4168_model_attach(Ns4168Model* model, const HostBoardChip* chip) {
  ChipLock lock(chip_mutex());
  // Must come before the reset below, which wipes the ids needed to cancel the timers.
  cancel_timers(*model);
  if (chip == nullptr) {
    if (const HostBoardChip* was = model->chip; was != nullptr) {
      host_chip_pin_watch(was->control, nullptr, nullptr);
      host_chip_pin_drive(was->control, HostPinRelease);
    }
    model->chip = nullptr;
    return;
  }
  Ns4168Sink sink = model->sink;
  void* sink_context = model->sink_context;
  *model = Ns4168Model{};
  model->chip = chip;
  model->sink = sink;
  model->sink_context = sink_context;
  // Pulled down before the level is read, so that an undriven line starts as low; that low is
  // timed from here.
  host_chip_pin_drive(chip->control, HostPinPullDown);
  model->level = host_chip_pin_level(chip->control);
  model->since = now_ns();
  host_chip_pin_watch(chip->control, watch, model);
}

uint8_t ns4168_model_mode(Ns4168Model* model) {
  ChipLock lock(chip_mutex());
  return model->mode;
}

std::string ns4168_model_history(Ns4168Model* model) {
  ChipLock lock(chip_mutex());
  return model->history;
}

void ns4168_model_clear_history(Ns4168Model* model) {
  ChipLock lock(chip_mutex());
  model->history.clear();
}

std::string ns4168_model_pulses(Ns4168Model* model) {
  ChipLock lock(chip_mutex());
  std::string text;
  for (uint64_t ns : model->pulses) {
    if (!text.empty()) text += ' ';
    text += std::to_string(ns);
  }
  return text;
}

void ns4168_model_set_sink(Ns4168Model* model, Ns4168Sink sink, void* context) {
  ChipLock lock(chip_mutex());
  model->sink = sink;
  model->sink_context = context;
}

void ns4168_model_play(Ns4168Model* model, std::span<const int16_t> samples, uint32_t rate_hz) {
  ChipLock lock(chip_mutex());
  if (model->mode == 0) {
    model->lost += samples.size();
    return;
  }
  model->heard += samples.size();
  if (model->sink != nullptr) model->sink(samples, rate_hz, model->sink_context);
}

uint64_t ns4168_model_samples_heard(Ns4168Model* model) {
  ChipLock lock(chip_mutex());
  return model->heard;
}

uint64_t ns4168_model_samples_lost(Ns4168Model* model) {
  ChipLock lock(chip_mutex());
  return model->lost;
}
