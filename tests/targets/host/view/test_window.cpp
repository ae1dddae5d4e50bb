// The window view under a virtual X server (Xvfb): the simulator with
// --window for a short run in virtual time, what its window shows read back
// through the test hook TAVOBAR_SIM_WINDOW_SHOT, compared with the models'
// images (the --snapshot files) scaled up; and the window's own checks.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A screenshot of an X window as the distribution's xwd writes it: a
// header of big-endian 32-bit fields, the window's name, the colour map,
// then the pixels in the image's own byte order. As RGB, or empty.
Image read_xwd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto field = [&](size_t i) {
    const unsigned char* p = &bytes[i * 4];
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  Image image;
  if (bytes.size() < 100) return image;
  const uint32_t header = field(0), format = field(2), width = field(4), height = field(5), order = field(7);
  const uint32_t bpp = field(11), line = field(12), ncolors = field(19);
  const uint32_t masks[3] = {field(14), field(15), field(16)};
  const size_t data = size_t{header} + size_t{ncolors} * 12;
  // ZPixmap of whole bytes a pixel, as a true-colour server gives.
  if (format != 2 || (bpp != 24 && bpp != 32) || bytes.size() < data + size_t{line} * height) return image;
  image.width = width;
  image.height = height;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = &bytes[data + size_t{y} * line + size_t{x} * (bpp / 8)];
      uint32_t value = 0;
      for (uint32_t b = 0; b < bpp / 8; ++b) {
        value |= uint32_t{order == 0 ? p[b] : p[bpp / 8 - 1 - b]} << (8 * b);
      }
      for (uint32_t mask : masks) {
        const int shift = mask == 0 ? 0 : __builtin_ctz(mask);
        image.pixels.push_back(static_cast<unsigned char>((value & mask) >> shift));
      }
    }
  }
  return image;
}

// Whether the part of `shot` (RGB) at `at` is `image` scaled up.
bool shows_scaled(const Image& shot, const Image& image, SimViewRect at) {
  if (image.width * kSimViewWindowScale != static_cast<unsigned>(at.w) ||
      shot.width < static_cast<unsigned>(at.x + at.w) || shot.height < static_cast<unsigned>(at.y + at.h)) {
    return false;
  }
  for (unsigned y = 0; y < static_cast<unsigned>(at.h); ++y) {
    for (unsigned x = 0; x < static_cast<unsigned>(at.w); ++x) {
      const unsigned char* want =
          &image.pixels[((y / kSimViewWindowScale) * image.width + x / kSimViewWindowScale) * 3];
      if (!std::equal(want, want + 3, &shot.pixels[((at.y + y) * shot.width + at.x + x) * 3])) return false;
    }
  }
  return true;
}

// The snapshots of a display, oldest first.
std::vector<std::string> snapshots(const std::string& dir, const std::string& display) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(display + "-", 0) == 0) names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// What an X client sees of the window (xwd through the server, on a
// 24-bit screen) is a frame the models showed: each display at its place,
// scaled up, in its own colours, as the snapshot of that frame has it.
TEST_F(WindowTest, AScreenshotThroughTheXServerShowsTheSnapshotsFrame) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb is missing (apt-get install xvfb): no window test";
  if (run_command("command -v xwd").status != 0) GTEST_SKIP() << "xwd is missing (apt-get install x11-apps)";
  const std::string snaps = dir_ + "/snaps", log = dir_ + "/log";
  // Real time: a new folder's welcome, shots taken once it has started;
  // each wait ends at its event, its three minutes only a guard.
  const std::string script = TAVOBAR_SIM " --window --data " + dir_ + "/data --snapshot " + snaps + " </dev/null 2>" +
                             log +
                             " & sim=$!\n"
                             "for i in $(seq 1800); do grep -aq 'All start hooks returned' " +
                             log +
                             " && break; sleep 0.1; done\n"
                             "id=$(" WINDOW_PEER
                             " id tavobar-sim) || { kill $sim; exit 1; }\n"
                             "for n in 1 2 3 4 5 6; do sleep 0.5; xwd -silent -id $id -out " +
                             dir_ +
                             "/shot-$n.xwd || break; done\n"
                             "kill $sim; wait $sim\n";
  std::ofstream(dir_ + "/shots.sh") << script;
  const CommandResult r = under_xvfb("sh " + dir_ + "/shots.sh");
  ASSERT_EQ(r.status, 128 + 15) << r.output;
  std::vector<Image> fronts, backs;
  for (const std::string& path : snapshots(snaps, "front")) fronts.push_back(decode(path, LCT_RGB));
  for (const std::string& path : snapshots(snaps, "back")) backs.push_back(decode(path, LCT_RGB));
  ASSERT_FALSE(fronts.empty());
  ASSERT_FALSE(backs.empty());
  // The welcome has colour on the front: a rotation of the channels shows.
  const bool coloured = std::any_of(fronts.begin(), fronts.end(), [](const Image& f) {
    for (size_t i = 0; i + 2 < f.pixels.size(); i += 3) {
      if (f.pixels[i] != f.pixels[i + 1] || f.pixels[i + 1] != f.pixels[i + 2]) return true;
    }
    return false;
  });
  EXPECT_TRUE(coloured) << "no colour on the front to check";
  int matched = 0;
  for (int n = 1; n <= 6; ++n) {
    const Image shot = read_xwd(dir_ + "/shot-" + std::to_string(n) + ".xwd");
    ASSERT_EQ(shot.width, static_cast<unsigned>(kSimViewWindowWidth)) << "shot " << n;
    ASSERT_EQ(shot.height, static_cast<unsigned>(kSimViewWindowHeight)) << "shot " << n;
    const bool front = std::any_of(fronts.begin(), fronts.end(),
                                   [&](const Image& f) { return shows_scaled(shot, f, kSimViewWindowFront); });
    const bool back = std::any_of(backs.begin(), backs.end(),
                                  [&](const Image& b) { return shows_scaled(shot, b, kSimViewWindowBack); });
    matched += front && back;
    const unsigned char* grey = &shot.pixels[0];
    EXPECT_EQ(grey[0], 0x28) << "shot " << n;
    EXPECT_EQ(grey[1], 0x28) << "shot " << n;
    EXPECT_EQ(grey[2], 0x28) << "shot " << n;
  }
  // A shot may fall between two frames of a moving picture; not all of them.
  EXPECT_GE(matched, 4) << "the window as the X server has it is no frame of the snapshots";
}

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
