// The status lights service against the simulated co-processor over the
// device's own link, in virtual time: the commands as the co-processor
// receives them, the stored setting, the light level, and what the lights
// then show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_lights.h"
#include "intercom/intercom.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "light_sensor/light_sensor.h"
#include "service_settings_file.h"
#include "status_lights/status_lights.h"
#include "storage_fixture.h"
#include "toolbox/json_config/json_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// As the service computes it: per cent x 0.01 in single precision.
float fraction(int percent) { return static_cast<float>(percent) * 0.01f; }

Bytes brightness_command(float value) {
  Bytes b(8, 0);
  std::memcpy(b.data(), &value, 4);
  b[4] = StatusLightsCommandIdSetBrightness;
  return b;
}

Bytes preset_command(uint8_t preset, uint8_t r, uint8_t g, uint8_t b) { return {preset, b, g, r, 0, 0, 0, 0}; }

// The command bytes that matter (the padding is not defined).
Bytes significant(Bytes frame) {
  if (frame.size() == 8) frame.resize(5);
  return frame;
}

std::vector<Bytes> received() {
  std::vector<Bytes> out;
  for (const Bytes& f : host_coprocessor_last_frames(IntercomChannelIdStatusLights)) out.push_back(significant(f));
  return out;
}

// A stand-in for the light sensor service's channel, made before the lights start.
KovaPubSub* light_events = nullptr;

void publish_level(uint8_t level) {
  LightSensorEvent event{LightSensorEventTypeLightLevelChanged, level};
  kova_pubsub_publish(light_events, &event);
}

