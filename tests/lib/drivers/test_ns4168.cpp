// The amplifier driver against the board's NS4168 model: the pulses on
// CTRL (PC7) and the mode they select, and PC7's second use as the radio
// co-processor's boot-mode pin.
#include <sstream>
#include <vector>

#include "board/host_board.h"
#include "drivers/ns4168/ns4168.h"
#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_power.h"
#include "kova_hal/kova_hal_resources.h"

namespace {

class Ns4168Test : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    amplifier_ = host_board_amplifier();
    run_thread([] { kova_hal_clock_init(); });
  }
  Ns4168Model* amplifier_ = nullptr;
};

std::vector<uint64_t> pulses(Ns4168Model* model) {
  std::istringstream in(ns4168_model_pulses(model));
  std::vector<uint64_t> out;
  for (uint64_t ns; in >> ns;) out.push_back(ns);
  return out;
}

}  // namespace

TEST_F(Ns4168Test, InitKeepsTheAmplifierOff) {
  run_thread([] {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    kova_delay_ms(1);
  });
  EXPECT_EQ(ns4168_model_mode(amplifier_), 0);
  EXPECT_EQ(ns4168_model_history(amplifier_), "");
}

TEST_F(Ns4168Test, PowerOnWithFourGivesFourLowPulsesTheFirst120us) {
  run_thread([] {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    kova_delay_ms(1);
    ns4168_power_on(amp, Ns4168Hpf_65Hz);
  });
  EXPECT_EQ(ns4168_model_mode(amplifier_), 4);
  std::vector<uint64_t> lows = pulses(amplifier_);
  ASSERT_EQ(lows.size(), 4u);
  // The first low began when init pulled the pin down; the pulse train's own
  // low lasts at least 120 us.
  EXPECT_GE(lows[0], 120'000u);
  for (size_t i = 1; i < lows.size(); ++i) {
    EXPECT_GE(lows[i], 5'000u) << i;
    EXPECT_LT(lows[i], 6'000u) << i;
  }
  EXPECT_EQ(ns4168_model_history(amplifier_), "on:4");
}

TEST_F(Ns4168Test, EachModeIsItsPulseCount) {
  struct Case {
    uint8_t hpf;
    uint8_t mode;
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{7, 7}, Case{12, 12}}) {
    run_thread([&] {
      NS4168* amp = ns4168_alloc(&gpio_audio_en);
      ns4168_init(amp);
      kova_delay_ms(1);
      ns4168_power_on(amp, static_cast<Ns4168Hpf>(c.hpf));
    });
    EXPECT_EQ(ns4168_model_mode(amplifier_), c.mode) << int(c.hpf);
    // A second power-on from on starts over with its own long low.
    run_thread([&] {
      NS4168* amp = ns4168_alloc(&gpio_audio_en);
      ns4168_power_on(amp, static_cast<Ns4168Hpf>(c.hpf));
    });
    EXPECT_EQ(ns4168_model_mode(amplifier_), c.mode) << int(c.hpf);
  }
}

TEST_F(Ns4168Test, PowerOffShutsTheAmplifierDown) {
  run_thread([] {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    ns4168_power_on(amp, Ns4168Hpf_65Hz);
    ns4168_power_off(amp);
    kova_delay_ms(1);
  });
  EXPECT_EQ(ns4168_model_mode(amplifier_), 0);
  EXPECT_EQ(ns4168_model_history(amplifier_), "on:4 off");
}

// PC7 is shared: a normal co-processor reset drives it high (application
// boot) and must leave a running amplifier as it was.
TEST_F(Ns4168Test, CoprocessorResetLeavesARunningAmplifierOn) {
  run_thread([] {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    ns4168_power_on(amp, Ns4168Hpf_65Hz);
    kova_hal_power_reset_917(false);
    kova_delay_ms(10);
  });
  EXPECT_EQ(host_board_coprocessor_boots(), "app");
  EXPECT_EQ(ns4168_model_mode(amplifier_), 4);
  EXPECT_EQ(ns4168_model_history(amplifier_), "on:4");
}

// A reset into the co-processor's boot loader holds PC7 low: the amplifier
// goes off with it, which the board cannot avoid.
TEST_F(Ns4168Test, CoprocessorBootLoaderResetTurnsTheAmplifierOff) {
  run_thread([] {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    ns4168_power_on(amp, Ns4168Hpf_65Hz);
    kova_hal_power_reset_917(true);
    kova_delay_ms(10);
  });
  EXPECT_EQ(host_board_coprocessor_boots(), "bootloader");
  EXPECT_EQ(ns4168_model_mode(amplifier_), 0);
  EXPECT_EQ(ns4168_model_history(amplifier_), "on:4 off");
}

// With the amplifier off, the application boot level on PC7 is also a
// power-on for it while the co-processor leaves reset: a click the board's
// wiring makes, seen here so that it is not mistaken for a driver fault.
TEST_F(Ns4168Test, CoprocessorResetBrieflyWakesAnIdleAmplifier) {
  run_thread([] {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    kova_delay_ms(1);
    kova_hal_power_reset_917(false);
    kova_delay_ms(10);
  });
  EXPECT_EQ(host_board_coprocessor_boots(), "app");
  EXPECT_EQ(ns4168_model_mode(amplifier_), 0);
  EXPECT_EQ(ns4168_model_history(amplifier_), "on:1 off");
}
