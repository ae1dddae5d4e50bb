// The whole firmware in virtual time with an application of the test's own
// (started by the loader as the build's autorun would): its screens reach
// both display models, and an Ok click on the co-processor changes them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "board/ssd1320_model.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "gui/gui.h"
#include "gui/modules/widget/widget.h"
#include "gui/scene_manager/scene_manager.h"
#include "kernel/kernel_controller.h"
#include "kova/core/event_loop.h"
#include "kova/core/record.h"
#include "loader/loader.h"
#include "run_command.h"
#include "soc/host_chip.h"

int t52_main(void);

namespace {

// ---- The application: one scene with a widget on each display ----------------

constexpr uint32_t kOkPressed = 1;

struct DemoApp {
  Gui* gui;
  KovaEventLoop* loop;
  SceneManager* scenes;
  Widget* front;
  Widget* back;
};

void demo_enter(void* context) {
  auto* app = static_cast<DemoApp*>(context);
  gui_lock(app->gui);
  app->front = widget_alloc(gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), GuiDisplayIdFront));
  widget_set_size(app->front, 8, 4);
  widget_set_pos(app->front, 2, 2);
  widget_set_background_color(app->front, Color{0x00, 0x00, 0xFF}, 1.0f);  // red
  app->back = widget_alloc(gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), GuiDisplayIdBack));
  widget_set_size(app->back, 10, 10);
  widget_set_pos(app->back, 5, 5);
  widget_set_background_color(app->back, Color{0xFF, 0xFF, 0xFF}, 1.0f);
  gui_unlock(app->gui);
}

void demo_exit(void* context) {
  auto* app = static_cast<DemoApp*>(context);
  gui_lock(app->gui);
  widget_free(app->front);
  widget_free(app->back);
  gui_unlock(app->gui);
}

// In the application's thread, under the lock it takes itself.
bool demo_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<DemoApp*>(context);
  if (event->type != SceneManagerEventTypeCustom || event->event != kOkPressed) return false;
  gui_lock(app->gui);
  widget_set_background_color(app->front, Color{0x00, 0xFF, 0x00}, 1.0f);  // green
  widget_set_pos(app->back, 50, 5);
  gui_unlock(app->gui);
  return true;
}

constexpr Scene kDemoScene = {demo_enter, demo_exit, demo_event, 0};
constexpr const Scene* kDemoScenes[] = {&kDemoScene};

// The GUI thread, lock held: only hand the work to the application.
bool demo_input(const InputEvent* event, void* context) {
  auto* app = static_cast<DemoApp*>(context);
  if (event->key != InputKeyOk || event->type != InputTypeShort) return false;
  kova_event_loop_set_custom_event(app->loop, kOkPressed);
  return true;
}

void demo_custom(uint32_t events, void* context) {
  auto* app = static_cast<DemoApp*>(context);
  if (events & kOkPressed) scene_manager_handle_custom_event(app->scenes, kOkPressed);
}

int32_t demo_app(void*) {
  DemoApp app{};
  app.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  app.loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(app.loop, demo_custom, &app);
  app.scenes = scene_manager_alloc(kDemoScenes, 1, &app);
  scene_manager_next_scene(app.scenes, 0);
  GuiLayer* main_layer = gui_get_layer(app.gui, GuiLayerIdMain);
  gui_layer_add_input_callback(main_layer, demo_input, &app);
  kova_event_loop_run(app.loop);
  gui_layer_remove_input_callback(main_layer, demo_input);
  scene_manager_free(app.scenes);
  kova_event_loop_free(app.loop);
  kova_record_close(RECORD_GUI);
  return 0;
}

constexpr TessandInternalApplication kDemoRows[] = {
    {demo_app, "GuiDemo", "gui_demo", 4096, TessandInternalApplicationFlagDefault},
};
constexpr LoaderAppTable kDemoTable{kDemoRows, 1};

// ---- What the displays show ------------------------------------------------------

bool front_is(int x, int y, int channel) {
  std::vector<uint8_t> image = led_matrix_model_image(host_board_front_display());
  const size_t at = size_t(y * kLedMatrixWidth + x) * 3;
  for (int c = 0; c < 3; ++c) {
    if ((image[at + size_t(c)] != 0) != (c == channel)) return false;
  }
  return true;
}
constexpr int kBlue = 0, kGreen = 1, kRed = 2;  // the frame's byte order

