// The light sensor service: the window and the level mapping on their own,
// then the service against the board's BH1730 model with a scripted room,
// in virtual time: the period, change-only publishing, failures, and the
// wait for the power service.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <vector>

#include "board/host_board.h"
#include "hal_core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "light_sensor/light_sensor.h"

namespace {

uint8_t level_of_mean(float lux) {
  const LightSensorDataConfig config = light_sensor_data_default_config();
  LightSensorData* data = light_sensor_data_alloc(&config);
  data->lux_mean = lux;
  light_sensor_data_update_light_level(data);
  const uint8_t level = data->light_level;
  light_sensor_data_free(data);
  return level;
}

// What the service published, with its device time in ms.
struct Published {
  uint64_t at_ms;
  uint8_t level;
  bool operator==(const Published&) const = default;
};
std::vector<Published> published;

void note(const void* message, void*) {
  const auto* event = static_cast<const LightSensorEvent*>(message);
  if (event->type == LightSensorEventTypeLightLevelChanged) {
    HostContext host;  // the test's list is no firmware memory
    published.push_back({kernel_clock_now_ns() / 1'000'000, event->light_level});
  }
}

std::ostream& operator<<(std::ostream& out, const Published& p) {
  return out << "{" << p.at_ms << " ms, level " << int(p.level) << "}";
}

class LightSensorTest : public HalCoreTest {
 protected:
  void SetUp() override {
    run_thread_stack_ = 8192;
    HalCoreTest::SetUp();
    published.clear();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << log();
    HalCoreTest::TearDown();
  }

