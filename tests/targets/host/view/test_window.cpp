// The window view under a virtual X server (Xvfb): the simulator with
// --window for a short run in virtual time, what its window shows read back
// through the test hook TAVOBAR_SIM_WINDOW_SHOT, compared with the models'
// images (the --snapshot files) scaled up; and the window's own checks.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run_command.h"
#include "view/sim_view.h"
#include "xvfb.h"

namespace {

struct Image {
  std::vector<unsigned char> pixels;
  unsigned width = 0, height = 0;
};

Image decode(const std::string& path, LodePNGColorType type) {
  Image image;
  EXPECT_EQ(lodepng::decode(image.pixels, image.width, image.height, path, type, 8), 0u) << path;
  return image;
}

// The newest snapshot of a display: the models' image at the run's end.
std::string last_snapshot(const std::string& dir, const std::string& display) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.rfind(display + "-", 0) == 0) names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.back();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps apart the runs of other build folders on this machine.
    dir_ = ::testing::TempDir() + "window-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // `command` with a virtual X server of its own.
  CommandResult under_xvfb(const std::string& command) { return run_under_xvfb(dir_, command); }
  std::string dir_;
};

// Every pixel of the display's image is a square of the window's scale at
// its place, in the image's colour.
void expect_scaled(const Image& shot, const Image& image, SimViewRect at, const char* display) {
  ASSERT_EQ(image.width * kSimViewWindowScale, static_cast<unsigned>(at.w)) << display;
  ASSERT_EQ(image.height * kSimViewWindowScale, static_cast<unsigned>(at.h)) << display;
  for (unsigned y = 0; y < static_cast<unsigned>(at.h); ++y) {
    for (unsigned x = 0; x < static_cast<unsigned>(at.w); ++x) {
      const unsigned char* want =
          &image.pixels[((y / kSimViewWindowScale) * image.width + x / kSimViewWindowScale) * 3];
      const unsigned char* got = &shot.pixels[((at.y + y) * shot.width + at.x + x) * 4];
      ASSERT_TRUE(std::equal(want, want + 3, got)) << display << " at window pixel " << at.x + x << "," << at.y + y;
    }
  }
}

}  // namespace

TEST_F(WindowTest, TheWindowShowsBothDisplaysScaledUpSideBySide) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb is missing (apt-get install xvfb): no window test";
  const std::string snaps = dir_ + "/snaps", shot_path = dir_ + "/shot.png";
  CommandResult r =
      under_xvfb("env TAVOBAR_SIM_WINDOW_SHOT=" + shot_path + " " TAVOBAR_SIM " --window --data " + dir_ +
                 "/data --virtual-time --run-for 1500 --log-level warn --snapshot " + snaps + " </dev/null");
  ASSERT_EQ(r.status, 0) << r.output;
  Image shot = decode(shot_path, LCT_RGBA);
  ASSERT_EQ(shot.width, static_cast<unsigned>(kSimViewWindowWidth));
  ASSERT_EQ(shot.height, static_cast<unsigned>(kSimViewWindowHeight));
  expect_scaled(shot, decode(last_snapshot(snaps, "front"), LCT_RGB), kSimViewWindowFront, "front");
  expect_scaled(shot, decode(last_snapshot(snaps, "back"), LCT_RGB), kSimViewWindowBack, "back");
  // Around and between the displays: the window's own grey, not a display's black.
  for (auto [x, y] : {std::pair{0, 0},
                      {kSimViewWindowFront.x + kSimViewWindowFront.w + 2, 40},
                      {kSimViewWindowWidth - 1, kSimViewWindowHeight - 1}}) {
    const unsigned char* p = &shot.pixels[(y * shot.width + x) * 4];
    EXPECT_EQ(p[0], 0x28) << x << "," << y;
    EXPECT_EQ(p[1], 0x28) << x << "," << y;
  }
}

// Closing the window is Ctrl+C: the supervisor passes the signal on and
// ends with its status, nothing left running.
TEST_F(WindowTest, ClosingTheWindowEndsTheRunAsCtrlCDoes) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb is missing (apt-get install xvfb): no window test";
  CommandResult r =
      under_xvfb("sh -c '" TAVOBAR_SIM " --window --data " + dir_ + "/data --log-level none </dev/null & sim=$!; " +
                 WINDOW_PEER " close tavobar-sim $sim || kill $sim; wait $sim; echo status=$?'");
  EXPECT_NE(r.output.find("status=130"), std::string::npos) << r.output;
  // Nobody holds the data folder's lock any more.
  EXPECT_EQ(run_command("flock -n " + dir_ + "/data/tavobar-sim.lock true").status, 0);
}

// Keys typed into the window reach the device as the terminal's do: o and
// Return Ok, Up the encoder, 3 the switch (Apps), seen by "input dump" on
// the console (in real time: a person types).
TEST_F(WindowTest, KeysTypedIntoTheWindowReachTheDevice) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb is missing (apt-get install xvfb): no window test";
  const std::string script = dir_ + "/keys.sh", out = dir_ + "/out", done = dir_ + "/done";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The keys go once the dump listens, one after the other as a person
    // types them; Ctrl+C ends the dump, and the script's end the run. Each
    // wait ends at its event; its three minutes are only a guard.
    std::fprintf(f,
                 "( printf 'input dump\\n'; until [ -f %s ]; do sleep 0.1; done; printf '\\003\\n' ) |\n"
                 "  %s --window --console stdio --data %s/data --log-level none >%s 2>&1 &\n"
                 "sim=$!\n"
                 "for i in $(seq 1800); do grep -q 'Press CTRL' %s && break; sleep 0.1; done\n"
                 "n=0\n"
                 "for k in o Up 3 Return; do\n"
                 "  %s key tavobar-sim $k || kill $sim\n"
                 "  n=$((n + 1))\n"
                 "  for i in $(seq 1800); do [ \"$(grep -c InputTypeRelease %s)\" -ge $n ] && break; sleep 0.1; done\n"
                 "done\n"
                 "touch %s\n"
                 "wait $sim; echo status=$?\n",
                 done.c_str(), TAVOBAR_SIM, dir_.c_str(), out.c_str(), out.c_str(), WINDOW_PEER, out.c_str(),
                 done.c_str());
    std::fclose(f);
  }
  CommandResult r = under_xvfb("sh " + script);
  EXPECT_NE(r.output.find("status=0"), std::string::npos) << r.output;
  CommandResult keys = run_command("tr -d '\\r' <" + out + " | grep -o 'key: [A-Za-z]* type: InputTypeRelease'");
  // The Up arrow turns the encoder back, which the firmware names Down: a
  // menu's highlight moves up.
  EXPECT_EQ(keys.output,
            "key: InputKeyOk type: InputTypeRelease\n"
            "key: InputKeyDown type: InputTypeRelease\n"
            "key: InputKeyApps type: InputTypeRelease\n"
            "key: InputKeyOk type: InputTypeRelease\n");
}

TEST_F(WindowTest, WithoutADisplayItIsABadOption) {
  CommandResult r =
      run_command("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER " TAVOBAR_SIM " --window --data " + dir_ +
                  "/data --virtual-time --run-for 10 </dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("--window: no display to open a window on"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data"));  // refused before anything was made
}

TEST_F(WindowTest, NoViewAndAWindowContradict) {
  CommandResult r = run_command(TAVOBAR_SIM " --window --no-view --data " + dir_ + "/data </dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("choose one"), std::string::npos) << r.output;
}
