// The first-boot welcome in the whole firmware in virtual time, with
// animation files of the test's own on the card: each frame shows its
// number, so the display models tell which frame plays. The whole file
// plays once, then frames 90 on loop; Start ends it and takes the
// animations away.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware_screens.h"
#include "gui/modules/anim_image/anim_image_file.h"
#include "kova/core/record.h"
#include "log_line.h"
#include "storage/client/storage.h"

namespace {

constexpr uint32_t kFrames = 100;  // the loop's range 90..329 ends at the file's last frame
constexpr uint32_t kFps = 50;

// Frame f lights, in its top row, column f / 10 and, in its second row,
// column f % 10.
std::vector<uint8_t> numbered_animation(uint32_t w, uint32_t h, uint32_t bytes_per_pixel) {
  const uint32_t header[7] = {kAnimImageMagic, kAnimImageFormatVersion, kFps, bytes_per_pixel, w, h, kFrames};
  const size_t frame_size = size_t{w} * h * bytes_per_pixel;
  std::vector<uint8_t> file(sizeof header + frame_size * kFrames, 0);
  std::memcpy(file.data(), header, sizeof header);
  for (uint32_t f = 0; f < kFrames; ++f) {
    uint8_t* frame = file.data() + sizeof header + frame_size * f;
    std::memset(frame + (f / 10) * bytes_per_pixel, 0xFF, bytes_per_pixel);
    std::memset(frame + (w + f % 10) * bytes_per_pixel, 0xFF, bytes_per_pixel);
  }
  return file;
}

bool g_written = false;

void write_file(Storage* storage, const char* path, const std::vector<uint8_t>& bytes) {
  storage_simply_remove(storage, path);  // the new card's own welcome
  File* file = storage_file_alloc(storage);
  g_written = g_written && storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, bytes.data(), bytes.size()) == bytes.size();
  storage_file_free(file);
}

// A start hook: the welcome's two animations.
void write_animations() {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  for (const char* dir : {"/ext/apps_assets", "/ext/apps_assets/power_on", "/ext/apps_assets/power_on/animations"}) {
    storage_simply_mkdir(storage, dir);
  }
  g_written = true;
  write_file(storage, "/ext/apps_assets/power_on/animations/front_power_on_72x16.anim", numbered_animation(72, 16, 3));
  write_file(storage, "/ext/apps_assets/power_on/animations/back_power_on_160x80.anim", numbered_animation(160, 80, 1));
  kova_record_close(RECORD_STORAGE);
}

// The frame number the front display shows, or -1.
int front_frame() {
  const std::string text = firmware_front_text();
  const size_t tens = text.find_first_not_of('0');
  const size_t units = text.find_first_not_of('0', text.find('\n') + 1);
  if (tens >= 10 || units == std::string::npos || text[units] == '\n') return -1;
  return int(tens) * 10 + int(units - text.find('\n') - 1);
}

class PowerOnScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "power-on-screen-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(PowerOnScreenTest, TheWelcomePlaysOnceThenLoopsItsLastFramesUntilStart) {
  run_firmware_child(dir_, firmware_build_tables({write_animations}), [] {
    const size_t at = firmware_wait_logged(log_line('I', "Loader", "Starting Power On\r\n"), 5000);
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(g_written);
    // The introduction: every frame from the first on, in order.
    std::vector<int> seen;
    for (int t = 0; t < 4000; t += 4) {
      const int frame = front_frame();
      if (frame >= 0 && (seen.empty() || seen.back() != frame)) seen.push_back(frame);
      kernel_run_for(4);
    }
    ASSERT_GE(seen.size(), 150u);
    EXPECT_LE(seen.front(), 1);
    size_t i = 1;
    for (; i < seen.size() && seen[i] == seen[i - 1] + 1; ++i) {
    }
    EXPECT_EQ(seen[i - 1], int(kFrames) - 1) << "the introduction stopped early";
    // Then only the loop's frames, again and again.
    for (; i < seen.size(); ++i) {
      EXPECT_GE(seen[i], 90) << "frame " << seen[i] << " after the introduction";
    }
    // One loop frame on both displays, once the back has followed the front.
    ASSERT_TRUE(firmware_run_until([] { return front_frame() == 95; }, 1000));
    ASSERT_TRUE(firmware_run_until_screens_still(5, 20)) << "the displays never showed one frame together";
    expect_screens_golden(GOLDEN_DIR, "welcome");

    ASSERT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonStart));
    ASSERT_NE(firmware_wait_logged(log_line('I', "Loader", "App returned: 0\r\n"), 1000, at), std::string::npos);
    kernel_run_for(100);
    EXPECT_EQ(firmware_back_text().substr(0, 20), std::string(20, '0')) << "the back animation stayed";
  });
}

}  // namespace