  // The service, started after a stand-in for the power service's record;
  // `body` runs with its channel subscribed. Returns the service's start in ms.
  void with_service(std::function<void()> body, bool with_power = true) {
    run_thread(
        [&] {
          static int power;  // only its existence matters to the light sensor
          if (with_power) kova_record_create("power", &power);
          start_ms_ = kernel_clock_now_ns() / 1'000'000;
          KovaThread* t = kova_thread_alloc_service("LightSensorSrv", 1024, light_sensor_srv, nullptr);
          kova_thread_set_appid(t, "light_sensor");
          kova_thread_start(t);
          if (with_power) {
            auto* channel = static_cast<KovaPubSub*>(kova_record_open(RECORD_LIGHT_SENSOR_EVENTS));
            kova_pubsub_subscribe(channel, note, nullptr);
          }
          body();
        },
        120'000);
  }

  // Each publication's time from the service's start.
  std::vector<Published> since_start() const {
    std::vector<Published> out;
    for (const Published& p : published) out.push_back({p.at_ms - start_ms_, p.level});
    return out;
  }

  uint64_t start_ms_ = 0;
};

}  // namespace

TEST(LightSensorLevels, TheLogarithmicScaleBetweenTenAndTenThousandLux) {
  struct Case {
    float lux;
    uint8_t level;
  } cases[] = {{0.0f, 0},   {9.0f, 0},    {10.0f, 0},   {14.0f, 0},    {14.2f, 1},     {28.3f, 2},
               {56.3f, 3},  {68.0f, 3},   {112.3f, 4},  {224.0f, 5},   {300.0f, 5},    {446.8f, 6},
               {891.4f, 7}, {1778.4f, 8}, {3548.2f, 9}, {7079.6f, 10}, {10000.0f, 10}, {1e9f, 10}};
  for (const Case& c : cases) EXPECT_EQ(level_of_mean(c.lux), c.level) << c.lux;
}

TEST(LightSensorLevels, ASteady300LuxClimbsFromTheWindowsStartToLevelFive) {
  const LightSensorDataConfig config = light_sensor_data_default_config();
  LightSensorData* data = light_sensor_data_alloc(&config);
  EXPECT_FLOAT_EQ(data->lux_mean, 10.0f);
  EXPECT_EQ(data->light_level, 0);
  const float means[] = {68, 126, 184, 242, 300};
  const uint8_t levels[] = {3, 4, 4, 5, 5};
  for (int tick = 0; tick < 5; ++tick) {
    light_sensor_data_add_measurement(data, 300.0f);
    EXPECT_FLOAT_EQ(data->lux_mean, means[tick]) << tick;
    EXPECT_EQ(data->light_level, levels[tick]) << tick;
    EXPECT_FLOAT_EQ(data->lux_instant, 300.0f);
  }
  EXPECT_EQ(data->measurement_index, 0u);
  light_sensor_data_free(data);
}

// A configuration without a range, or with NaN readings, must neither divide
// by zero nor take the logarithm of nothing: it only tells below from above.
TEST(LightSensorLevels, ARangeWithoutWidthNeverDividesByZero) {
  struct Case {
    LightSensorDataConfig config;
    float lux;
    uint8_t level;
    // clang-format off
  } cases[] = {
      {{5, 10, 100.0f, 100.0f, true}, 50.0f, 0},   {{5, 10, 100.0f, 100.0f, true}, 500.0f, 10},
      {{5, 10, 100.0f, 100.0f, false}, 500.0f, 10}, {{5, 10, 0.0f, 1000.0f, true}, 500.0f, 10},
      {{5, 10, 0.0f, 1000.0f, true}, 0.0f, 0},      {{5, 10, -5.0f, 1000.0f, true}, 0.0f, 10},
      {{5, 10, 500.0f, 100.0f, false}, 300.0f, 0},  {{1, 10, 0.0f, 1000.0f, false}, 500.0f, 5},
      {{5, 10, 10.0f, 10000.0f, true}, std::numeric_limits<float>::quiet_NaN(), 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    LightSensorData* data = light_sensor_data_alloc(&c.config);
    data->lux_mean = c.lux;
    light_sensor_data_update_light_level(data);
    EXPECT_EQ(data->light_level, c.level) << c.config.lux_min << ".." << c.config.lux_max << " at " << c.lux;
    light_sensor_data_free(data);
  }
}

TEST_F(LightSensorTest, ASteadyRoomPublishesOnlyItsChangesOnceASecond) {
  bh1730_model_set_lux(host_board_light_sensor(), 300.0f);
  with_service([] { kova_delay_ms(10'500); });
  EXPECT_EQ(since_start(), (std::vector<Published>{{1000, 3}, {2000, 4}, {4000, 5}}));
}

TEST_F(LightSensorTest, TheLevelFollowsTheScriptedRoom) {
  // Dark, then bright from 6 s, then dim from 12 s on.
  bh1730_model_script_light(host_board_light_sensor(), {{0, 5.0f}, {6000, 5000.0f}, {12'000, 60.0f}});
  with_service([] {
    kova_delay_ms(20'500);
    EXPECT_NEAR(light_sensor_get_lux_instant(), 60.0f, 1.0f);
    EXPECT_NEAR(light_sensor_get_lux(), 60.0f, 1.0f);
    EXPECT_EQ(light_sensor_get_light_level(), 3);
    uint16_t visible = 0, infrared = 0;
    EXPECT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &visible));
    EXPECT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength840nm, &infrared));
    EXPECT_NEAR(visible, 81, 1);  // 60 lux at a fifth infrared
    EXPECT_NEAR(infrared, 16, 1);
    uint16_t other = 7;
    EXPECT_FALSE(light_sensor_get_raw_data(static_cast<LightSensorLightWavelength>(2), &other));
    EXPECT_EQ(other, 7);
  });
  const std::vector<Published> got = since_start();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), (Published{1000, 0}));
  // Each a whole second after the start, never the same level twice in a row.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].at_ms % 1000, 0u) << got[i];
    if (i > 0) {
      EXPECT_NE(got[i].level, got[i - 1].level) << got[i];
    }
  }
  EXPECT_EQ(got.back().level, 3);
  bool reached_nine = false;
  for (const Published& p : got) reached_nine = reached_nine || (p.level == 9 && p.at_ms > 6000 && p.at_ms <= 12'000);
  EXPECT_TRUE(reached_nine);
}

TEST_F(LightSensorTest, AFailedReadIsLoggedPublishesNothingAndTheWindowGoesOn) {
  bh1730_model_set_lux(host_board_light_sensor(), 300.0f);
  with_service([] {
    kova_delay_ms(2500);  // two readings: levels 3, 4
    bh1730_model_set_fault(host_board_light_sensor(), Bh1730FaultNoAck);
    kova_delay_ms(3000);
    bh1730_model_set_fault(host_board_light_sensor(), Bh1730FaultNone);
    kova_delay_ms(3000);  // the third, fourth, fifth readings
  });
  EXPECT_NE(log().find("Failed to read light sensor"), std::string::npos);
  // The window holds two readings after the failures, so level 5 comes with
  // the fourth reading, at 7 s.
  EXPECT_EQ(since_start(), (std::vector<Published>{{1000, 3}, {2000, 4}, {7000, 5}}));
}

TEST_F(LightSensorTest, ASensorAbsentAtTheStartIsLoggedAndNeverMeasured) {
  bh1730_model_set_fault(host_board_light_sensor(), Bh1730FaultNoAck);
  with_service([] {
    bh1730_model_set_fault(host_board_light_sensor(), Bh1730FaultNone);
    kova_delay_ms(5000);
    EXPECT_EQ(light_sensor_get_light_level(), 0);
  });
  EXPECT_NE(log().find("Failed to initialize light sensor"), std::string::npos);
  EXPECT_TRUE(published.empty());
}

TEST_F(LightSensorTest, TheServiceWaitsForThePowerService) {
  with_service(
      [] {
        kova_delay_ms(5000);
        EXPECT_FALSE(kova_record_exists(RECORD_LIGHT_SENSOR_EVENTS));
        static int power;
        kova_record_create("power", &power);
        kova_delay_ms(100);
        EXPECT_TRUE(kova_record_exists(RECORD_LIGHT_SENSOR_EVENTS));
      },
      false);
}

TEST_F(LightSensorTest, QueriesBeforeTheServiceRunsStopTheSystem) {
  EXPECT_EXIT((log_to_stderr(), run_thread([] { light_sensor_get_light_level(); })), testing::ExitedWithCode(86),
              failed_check("light_sensor != nullptr"));
}

TEST(LightSensorWindow, AWindowOfNoReadingsIsAProgrammingError) {
  const LightSensorDataConfig config{0, 10, 10.0f, 10000.0f, true};
  EXPECT_DEATH(light_sensor_data_alloc(&config), "");
}
