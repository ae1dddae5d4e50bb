// The BH1730FVC ambient-light sensor as it answers on an I2C bus.
//
// How it works. The first byte of a write is the command byte: with its top
// bit set it selects a register (the low five bits) or, with the transaction
// bits 11, runs a special command (0xE4 software reset); without it the
// sensor does not acknowledge. Further bytes write registers from the
// selected one on; reads go on from it too. With POWER and ADC_EN set in
// CONTROL the ADC integrates for 2.8 us x 964 x (256 - TIMING) of clock
// time; each finished cycle latches DATA0 (visible) and DATA1 (infrared)
// and sets ADC_VALID, and ONE_TIME stops after one cycle. Writing CONTROL,
// TIMING or GAIN starts a new cycle. The counts are the room's levels
// (counts a 102.6 ms cycle gives at gain 1) scaled by the integration time
// and gain, saturating at 65535.
#pragma once

#include <cstdint>
#include <vector>

enum Bh1730Fault : uint8_t {
  Bh1730FaultNone,
  Bh1730FaultNoAck,     // the sensor acknowledges nothing
  Bh1730FaultStuckBus,  // it holds SDA low: the bus stays busy
};

struct Bh1730Model;
struct HostBoardChip;

// The board's sensor (host_board.h) or one of a test's own.
Bh1730Model* bh1730_model_alloc();
void bh1730_model_free(Bh1730Model* model);
// Puts it on the bus at the address of its board row (host_board_chip.h;
// the board's is on I2C1 at 0x29) in its power-on state; null takes it off.
void bh1730_model_attach(Bh1730Model* model, const HostBoardChip* chip);
void bh1730_model_reset(Bh1730Model* model);

// A lit office by default: 673 visible and 135 infrared, about 500 lux.
void bh1730_model_set_light(Bh1730Model* model, uint32_t visible, uint32_t infrared);
// A room of `lux` (0 to kBh1730MaxLux) with a fifth of it infrared, as the
// default light has: the driver's formula gives it back within a lux.
inline constexpr float kBh1730MaxLux = 40'000.0f;
void bh1730_model_set_lux(Bh1730Model* model, float lux);

// A scripted room: from each step's device time on (ms from the clock's 0,
// that is from the boot), the room gives the step's lux. Replaces an
// earlier script; an attach (a new boot) ends it.
struct Bh1730LightStep {
  uint64_t at_ms;
  float lux;
};
void bh1730_model_script_light(Bh1730Model* model, const std::vector<Bh1730LightStep>& steps);
void bh1730_model_set_fault(Bh1730Model* model, Bh1730Fault fault);

uint8_t bh1730_model_register(Bh1730Model* model, uint8_t reg);
// Integration time of one ADC cycle in nanoseconds, from TIMING.
uint64_t bh1730_model_cycle_ns(Bh1730Model* model);
// Bytes that arrived without the command bit (or an unknown special command).
uint32_t bh1730_model_bad_commands(Bh1730Model* model);