bool back_lit(int x, int y) { return ssd1320_model_pixel(host_board_back_display(), x, y) == 15; }

bool first_screen(void*) { return front_is(3, 3, kRed) && back_lit(6, 6) && !back_lit(51, 6); }
bool changed_screen(void*) { return front_is(3, 3, kGreen) && !back_lit(6, 6) && back_lit(51, 6); }

class GuiFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "gui-firmware-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// One boot of the firmware on `folder`, in a child (the firmware never
// returns; the child ends itself). The device times of the first screen,
// the click and the change go to "times.txt" in the folder.
void run_demo(const std::string& folder) {
  pid_t child = fork();
  if (child == 0) {
    KernelConfig config{true, true};
    kernel_init(&config);
    HostChipConfig chip{0, -1, folder.c_str(), HostCardSdhc, 0, nullptr, nullptr};
    host_chip_configure(&chip);
    host_coprocessor_attach(nullptr);
    static const LoaderTables tables{&kDemoTable, 1, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT,
                                     "gui_demo"};
    loader_set_tables_for_tests(&tables);
    std::thread([] { t52_main(); }).detach();
    // This thread is the controller once the kernel runs (host time only).
    while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    EXPECT_TRUE(kernel_run_until(first_screen, nullptr, 20'000)) << "the first screen never showed";
    const uint64_t shown_ms = kernel_clock_now_ns() / 1'000'000;
    // Nothing changes without a key.
    kernel_run_for(500);
    EXPECT_TRUE(first_screen(nullptr));
    EXPECT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonOk));
    const uint64_t clicked_ms = kernel_clock_now_ns() / 1'000'000;
    EXPECT_TRUE(kernel_run_until(changed_screen, nullptr, 5'000)) << "the Ok click changed nothing";
    const uint64_t changed_ms = kernel_clock_now_ns() / 1'000'000;
    // The Short comes with the release, 100 ms after the press; then the
    // link, a tick, a refresh and the displays' own transfers.
    EXPECT_GE(changed_ms, clicked_ms + kHostCoprocessorClickMs);
    EXPECT_LE(changed_ms, clicked_ms + kHostCoprocessorClickMs + 100);
    std::FILE* times = std::fopen((folder + "/times.txt").c_str(), "w");
    std::fprintf(times, "%llu %llu %llu\n", static_cast<unsigned long long>(shown_ms),
                 static_cast<unsigned long long>(clicked_ms), static_cast<unsigned long long>(changed_ms));
    std::fclose(times);
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::string read_file(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buffer[256];
    size_t n = std::fread(buffer, 1, sizeof(buffer), f);
    text.assign(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Two boots from the same folder: the same frames at the same device times.
TEST_F(GuiFirmwareTest, ATestApplicationsScreensAppearOnBothDisplaysAndFollowTheOkKey) {
  const std::string first = dir_ + "-first", second = dir_ + "-second";
  for (const std::string& copy : {first, second}) {
    std::filesystem::remove_all(copy);
    ASSERT_EQ(run_command("cp -r --sparse=always " + dir_ + " " + copy, false).status, 0);
    run_demo(copy);
  }
  const std::string times = read_file(first + "/times.txt");
  std::fprintf(stderr, "first screen, click and change at (ms): %s", times.c_str());
  EXPECT_FALSE(times.empty());
  EXPECT_EQ(times, read_file(second + "/times.txt"));
  if (!HasFailure()) {
    std::filesystem::remove_all(first);
    std::filesystem::remove_all(second);
  }
}

// Every boot of the simulator, in either time mode, has the GUI's thread
// and the library's draw thread.
TEST_F(GuiFirmwareTest, TheSimulatorRunsTheGuiInBothTimeModes) {
  for (const char* mode : {"--virtual-time --run-for 4000", "--run-for 5000"}) {
    CommandResult run = run_command("printf '@3500 top\\n' | " + std::string(TAVOBAR_SIM) + " --data " + dir_ + " " +
                                        mode + " --console stdio 2>/dev/null",
                                    false);
    EXPECT_EQ(run.status, 0) << mode;
    // In real time a busy host may catch either thread between frames.
    EXPECT_TRUE(std::regex_search(run.output, std::regex("gui +Gui +(Blocked|Ready|Running) +16 "))) << mode << "\n"
                                                                                                     << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("gui +swdraw +(Blocked|Ready|Running) +17 "))) << mode;
  }
}

}  // namespace
