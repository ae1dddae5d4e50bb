// Shared by the chip's and the board's models (targets/host/soc, targets/host/board); not for use outside them.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>

#include "heap/host_heap.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"

// A polled transmission under way (host_chip_write_polled), and the step it
// takes next.
enum HostPolledStep : uint8_t { HostPolledRead, HostPolledCheck, HostPolledWrite, HostPolledTimedOut };
struct HostPolledRun {
  HostPeripheral* peripheral;
  uint32_t status_reg, ready, data_reg;
  const uint8_t* bytes;
  size_t count;
  size_t done;  // bytes written
  HostCycleDeadline deadline;
  HostPolledStep step;
};

struct HostPeripheralOps {
  uint32_t (*read)(void* model, uint32_t reg);
  void (*write)(void* model, uint32_t reg, uint32_t value);
  void (*write_address)(void* model, uint32_t reg, const volatile void* address);  // may be null
  // Only the firmware's processor reaches the block's own state: its
  // accesses skip the chip lock, and the model takes it where it reaches
  // state that host threads share (a device on its bus).
  bool own_lock = false;
  // Optional: takes the steps of `run` that it can work out at once, each
  // with the state, the time and the effects its access would have, and
  // leaves the rest (at any step) to the ordinary accesses.
  void (*write_polled)(void* model, HostPolledRun* run) = nullptr;
};

namespace host_chip_detail {

// One lock over every model. It is recursive because a model's reaction may
// reach another model (a DMA beat writes a U(S)ART's data register) or a
// peer that calls back into the chip. Firmware code never runs under it:
// time is spent, and so interrupts and clock entries run, only outside.
// Holding it is host-platform code: what the models allocate stays on the
// host's heap even on a firmware thread.
class ChipLock : public std::unique_lock<HostChipMutex> {
 public:
  using std::unique_lock<HostChipMutex>::unique_lock;

 private:
  HostContext host_;
};
HostChipMutex& chip_mutex();

// In real time the host's clock moves while a model works. What one access
// sets off (a DMA channel's beats into a port, each bringing the port up to
// the clock) happens at one instant, held for it; else a channel would feed
// a port for as long as its characters kept leaving, inside one access.
// Virtual time never moves inside an access: nothing is held there.
struct HeldInstant {
  bool held = false;
  uint64_t ns = 0;
};
inline thread_local HeldInstant t_instant;

// Holds the clock's instant for its lifetime (the outermost one only).
class InstantHold {
 public:
  InstantHold() : outer_(!t_instant.held && !kernel_clock_is_virtual()) {
    if (outer_) t_instant = HeldInstant{true, kernel_clock_now_ns()};
  }
  ~InstantHold() {
    if (outer_) t_instant = HeldInstant{};
  }
  InstantHold(const InstantHold&) = delete;
  InstantHold& operator=(const InstantHold&) = delete;