class StatusLightsTest : public StorageTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << log();
    StorageTest::TearDown();
  }

  // The card, the link and the co-processor; the lights start in the test.
  void boot_with_storage() override {
    boot([] { host_coprocessor_attach(nullptr); },
         [] {
           KovaThread* s = kova_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
           kova_thread_set_appid(s, "storage");
           kova_thread_start(s);
           kova_thread_start(kova_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
         });
    ASSERT_TRUE(kernel_run_until([](void*) { return kova_record_exists(RECORD_STORAGE); }, nullptr, 60'000));
  }

  // The light sensor's channel (made first unless `with_light_channel` is
  // false), then the service, until its first command has arrived.
  void start_lights(bool with_light_channel = true) {
    run_thread([with_light_channel] {
      if (with_light_channel) make_light_channel();
      KovaThread* t = kova_thread_alloc_service("StatusLightsSrv", 1024, status_lights_srv, nullptr);
      kova_thread_set_appid(t, "status_lights");
      kova_thread_start(t);
      kova_record_open(RECORD_STATUS_LIGHTS);
      kova_record_close(RECORD_STATUS_LIGHTS);
    });
    ASSERT_TRUE(kernel_run_until(
        [](void*) { return host_coprocessor_frames_received(IntercomChannelIdStatusLights) >= 1; }, nullptr, 10'000))
        << log();
  }

  static void make_light_channel() {
    light_events = kova_pubsub_alloc();
    kova_record_create(RECORD_LIGHT_SENSOR_EVENTS, light_events);
  }

  void with_lights(std::function<void(StatusLights*)> body) {
    run_thread([&] {
      auto* lights = static_cast<StatusLights*>(kova_record_open(RECORD_STATUS_LIGHTS));
      body(lights);
      kova_delay_ms(50);  // the commands are on the link
      kova_record_close(RECORD_STATUS_LIGHTS);
    });
  }

  // Runs `body` in a thread of the service's application id, so that
  // "/data" is the service's own folder.
  void as_service(void (*body)()) {
    run_thread([body] { service_settings_file_call("status_lights", body); });
  }

  // The service's stored setting, read as the service reads it.
  int stored_brightness() {
    static int stored;
    stored = -1;
    as_service([] {
      const int fallback = -1;
      json_config_read_single_int("/data/config.json", "brightness", &stored, &fallback);
    });
    return stored;
  }

  void store_bad_brightness() {
    as_service([] { json_config_write_single_int("/data/config.json", "brightness", 150); });
  }
};

}  // namespace

TEST(StatusLightsLevels, EachLevelHasItsBrightness) {
  const uint8_t expected[] = {5, 13, 22, 30, 39, 47, 56, 64, 73, 81, 90};
  for (uint8_t level = 0; level <= 10; ++level) {
    EXPECT_EQ(status_lights_light_sensor_level_to_brightness(level), expected[level]) << int(level);
  }
  // Past the scale the sum wraps round a byte, then the clamp holds it in range.
  EXPECT_EQ(status_lights_light_sensor_level_to_brightness(11), 90);
  EXPECT_EQ(status_lights_light_sensor_level_to_brightness(255), 90);
}

TEST(StatusLightsValues, OutsideValuesAreToldApartBeforeTheyReachTheService) {
  struct Case {
    uint32_t value;
    bool brightness, preset;
  } cases[] = {{0, true, true},     {4, true, true},     {5, true, false},   {100, true, false},
               {101, false, false}, {254, false, false}, {255, true, false}, {256, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(status_lights_brightness_is_valid(c.value), c.brightness) << c.value;
    EXPECT_EQ(status_lights_preset_is_valid(c.value), c.preset) << c.value;
  }
}

TEST_F(StatusLightsTest, AtStartTheAutomaticBrightnessOfLevelZeroIsSentAndStored) {
  start_lights();
  ASSERT_EQ(received(), std::vector<Bytes>{significant(brightness_command(fraction(5)))});
  EXPECT_EQ(stored_brightness(), 255);
  EXPECT_FLOAT_EQ(host_coprocessor_lights_state().brightness, 0.05f);
}

TEST_F(StatusLightsTest, AManualBrightnessIsSentAsAFractionAndStored) {
  start_lights();
  with_lights([](StatusLights* lights) {
    status_lights_set_brightness(lights, 40);
    EXPECT_EQ(status_lights_get_brightness(lights), 40);
  });
  EXPECT_EQ(received().back(), significant(brightness_command(fraction(40))));
  EXPECT_FLOAT_EQ(host_coprocessor_lights_state().brightness, 0.4f);
  EXPECT_EQ(stored_brightness(), 40);
}

TEST_F(StatusLightsTest, APresetGoesOutAsItsBytesAndTheLightsShowIt) {
  start_lights();
  with_lights([](StatusLights* lights) {
    status_lights_set_brightness(lights, 100);
    status_lights_run_preset(lights, StatusLightsPresetBlink, color_hex_to_rgb(0x00FF00));
  });
  EXPECT_EQ(received().back(), (Bytes{0x04, 0x00, 0xFF, 0x00, 0x00}));
  HostCoprocessorLights state = host_coprocessor_lights_state();
  EXPECT_EQ(state.preset, HostLightsPresetBlink);
  EXPECT_EQ(state.color, (HostLightsRgb{0, 255, 0}));
  EXPECT_EQ(host_coprocessor_lights_describe(state), "Blink #00FF00 100%");
  // Blink: 500 ms on, 500 ms off from the command on.
  const uint64_t since = state.preset_since_ns;
  EXPECT_EQ(host_coprocessor_lights_shown(state, since + 100'000'000), (HostLightsRgb{0, 255, 0}));
  EXPECT_EQ(host_coprocessor_lights_shown(state, since + 600'000'000), (HostLightsRgb{0, 0, 0}));
  EXPECT_EQ(host_coprocessor_lights_shown(state, since + 1'100'000'000), (HostLightsRgb{0, 255, 0}));
  EXPECT_EQ(state.refused, 0u);
}

TEST_F(StatusLightsTest, TheLightLevelSetsTheBrightnessOnlyWhileAutomatic) {
  start_lights();
  with_lights([](StatusLights* lights) {
    publish_level(10);
    kova_delay_ms(50);
    EXPECT_FLOAT_EQ(host_coprocessor_lights_state().brightness, 0.9f);
    status_lights_set_brightness(lights, 40);
    kova_delay_ms(50);
    const uint32_t before = host_coprocessor_frames_received(IntercomChannelIdStatusLights);
    publish_level(3);
    kova_delay_ms(50);
    EXPECT_EQ(host_coprocessor_frames_received(IntercomChannelIdStatusLights), before);
    // Back to automatic: the level last seen counts.
    status_lights_set_brightness(lights, kStatusLightsBrightnessAuto);
  });
  EXPECT_EQ(received().back(), significant(brightness_command(fraction(30))));
}

TEST_F(StatusLightsTest, TheLightSensorsChannelJoinsWhenItAppearsLater) {
  start_lights(false);
  run_thread([] {
    make_light_channel();
    kova_delay_ms(1100);
    publish_level(10);
    kova_delay_ms(50);
  });
  EXPECT_FLOAT_EQ(host_coprocessor_lights_state().brightness, 0.9f);
}

// A card's file is outside input: a setting the service cannot hold would
// otherwise stop the system at every start.
TEST_F(StatusLightsTest, AStoredBrightnessOutOfRangeFallsBackToAutomatic) {
  store_bad_brightness();
  start_lights();
  EXPECT_NE(log().find("Stored brightness 150 is out of range, using automatic"), std::string::npos);
  EXPECT_EQ(received().back(), significant(brightness_command(fraction(5))));
  EXPECT_EQ(stored_brightness(), 255);
}

TEST_F(StatusLightsTest, ABrightnessOrPresetOutOfRangeFromCodeStopsTheSystem) {
  start_lights();
  EXPECT_EXIT((log_to_stderr(), with_lights([](StatusLights* lights) { status_lights_set_brightness(lights, 150); })),
              testing::ExitedWithCode(86), failed_check("status_lights_brightness_is_valid(brightness)"));
  EXPECT_EXIT((log_to_stderr(), with_lights([](StatusLights* lights) {
                 status_lights_run_preset(lights, static_cast<StatusLightsPreset>(5), Color{});
               })),
              testing::ExitedWithCode(86), failed_check("status_lights_preset_is_valid(preset)"));
}

// The co-processor takes only what the channel defines; anything else
// leaves the lights as they were.
TEST_F(StatusLightsTest, TheCoprocessorRefusesCommandsOutsideTheChannelsRange) {
  run_thread([] {
    auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    const Bytes good = preset_command(StatusLightsPresetFade, 0x12, 0x34, 0x56);
    const Bytes bad[] = {
        preset_command(5, 1, 2, 3), preset_command(255, 1, 2, 3),  brightness_command(1.5f), brightness_command(-0.1f),
        brightness_command(NAN),    Bytes{0, 0, 0, 0, 2, 0, 0, 0}, Bytes{1, 2, 3},           Bytes(9, 0)};
    ASSERT_EQ(intercom_tx(channel, good.data(), good.size(), KovaWaitForever), good.size());
    for (const Bytes& b : bad) ASSERT_EQ(intercom_tx(channel, b.data(), b.size(), KovaWaitForever), b.size());
    kova_delay_ms(100);
    kova_record_close(RECORD_INTERCOM);
  });
  HostCoprocessorLights state = host_coprocessor_lights_state();
  EXPECT_EQ(state.commands, 1u);
  EXPECT_EQ(state.refused, 8u);
  EXPECT_EQ(host_coprocessor_lights_describe(state), "Fade #123456 100%");
}
