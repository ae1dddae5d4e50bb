// SAI1 block A: frames out to the amplifier at the pace of its clock
// (host_soc_sai.h says what the block does).
//
// The block does not wake for every frame: a clock entry plays all the
// frames due by its time, one FIFO sample each, letting the DMA refill
// the FIFO after each, and is set again for the next batch of frames, or
// sooner, for the frame at which the channel feeding the block will raise
// its next half or complete flag, so those interrupts come at their device
// times.
#include <deque>
#include <vector>

#include "board/host_board.h"
#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

namespace host_chip_detail {
namespace {

constexpr uint32_t kApb2Sai1Bit = 21;
constexpr uint64_t kBatchFrames = 64;
constexpr uint64_t kBitsPerFrameDivider = 256;  // the frame clock is the kernel clock / (256 x MCKDIV)

struct Sai {
  uint32_t reg[HostSaiRegCount] = {};
  std::deque<int16_t> fifo;
  bool underrun = false;
  bool running = false;
  uint64_t start_ns = 0;
  uint64_t frames = 0;  // played since the start
  uint32_t kernel_hz = 0;
  uint32_t divider = 1;
  uint64_t entry = 0;
  bool entry_set = false;
};
Sai g_sai;

bool sai_clocked() { return clocked(BusApb2, kApb2Sai1Bit); }

uint64_t frame_ns(const Sai& s, uint64_t frame) {
  const unsigned __int128 ticks = static_cast<unsigned __int128>(frame) * kBitsPerFrameDivider * s.divider;
  return s.start_ns + static_cast<uint64_t>(ticks * 1'000'000'000u / s.kernel_hz);
}

uint32_t rate_hz(const Sai& s) { return static_cast<uint32_t>(s.kernel_hz / (kBitsPerFrameDivider * s.divider)); }

void update_request(Sai& s) {
  const bool wants = sai_clocked() && (s.reg[HostSaiAcr1] & kSaiAcr1DmaEn) && s.fifo.size() < kHostSaiFifoDepth;
  dma_request(kHostDmaRequestSai1A, wants);
}

void cancel(Sai& s) {
  if (s.entry_set) kernel_clock_cancel(s.entry);
  s.entry_set = false;
}

void on_frames(void* context);

void schedule(Sai& s) {
  uint64_t frames = kBatchFrames;
  const uint32_t beats = dma_beats_until_flag(kHostDmaRequestSai1A);
  if (beats != 0 && s.fifo.size() == kHostSaiFifoDepth && beats < frames) frames = beats;
  // With a full FIFO the channel's next beat comes at the next frame.
  s.entry = kernel_clock_schedule(frame_ns(s, s.frames + frames - 1), on_frames, &s);
  s.entry_set = true;
}

void on_frames(void* context) {
  ChipLock lock(chip_mutex());
  Sai& s = *static_cast<Sai*>(context);
  s.entry_set = false;
  if (!s.running) return;
  const uint64_t now = now_ns();
  std::vector<int16_t> played;
  while (frame_ns(s, s.frames) <= now) {
    int16_t sample = 0;
    if (s.fifo.empty()) {
      s.underrun = true;
    } else {
      sample = s.fifo.front();
      s.fifo.pop_front();
    }
    played.push_back(sample);
    ++s.frames;
    update_request(s);
  }
  if (!played.empty()) ns4168_model_play(host_board_amplifier(), played, rate_hz(s));
  schedule(s);
}

void start(Sai& s) {
  const uint32_t divider = (s.reg[HostSaiAcr1] & kSaiAcr1MckDivMask) >> kSaiAcr1MckDivShift;
  s.divider = divider == 0 ? 1 : divider;
  s.running = true;
  s.start_ns = now_ns();
  s.frames = 0;
  cancel(s);
  s.entry = kernel_clock_schedule(s.start_ns, on_frames, &s);
  s.entry_set = true;
}

// The FIFO keeps what it holds (FFLUSH empties it).
void stop(Sai& s) {
  s.running = false;
  cancel(s);
}

uint32_t sai_read(void* model, uint32_t reg) {
  const Sai& s = *static_cast<Sai*>(model);
  if (reg == HostSaiAsr) {
    const auto level = static_cast<uint32_t>((s.fifo.size() + 1) / 2);  // in quarters, as the block counts
    return (s.underrun ? kSaiAsrOvrudr : 0) | (s.fifo.size() < kHostSaiFifoDepth ? kSaiAsrFreq : 0) |
           std::min(level, 5u) << kSaiAsrFlvlShift;
  }
  return reg < HostSaiRegCount ? s.reg[reg] : 0;
}

void sai_write(void* model, uint32_t reg, uint32_t value) {
  Sai& s = *static_cast<Sai*>(model);
  if (!sai_clocked() || reg >= HostSaiRegCount) return;
  switch (reg) {
    case HostSaiAcr1: {
      const bool was = s.reg[reg] & kSaiAcr1SaiEn;
      s.reg[reg] = value;
      s.kernel_hz = sai1_kernel_clock_hz();
      if (s.kernel_hz == 0) s.reg[reg] &= ~kSaiAcr1SaiEn;  // no clock, no frames
      const bool is = s.reg[reg] & kSaiAcr1SaiEn;
      if (!was && is) start(s);
      if (was && !is) stop(s);
      break;
    }
    case HostSaiAcr2:
      s.reg[reg] = value & ~kSaiAcr2FFlush;
      if (value & kSaiAcr2FFlush) s.fifo.clear();
      break;
    case HostSaiAclrfr:
      if (value & kSaiAclrfrCovrudr) s.underrun = false;
      return;
    case HostSaiAdr:
      if (s.fifo.size() < kHostSaiFifoDepth) s.fifo.push_back(static_cast<int16_t>(value & 0xFFFF));
      break;
    case HostSaiAsr: return;
    default: s.reg[reg] = value; return;
  }
  update_request(s);
}

constexpr HostPeripheralOps kSaiOps{sai_read, sai_write, nullptr};

}  // namespace

// A clock entry of the run before finds the block stopped and does nothing.
void sai_reset() {
  g_sai = Sai{};
  dma_request(kHostDmaRequestSai1A, false);
}

}  // namespace host_chip_detail

HostPeripheral host_chip_sai1{&host_chip_detail::kSaiOps, &host_chip_detail::g_sai};