 private:
  bool outer_;
};

// A board model wired to a block that cannot take it (an I2C device on an
// SPI bus, a chip whose row names another bus): the host platform's own
// programming error. Says what and where on standard error and stops.
// (The caller's place through the builtins: clang 14 has no
// std::source_location over this C++ library.)
void wiring_check(bool ok, const char* what, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The calling task's quiet run (a task switch ends it, so one a thread
// serves), and the firmware's register accesses since the start.
extern constinit thread_local KernelQuietRun t_run;
extern std::atomic<uint64_t> g_accesses;

// The held instant in real time; inside the calling task's quiet run (in
// virtual time), a load.
inline uint64_t now_ns() {
  if (t_instant.held) return t_instant.ns;
  const uint64_t quiet = kernel_clock_quiet_run_now(&t_run);
  return quiet != 0 ? quiet : kernel_clock_now_ns();
}
// Where the quiet run ends: kernel_clock_consume, and a new run.
uint64_t spend_in_kernel(uint64_t ns);
// The processor spends `ns` on an access (kernel_clock_consume, an
// interrupt point); returns the clock after it. Inside a quiet stretch of
// the calling task this is one addition.
inline uint64_t spend(uint64_t ns) {
  // Written by the processor's thread nearly always: a plain count, not a locked one.
  g_accesses.store(g_accesses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const uint64_t after = kernel_clock_quiet_run_spend(&t_run, ns);
  return after != 0 ? after : spend_in_kernel(ns);
}

// A register access takes a few bus cycles. Reading the same value from the
// same register again is a polling loop: each repeat spends twice the time
// of the one before, up to about 10 us, so a wait moves on to the model's
// next change in a handful of reads; a spin never steps past the next change
// of a serial wire, so a peer hears each character at its own time.
constexpr uint64_t kAccessNs = 20;
constexpr unsigned kMaxSpinDoublings = 9;
struct SpinTrace {
  HostPeripheral* peripheral = nullptr;
  uint32_t reg = 0;
  uint32_t value = 0;
  unsigned repeats = 0;
};
// The calling task's reads (each task polls on its own).
extern thread_local SpinTrace t_spin;
// The earliest time at which a serial port's wire changes, or UINT64_MAX;
// without the chip lock (host_soc_usart.cpp).
uint64_t serial_next_change_ns();
// What a read of `value` costs after the reads `trace` saw; the trace takes
// the read in. `now_at()` gives the clock, asked only while a wire is busy.
inline uint64_t spin_cost(SpinTrace& trace, HostPeripheral* peripheral, uint32_t reg, uint32_t value, auto now_at) {
  if (trace.peripheral == peripheral && trace.reg == reg && trace.value == value) {
    trace.repeats = std::min(trace.repeats + 1, kMaxSpinDoublings);
  } else {
    trace = SpinTrace{peripheral, reg, value, 0};
  }
  uint64_t cost = kAccessNs << trace.repeats;
  const uint64_t next = serial_next_change_ns();
  if (next == UINT64_MAX) return cost;  // no wire is busy
  const uint64_t now = now_at();
  if (next > now && next - now < cost) cost = std::max(kAccessNs, next - now);
  return cost;
}

// Accesses of the calling task in a row inside its quiet run, each spent as
// host_chip_read, host_chip_write or a read of the cycle counter would spend
// it there, but in local variables: the clock moves once, at the close. An
// access whose time would reach the run's end is not taken (the kernel has
// something to do there): the caller leaves it to the ordinary path.
struct QuietBurst {
  uint64_t start = 0;  // the clock at the first access
  uint64_t now = 0;
  uint64_t until = 0;
  uint64_t accesses = 0;
  SpinTrace spin;
};
// False where no quiet run holds (real time, a handler, a clock callback).
inline bool quiet_burst_open(QuietBurst& burst) {
  if (t_instant.held || !kernel_clock_quiet_run_holds(&t_run)) return false;
  burst.start = burst.now = t_run.now->load(std::memory_order_relaxed);
  burst.until = t_run.until;
  burst.accesses = 0;
  burst.spin = t_spin;
  return true;
}
// An access that spends `ns` (nothing when it returns false).
inline bool quiet_burst_spend(QuietBurst& burst, uint64_t ns) {
  if (burst.now + ns >= burst.until) return false;
  burst.now += ns;
  ++burst.accesses;
  return true;
}
inline bool quiet_burst_read(QuietBurst& burst, HostPeripheral* peripheral, uint32_t reg, uint32_t value) {
  SpinTrace trace = burst.spin;
  if (!quiet_burst_spend(burst, spin_cost(trace, peripheral, reg, value, [&] { return burst.now; }))) return false;
  burst.spin = trace;
  return true;
}
inline bool quiet_burst_write(QuietBurst& burst) {
  if (!quiet_burst_spend(burst, kAccessNs)) return false;
  burst.spin = SpinTrace{};
  return true;
}
// The accesses taken reach the clock, the count and the task's trace.
void quiet_burst_close(QuietBurst& burst);

// Register access without the time an access costs (DMA beats, models).
uint32_t reg_read(HostPeripheral* peripheral, uint32_t reg);
void reg_write(HostPeripheral* peripheral, uint32_t reg, uint32_t value);
// Whether `address` is one handed out by host_chip_register_address.
bool register_at(const volatile void* address, HostPeripheral** peripheral, uint32_t* reg);

// ---- Clock tree (host_soc_clock.cpp) ----
enum BusGroup : uint8_t { BusAhb1, BusAhb2Grp1, BusAhb3, BusAhb2Grp2, BusApb1Grp1, BusApb1Grp2, BusApb2, BusApb3 };
// The peripheral's clock is on and it is out of reset.
bool clocked(BusGroup group, uint32_t bit);
// Moves on whenever a clock's enable or reset bit, a source or a divider may
// have changed, so that a model on the register path can keep what clocked()
// or a kernel clock's rate said until then.
extern std::atomic<uint32_t> g_clock_gates_epoch;
inline uint32_t clock_gates_epoch() { return g_clock_gates_epoch.load(std::memory_order_relaxed); }
uint32_t sysclk_hz();
uint32_t hclk_hz();
uint32_t usart_kernel_clock_hz(HostSerialPort port);
// 0 while its source is off or not selected.
uint32_t sai1_kernel_clock_hz();
// SPI2's kernel clock as CCIPR1 selects it (0 while that source is off).
uint32_t spi2_kernel_clock_hz();

// ---- Core (host_soc_core.cpp) ----
// What a read of the cycle counter costs, and what it shows at `ns`.
constexpr uint64_t kCycleCounterReadNs = 250;  // a read, a compare and a branch or two
uint32_t cycle_counter_at(uint64_t ns);
// The core clock changed: the cycle counter goes on at the new rate.
void core_clock_changed(uint32_t old_hz);

// ---- GPIO (host_soc_gpio.cpp) ----
void gpio_port_reset(uint8_t port);
// The alternate function a pin is set to, or -1 when it is not in that mode.
int gpio_alternate_function(uint8_t port, uint8_t pin);
// Moves on whenever a pin's mode or alternate function may have changed, so
// that a model can keep what it worked out from them until then.
extern std::atomic<uint32_t> g_gpio_functions_epoch;
inline uint32_t gpio_functions_epoch() { return g_gpio_functions_epoch.load(std::memory_order_relaxed); }

// ---- DMA (host_soc_dma.cpp) ----
// A peripheral's request line to GPDMA1 (the channels' REQSEL numbers).
void dma_request(uint8_t line, bool active);
// The beats the running channel on `line` moves up to the one that raises
// its next half-transfer or transfer-complete flag; 0 when none runs.
uint32_t dma_beats_until_flag(uint8_t line);
// Beats that the peripheral takes ahead of their moments, `chunk` of them
// at `first_ns` and again at each `step_ns` after. When firmware stops the
// channel (reset or suspend), those whose moment has not come go back:
// `give_back` learns how many of the last bytes it took did not leave.
using DmaGiveBack = void (*)(void* context, uint32_t bytes);
struct DmaPace {
  uint64_t first_ns;
  uint64_t step_ns;
  uint32_t chunk;
  DmaGiveBack give_back;
  void* context;
};
// Moves up to `max` bytes of the running channel on `line` at once into
// `out` (only a byte-wide block from memory; returns the bytes moved), in
// whole chunks, short of the block's last beat and of a
// half-transfer beat whose interrupt is on; the channel's registers show
// each beat only from its moment. One batch at a time: 0 while one has
// beats to come.
uint32_t dma_take_paced(uint8_t line, uint8_t* out, uint32_t max, const DmaPace& pace);
// The peripheral drops the bytes it took ahead whose moment has not come:
// the channel has those beats still to move.
void dma_untake(uint8_t line);
// The beats the running channel on `line` moves up to the one that raises
// an enabled half-transfer interrupt or ends its block; 0 when none runs.
uint32_t dma_beats_until_event(uint8_t line);
// Moves up to `max` bytes of the running channel on `line` at once into
// `out`, as that many beats would, but never the beat that raises a flag:
// only a byte-wide block from memory. Returns the bytes moved.
uint32_t dma_take(uint8_t line, uint8_t* out, uint32_t max);
// The other way: up to `max` bytes from `in` into the memory of a
// byte-wide block that the channel on `line` fills from a peripheral.
uint32_t dma_put(uint8_t line, const uint8_t* in, uint32_t max);

// ---- Serial ports (host_soc_usart.cpp) ----
void usart_bus_reset(HostSerialPort port);
// Lets out every character the transmitters hold, as fast as the peers take
// them (the run is about to end).
void serial_drain();
// Brings every wire up to the clock: the DMA channels they feed are read
// or changed.
void serial_catch_up();

}  // namespace host_chip_detail
