// The applications menu in the whole firmware in virtual time, as a user
// walks it with the slide switch, the keys and the encoder: the APPS title,
// the menu with the clock, the clock started through the desktop while the
// switch stays at Apps. A fresh card has none of the menu's pictures, so
// the screens show the image widgets' load-error icons in their place.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "firmware_screens.h"
#include "gui/gui.h"
#include "input/input.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "log_line.h"

namespace {

const std::string kLoader = log_line('I', "Loader");

class AppsMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "apps-menu-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Bursts of keys while the GUI's thread is busy: a thread of the
// firmware's that the test wakes holds the GUI's lock (as a long frame
// would) while the input service turns each key into its events, so they
// reach the GUI's thread together when the lock is free again.
enum Burst : int { kBurstNone, kBurstOkStartOk, kBurstBackThrice };
std::atomic<int> g_burst{kBurstNone};

void keys_while_busy(std::initializer_list<InputKey> keys) {
  auto* input = static_cast<Input*>(kova_record_open(RECORD_INPUT));
  auto* gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  gui_lock(gui);
  for (InputKey key : keys) {
    input_key_toggle(input, key);
    kova_delay_ms(2);
  }
  gui_unlock(gui);
  kova_record_close(RECORD_GUI);
  kova_record_close(RECORD_INPUT);
}

int32_t burst_thread(void*) {
  for (;;) {
    kova_delay_ms(5);
    switch (g_burst.load()) {
      case kBurstOkStartOk: keys_while_busy({InputKeyOk, InputKeyStart, InputKeyOk}); break;
      case kBurstBackThrice: keys_while_busy({InputKeyBack, InputKeyBack, InputKeyBack}); break;
      default: break;
    }
    g_burst = kBurstNone;
  }
}

// A start hook: the thread lives for the run.
void start_burst_thread() { kova_thread_start(kova_thread_alloc_ex("KeyBurst", 2048, burst_thread, nullptr)); }

void burst(Burst keys) {
  g_burst = keys;
  ASSERT_TRUE(firmware_run_until([] { return g_burst == kBurstNone; }, 100));
}

void click(HostCoprocessorButton button, uint64_t then_ms = 400) {
  ASSERT_TRUE(host_coprocessor_button_click(button));
  kernel_run_for(then_ms);
}

size_t open_the_menu() {
  firmware_pass_welcome();
  if (::testing::Test::HasFatalFailure()) return std::string::npos;
  EXPECT_TRUE(host_coprocessor_switch(3));
  const size_t at = firmware_wait_logged(kLoader + "Starting AppsMenu\r\n", 2000);
  EXPECT_NE(at, std::string::npos);
  kernel_run_for(1500);  // the title's icon and its first wave
  return at;
}

// The title's wave comes a second after the title and passes in about
// another: the title as it stands once the wave has gone.
bool wave_passed() { return firmware_run_until_screens_still(300, 3000); }

TEST_F(AppsMenuTest, TheTitleOpensTheMenuAndTheMenuStartsTheClock) {
  run_firmware_child(dir_, firmware_build_tables(), [] {
    const size_t at = open_the_menu();
    ASSERT_NE(at, std::string::npos);
    expect_screens_golden(GOLDEN_DIR, "apps-title");
    // Back on the title does nothing (the title's wave goes on).
    click(HostCoprocessorButtonBack);
    expect_screens_golden(GOLDEN_DIR, "apps-title-back-ignored");
    click(HostCoprocessorButtonOk);
    expect_screens_golden(GOLDEN_DIR, "apps-menu");
    // One entry: the encoder stays on it.
    ASSERT_TRUE(host_coprocessor_encoder(1));
    kernel_run_for(300);
    ASSERT_TRUE(host_coprocessor_encoder(-1));
    kernel_run_for(300);
    expect_screens_golden(GOLDEN_DIR, "apps-menu");
    // Back returns to the title (its icon without the entry animation),
    // Start opens the menu again.
    click(HostCoprocessorButtonBack, 1500);
    ASSERT_TRUE(wave_passed());
    expect_screens_golden(GOLDEN_DIR, "apps-title-again");
    click(HostCoprocessorButtonStart);
    expect_screens_golden(GOLDEN_DIR, "apps-menu");
    EXPECT_FALSE(firmware_logged("App returned", at));

    click(HostCoprocessorButtonOk, 0);
    const size_t clock = firmware_wait_logged(kLoader + "Starting Clock\r\n", 1000, at);
    ASSERT_NE(clock, std::string::npos);
    // The switch still stands at Apps: the menu follows when the clock ends.
    click(HostCoprocessorButtonBack, 0);
    EXPECT_NE(firmware_wait_logged(kLoader + "Starting AppsMenu\r\n", 1000, clock), std::string::npos);
  });
}

// Three keys at once: the menu's thread takes the first and then needs the
// GUI's lock to change the screen, while the GUI's thread, holding that
// lock, hands over the second (into the one slot) and then the third. A
// hand-over that waited for the slot held both threads for ever, and the
// menu froze.
TEST_F(AppsMenuTest, KeysFasterThanTheMenuCanTakeThemAreDroppedNotWaitedFor) {
  run_firmware_child(dir_, firmware_build_tables({start_burst_thread}), [] {
    const size_t at = open_the_menu();
    ASSERT_NE(at, std::string::npos);
    // Ok, Start and Ok at once on the title: the first opens the menu, the
    // others find the slot taken and are dropped.
    burst(kBurstOkStartOk);
    kernel_run_for(400);
    expect_screens_golden(GOLDEN_DIR, "apps-menu");
    EXPECT_FALSE(firmware_logged("Starting Clock", at)) << "a later key reached the menu";
    // Back thrice at once on the menu: back to the title, the others dropped.
    burst(kBurstBackThrice);
    kernel_run_for(1500);
    ASSERT_TRUE(wave_passed());
    expect_screens_golden(GOLDEN_DIR, "apps-title-again");
    // And the menu still answers.
    click(HostCoprocessorButtonOk);
    expect_screens_golden(GOLDEN_DIR, "apps-menu");
    click(HostCoprocessorButtonOk, 0);
    EXPECT_NE(firmware_wait_logged(kLoader + "Starting Clock\r\n", 1000, at), std::string::npos);
  });
}

}  // namespace
