// The whole simulator in virtual time with --snapshot: both displays'
// frames as PNG files, compared with goldens by their pixels.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "golden_image.h"

namespace {

// Runs the simulator as a child process through the shell and judges it by its exit status and the
// PNG files it leaves. Each test works in its own folder, made fresh before the run and kept after
// a failure so the images can be looked at. Decoded pixels are reordered before they go to the
// golden comparison.
struct Image {
  std::vector<unsigned char> pixels;
  unsigned width = 0, height = 0;
};

// With no colour type given, lodepng converts to RGBA, 8 bits a channel: four bytes a pixel. A
// failed decode is recorded but does not stop the caller.
Image decode(const std::string& path) {
  Image image;
  EXPECT_EQ(lodepng::decode(image.pixels, image.width, image.height, path), 0u) << path;
  return image;
}

// Gives the exit code, or -1 if the shell did not exit normally, so a signal never passes for
// status 0.
int run(const std::string& args) {
  int status = std::system(
      (std::string(TAVOBAR_SIM) + " " + args + " --http-port 0 --console-port 0 --iperf-port 0 </dev/null 2>/dev/null")
          .c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps apart the runs of other build folders on this machine.
    dir_ = ::testing::TempDir() + "view-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace

// Until the GUI draws, both displays show the services' start-up frames.
TEST_F(ViewTest, SnapshotsOfBothDisplaysMatchTheStartUpFrames) {
  const std::string snaps = dir_ + "/snaps";
  ASSERT_EQ(run("--data " + dir_ + "/data --virtual-time --run-for 1000 --snapshot " + snaps), 0);
  for (const char* display : {"front", "back"}) {
    const std::string first = snaps + "/" + display + "-000000.png";
    ASSERT_TRUE(std::filesystem::exists(first)) << first;
    const Image got = decode(first);
    std::vector<uint8_t> bgr;
    // Drops alpha and swaps red with blue: RGBA 10, 20, 30, 255 becomes 30, 20, 10.
    for (size_t i = 0; i + 3 < got.pixels.size(); i += 4)
      bgr.insert(bgr.end(), {got.pixels[i + 2], got.pixels[i + 1], got.pixels[i]});
    golden_expect_image(std::string(GOLDEN_DIR) + "/" + display + "-start.png",
                        GoldenImage{bgr, int32_t(got.width), int32_t(got.height), GoldenPixelsBgr});
  }
  EXPECT_EQ(decode(snaps + "/front-000000.png").width, 72u);
  EXPECT_EQ(decode(snaps + "/back-000000.png").width, 160u);
}

TEST_F(ViewTest, ASnapshotFolderThatCannotBeMadeIsABadOption) {
  std::filesystem::create_directories(dir_ + "/file");
  std::filesystem::remove(dir_ + "/file");
  {
    // An ordinary file now holds the name the snapshot folder would need.
    std::FILE* f = std::fopen((dir_ + "/file").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_EQ(run("--data " + dir_ + "/data --virtual-time --run-for 10 --snapshot " + dir_ + "/file"), 2);
}
