// The window view over frames the display services drew: what the window
// shows (read back through TAVOBAR_SIM_WINDOW_SHOT) is each model's image,
// every pixel a square of the window's scale at its display's place, red as
// red. Runs itself again under Xvfb, with a virtual X server of its own.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "back_display/back_display.h"
#include "board/host_board.h"
#include "front_display/front_display.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "power_light_services.h"
#include "run_command.h"
#include "storage_fixture.h"
#include "view/sim_view.h"
#include "xvfb.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kInner = "TAVO_WINDOW_TEST_INNER";

class WindowModelsTest : public StorageTest {
 protected:
  bool with_hal() override { return true; }
  void start(const char* name, const char* appid, int32_t (*body)(void*)) {
    KovaThread* thread = kova_thread_alloc_service(name, 4096, body, nullptr);
    kova_thread_set_appid(thread, appid);
    kova_thread_start(thread);
  }
};

// The front pixel's colour in the shot's RGBA, from the model's blue, green, red.
const uint8_t* at(const Bytes& shot, int x, int y) { return &shot[(y * kSimViewWindowWidth + x) * 4]; }

}  // namespace

TEST_F(WindowModelsTest, TheWindowShowsTheModelsImagesScaledUp) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string dir = ::testing::TempDir() + "window-models-" + std::to_string(getpid());
  if (std::getenv(kInner) == nullptr) {
    if (!have_xvfb()) GTEST_SKIP() << "Xvfb is missing (apt-get install xvfb)";
    std::filesystem::create_directories(dir);
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    CommandResult r =
        run_under_xvfb(dir, std::string("env ") + kInner + "=1 " + self + " --gtest_filter=WindowModelsTest." + name);
    EXPECT_EQ(r.status, 0) << r.output;
    std::filesystem::remove_all(dir);
    return;
  }
  // Both services draw a pattern with every kind of pixel: red, green and
  // blue apart on the front, grey levels and one-pixel lines on the back.
  Bytes front(kFrontDisplayFrameSize);
  for (int y = 0; y < kLedMatrixHeight; ++y) {
    for (int x = 0; x < kLedMatrixWidth; ++x) {
      uint8_t* p = &front[(y * kLedMatrixWidth + x) * 3];  // blue, green, red
      p[0] = static_cast<uint8_t>(x * 3);
      p[1] = static_cast<uint8_t>(y * 16);
      p[2] = static_cast<uint8_t>(255 - x * 3);
    }
  }
  front[0] = front[1] = 0;
  front[2] = 255;  // (0, 0) pure red
  Bytes back(kBackDisplayWidth * kBackDisplayHeight);
  for (uint32_t i = 0; i < back.size(); ++i)
    back[i] = static_cast<uint8_t>((i % kBackDisplayWidth + i / kBackDisplayWidth) * 2);
  for (uint32_t y = 0; y < kBackDisplayHeight; ++y) back[y * kBackDisplayWidth + 7] = 0xFF;
  run_thread([&] {
    start_power_and_light_sensor();
    start("FrontDisplaySrv", "front_display", front_display_srv);
    start("BackDisplaySrv", "back_display", back_display_srv);
    auto* f = static_cast<FrontDisplaySrv*>(kova_record_open(RECORD_FRONT_DISPLAY));
    auto* b = static_cast<BackDisplaySrv*>(kova_record_open(RECORD_BACK_DISPLAY));
    front_display_set_brightness(f, 100);
    front_display_draw(f, front.data());
    back_display_draw(b, back.data());
    kova_delay_ms(50);
    kova_record_close(RECORD_BACK_DISPLAY);
    kova_record_close(RECORD_FRONT_DISPLAY);
  });
  const Bytes front_image = led_matrix_model_image(host_board_front_display());
  const Bytes back_image = ssd1320_model_image(host_board_back_display());
  ASSERT_NE(std::count(back_image.begin(), back_image.end(), 0), static_cast<long>(back_image.size()));

  std::filesystem::create_directories(dir);
  const std::string shot_path = dir + "/shot.png";
  setenv("TAVOBAR_SIM_WINDOW_SHOT", shot_path.c_str(), 1);
  std::string error;
  ASSERT_TRUE(sim_view_window_start([] {}, &error)) << error;
  sim_view_window_end();
  Bytes shot;
  unsigned width = 0, height = 0;
  ASSERT_EQ(lodepng::decode(shot, width, height, shot_path, LCT_RGBA, 8), 0u);
  ASSERT_EQ(width, static_cast<unsigned>(kSimViewWindowWidth));
  ASSERT_EQ(height, static_cast<unsigned>(kSimViewWindowHeight));
  const auto& fr = kSimViewWindowFront;
  for (int y = 0; y < fr.h; ++y) {
    for (int x = 0; x < fr.w; ++x) {
      const uint8_t* want = &front_image[((y / kSimViewWindowScale) * kLedMatrixWidth + x / kSimViewWindowScale) * 3];
      const uint8_t* got = at(shot, fr.x + x, fr.y + y);
      ASSERT_TRUE(got[0] == want[2] && got[1] == want[1] && got[2] == want[0]) << "front at " << x << "," << y;
    }
  }
  const auto& br = kSimViewWindowBack;
  for (int y = 0; y < br.h; ++y) {
    for (int x = 0; x < br.w; ++x) {
      const uint8_t want = back_image[(y / kSimViewWindowScale) * kSsd1320PanelWidth + x / kSimViewWindowScale] * 17;
      const uint8_t* got = at(shot, br.x + x, br.y + y);
      ASSERT_TRUE(got[0] == want && got[1] == want && got[2] == want) << "back at " << x << "," << y;
    }
  }
  // What a person sees: the first LED red, the back panel's line at its column.
  EXPECT_EQ(std::vector<uint8_t>(at(shot, fr.x, fr.y), at(shot, fr.x, fr.y) + 3), (std::vector<uint8_t>{255, 0, 0}));
  EXPECT_EQ(at(shot, br.x + 7 * kSimViewWindowScale, br.y + 40)[0], 255);
  EXPECT_LT(at(shot, br.x + 6 * kSimViewWindowScale, br.y + 40)[0], 255);
  EXPECT_LT(at(shot, br.x + 8 * kSimViewWindowScale, br.y + 40)[0], 255);
  if (std::getenv("TAVO_WINDOW_TEST_KEEP") == nullptr) std::filesystem::remove_all(dir);
  // The window's thread runs on: end as the simulator does, without exit handlers.
  std::fflush(nullptr);
  _exit(HasFailure() ? 1 : 0);
}
