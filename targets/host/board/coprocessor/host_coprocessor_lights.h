// The co-processor's status lights (link channel 3), as the device commands
// them and as a person would see them.
//
// Every frame on the channel is one 8-byte command: id 0 runs a preset (byte
// 0 the preset, bytes 1..3 blue, green, red), id 1 sets the brightness (bytes
// 0..3 a float, 0.0 .. 1.0); bytes 5..7 are ignored. A frame of another
// size, another id, a preset above 4 or a brightness outside 0..1 (NaN
// included) is refused: counted, and the lights stay as they were. Nothing
// goes back on the channel.
//
// The presets as the model shows them, as one colour at a time: Off dark;
// StaticColor the colour; Fade the colour breathing from dark to full and
// back every 2 s; RainbowGradient the hue going round every 3 s; Blink the
// colour 500 ms on, 500 ms off. The brightness scales all of them. Each
// animation starts at the command that chose the preset.
#pragma once

#include <cstdint>
#include <string>

enum HostLightsPreset : uint8_t {
  HostLightsPresetOff = 0,
  HostLightsPresetStaticColor = 1,
  HostLightsPresetFade = 2,
  HostLightsPresetRainbowGradient = 3,
  HostLightsPresetBlink = 4,
};

struct HostLightsRgb {
  uint8_t r, g, b;
  bool operator==(const HostLightsRgb&) const = default;
};

struct HostCoprocessorLights {
  uint8_t preset;       // HostLightsPreset
  HostLightsRgb color;  // as the last RunPreset gave it
  float brightness;     // 1.0 until the device sets one
  uint64_t preset_since_ns;
  uint32_t commands;  // accepted
  uint32_t refused;
};

// A copy of the lights' state; any thread (the views, tests).
HostCoprocessorLights host_coprocessor_lights_state();
// The colour the lights show at `now_ns` of device time.
HostLightsRgb host_coprocessor_lights_shown(const HostCoprocessorLights& lights, uint64_t now_ns);
// "Off", "StaticColor", ... ("?" for another value).
const char* host_coprocessor_lights_preset_name(uint8_t preset);
// One line for a view: "Fade #00FF00 40%".
std::string host_coprocessor_lights_describe(const HostCoprocessorLights& lights);
