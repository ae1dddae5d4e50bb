// Channel 3: the co-processor's status lights (host_coprocessor_lights.h).
#include "board/coprocessor/host_coprocessor_lights.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"

namespace {

constexpr size_t kCommandSize = 8;
constexpr uint8_t kRunPreset = 0;
constexpr uint8_t kSetBrightness = 1;
constexpr uint8_t kPresets = 5;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kFadePeriodNs = 2000 * kMs;
constexpr uint64_t kRainbowPeriodNs = 3000 * kMs;
constexpr uint64_t kBlinkHalfNs = 500 * kMs;

HostCoprocessorLights lights;

using Lock = std::lock_guard<HostChipMutex>;

// The preset's start is taken from the kernel clock, so elapsed time counts from the reset. Both
// counters go back to 0 with the rest of the state.
void reset() { lights = HostCoprocessorLights{HostLightsPresetOff, {0, 0, 0}, 1.0f, kernel_clock_now_ns(), 0, 0}; }

void refuse(const char* why) {
  ++lights.refused;
  if (host_coprocessor_config().verbose) std::fprintf(stderr, "coprocessor: status lights: %s\n", why);
}

// Each rejection returns through refuse() before a field is written, so a bad frame leaves the
// lights unchanged and only accepted ones reach the count at the end. The size check comes first
// because the cases index into the data.
void receive(std::span<const uint8_t> data) {
  if (data.size() != kCommandSize) return refuse("a command is not 8 bytes");
  switch (data[4]) {
    case kRunPreset:
      if (data[0] >= kPresets) return refuse("no such preset");
      lights.preset = data[0];
      // The wire order is blue, green, red: bytes 01 10 20 30 00 select preset 1 with red 0x30,
      // green 0x20 and blue 0x10.
      lights.color = HostLightsRgb{data[3], data[2], data[1]};
      // Choosing the same preset again also restarts its animation.
      lights.preset_since_ns = kernel_clock_now_ns();
      break;
    case kSetBrightness: {
      float brightness = 0;
      std::memcpy(&brightness, data.data(), sizeof brightness);
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused as well.
      if (!(brightness >= 0.0f && brightness <= 1.0f)) return refuse("brightness out of range");
      lights.brightness = brightness;
      break;
    }
    default: return refuse("no such command");
  }
  ++lights.commands;
}

// The factor must be within 0..1 or the cast could lose bits; 255 at 0.4 gives 102.
uint8_t scaled(uint8_t value, float factor) { return static_cast<uint8_t>(std::lround(value * factor)); }

HostLightsRgb times(HostLightsRgb c, float factor) {
  return {scaled(c.r, factor), scaled(c.g, factor), scaled(c.b, factor)};
}

// Full saturation and value, `turn` of the way round the hue circle.
HostLightsRgb hue(double turn) {
  // Each sixth of the circle moves one channel while the others stay put. A turn of 0.25 gives h
  // 1.5, so sector 1, rising 128, falling 127 and the colour {127, 255, 0}.
  const double h = turn * 6.0;
  const int sector = static_cast<int>(h) % 6;
  const auto rising = static_cast<uint8_t>(std::lround((h - std::floor(h)) * 255.0));
  const auto falling = static_cast<uint8_t>(255 - rising);
  switch (sector) {
    case 0: return {255, rising, 0};
    case 1: return {falling, 255, 0};
    case 2: return {0, 255, rising};
    case 3: return {0, falling, 255};
    case 4: return {rising, 0, 255};
    default: return {255, 0, falling};
  }
}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_lights_ops{reset, receive};

HostCoprocessorLights host_coprocessor_lights_state() {
  Lock lock(host_chip_model_mutex());
  return lights;
}

HostLightsRgb host_coprocessor_lights_shown(const HostCoprocessorLights& l, uint64_t now_ns) {
  // A time before the preset's start counts as 0; the unsigned subtraction would otherwise wrap to
  // a huge value.
  const uint64_t t = now_ns > l.preset_since_ns ? now_ns - l.preset_since_ns : 0;
  switch (l.preset) {
    case HostLightsPresetStaticColor: return times(l.color, l.brightness);
    case HostLightsPresetFade: {
      // A triangle wave: 500 ms gives phase 0.25 and level 0.5, 1000 ms the peak of 1, and 1500 ms
      // level 0.5 again.
      const double phase = static_cast<double>(t % kFadePeriodNs) / kFadePeriodNs;
      const double level = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
      return times(l.color, static_cast<float>(level) * l.brightness);
    }
    case HostLightsPresetRainbowGradient:
      return times(hue(static_cast<double>(t % kRainbowPeriodNs) / kRainbowPeriodNs), l.brightness);
    // Even half periods are lit: 700 ms falls in half 1 (dark), 1200 ms in half 2 (lit).
    case HostLightsPresetBlink: return (t / kBlinkHalfNs) % 2 == 0 ? times(l.color, l.brightness) : HostLightsRgb{};
    default: return {};
  }
}

const char* host_coprocessor_lights_preset_name(uint8_t preset) {
  static constexpr const char* kNames[kPresets] = {"Off", "StaticColor", "Fade", "RainbowGradient", "Blink"};
  return preset < kPresets ? kNames[preset] : "?";
}

std::string host_coprocessor_lights_describe(const HostCoprocessorLights& l) {
  char text[64];
  std::snprintf(text, sizeof text, "%s #%02X%02X%02X %d%%", host_coprocessor_lights_preset_name(l.preset), l.color.r,
                l.color.g, l.color.b, static_cast<int>(std::lround(l.brightness * 100)));
  return text;
}
