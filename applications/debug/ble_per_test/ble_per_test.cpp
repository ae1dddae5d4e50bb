/*
 * Lets the user set up a Bluetooth packet-error-rate test in a list, runs it through the console
 * module and ends by restarting the device. Three threads take part: the GUI thread writes changed
 * settings, the application's thread starts and stops the test on event bits, and the console's
 * worker puts the counters on the screen. The settings are typed only when a test starts, so a
 * change made during a run counts from the next start. The console stays connected between runs.
 */
#include "ble_per_test/ble_per_test.h"

#include <array>
#include <cstdio>

#include "ble_per_test/ble_per_cli.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "per_cli/per_test_screen.h"
#include "power/power.h"

#define TAG "BlePerTest"

namespace {

// A text for the list and the number stored in the settings when it is chosen.
struct Choice {
  const char* text;
  int32_t value;
};

constexpr Choice kModeWork[] = {{"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
constexpr Choice kMode[] = {{"Tx", 0}, {"Rx", 1}};
constexpr Choice kHopping[] = {{"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
constexpr Choice kPayloadType[] = {{"PRBS9", 0},    {"11110000", 1}, {"10101010", 2}, {"PRBS15", 3},
                                   {"11111111", 4}, {"00000000", 5}, {"00001111", 6}, {"01010101", 7}};
constexpr Choice kRate[] = {{"1Mbps", 0}, {"2Mbps", 1}, {"125Kbps", 2}, {"500Kbps", 3}};
constexpr size_t kChannels = 40;
constexpr size_t kPowers = 11;  // 1..10 dBm and the most

struct BlePerTest;

// One row of the list: a selector of choices, or the payload length's spin
// box (no choices). `log_value`: the value is logged after the text.
struct Setting {
  const char* item;
  const char* name;  // in the log
  // A pointer to the member that the row edits, which lets one callback and one loop serve every
  // row.
  uint8_t BlePerCliSettings::*field;
  bool log_value;
};

// Paired by position with the tables in ble_per_test_build_list, so a row added or moved here
// needs the same change there.
constexpr Setting kSettings[] = {
    {"Mode Work", "Mode work", &BlePerCliSettings::mode_work, true},
    {"Mode", "Mode", &BlePerCliSettings::mode, false},
    {"Hopping", "Hopping", &BlePerCliSettings::hopping, true},
    {"Channel", "Channel", &BlePerCliSettings::channel, true},
    {"Power", "Power", &BlePerCliSettings::tx_power, true},
    {"Payload Length", "Payload length", &BlePerCliSettings::payload_len, false},
    {"Payload Type", "Payload type", &BlePerCliSettings::payload_type, true},
    {"Rate", "Rate", &BlePerCliSettings::rate, true},
};
constexpr size_t kSettingCount = std::size(kSettings);

// The context of one row's change callback. The list is given its address, so it lives in
// BlePerTest and not on the stack of the function that builds the list.
struct Row {
  BlePerTest* app;
  const Setting* setting;
  const VarItemKeyValue* entries;  // null: the spin box
  size_t count;
};

// Allocated once and kept until the screen is freed. The entries for channels and powers point
// into the text arrays beside them, and the change callback reads both, so the structure must stay
// at one address.
struct BlePerTest {
  KovaEventLoop* event_loop;
  PerTestScreen screen;
  BlePerCliSettings settings;
  char channel_texts[kChannels][8];
  char power_texts[kPowers][12];
  std::array<VarItemKeyValue, kChannels> channels;
  std::array<VarItemKeyValue, kPowers> powers;
  std::array<VarItemKeyValue, 8> choices[5];
  Row rows[kSettingCount];
};

// The worker thread.
void ble_per_test_counters(const PerCliStat* stats, void* context) {
  auto* app = static_cast<BlePerTest*>(context);
  char text[96];
  // The casts match %ld whatever the counters' own type, and snprintf cuts an overlong text
  // instead of writing past the buffer.
  std::snprintf(text, sizeof text, "TxDones %ld\nRssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld",
                long(stats[PerCliStatTxDones].value), long(stats[PerCliStatRssi].value),
                long(stats[PerCliStatCrcFailCnt].value), long(stats[PerCliStatCrcPassCnt].value));
  per_test_screen_set_status(&app->screen, text);
}

// The GUI thread.
void ble_per_test_changed(VarItem* item, void* context) {
  const auto* row = static_cast<const Row*>(context);
  const int32_t index = var_item_get_value(item);
  if (row->entries == nullptr) {
    // The spin box gives the setting itself and is limited to 1 to 255, so the narrowing loses
    // nothing.
    row->app->settings.*row->setting->field = uint8_t(index);
    KOVA_LOG_I(TAG, "%s set: %ld", row->setting->name, long(index));
    return;
  }
  // A selector gives a position, not the setting: "3dBm" is position 2 with value 3, and "Max
  // Power" is position 10 with value 127.
  const VarItemKeyValue& entry = row->entries[index];
  row->app->settings.*row->setting->field = uint8_t(entry.value);
  KOVA_LOG_I(TAG, "%s set: %s", row->setting->name, entry.key);
  if (row->setting->log_value) KOVA_LOG_I(TAG, "%s value: %ld", row->setting->name, long(entry.value));
}

// Returns the number of choices copied, which becomes the selector's count, so that the unused
// slots out of eight are not offered. A longer table fails to compile.
template <size_t N>
size_t copy_choices(std::array<VarItemKeyValue, 8>* to, const Choice (&from)[N]) {
  static_assert(N <= 8);
  for (size_t i = 0; i < N; ++i) (*to)[i] = {from[i].text, from[i].value};
  return N;
}

void ble_per_test_build_list(BlePerTest* app) {
  for (size_t i = 0; i < kChannels; ++i) {
    // The text is the frequency and the value is the channel number: channel 0 reads 2402 and
    // channel 39 reads 2480.
    std::snprintf(app->channel_texts[i], sizeof app->channel_texts[i], "%u", unsigned(2402 + 2 * i));
    app->channels[i] = {app->channel_texts[i], int32_t(i)};
  }
  // Stops one short of the end: slots 0 to 9 become 1dBm to 10dBm, and the last slot is left for
  // the maximum.
  for (size_t i = 0; i + 1 < kPowers; ++i) {
    std::snprintf(app->power_texts[i], sizeof app->power_texts[i], "%udBm", unsigned(i + 1));
    app->powers[i] = {app->power_texts[i], int32_t(i + 1)};
  }
  app->powers[kPowers - 1] = {"Max Power", 127};
  const size_t counts[5] = {copy_choices(&app->choices[0], kModeWork), copy_choices(&app->choices[1], kMode),
                            copy_choices(&app->choices[2], kHopping), copy_choices(&app->choices[3], kPayloadType),
                            copy_choices(&app->choices[4], kRate)};
  // In the order of kSettings. The null entry makes the payload length a spin box; an entry left
  // off the end would also be null and turn its row into one.
  const struct {
    const VarItemKeyValue* entries;
    size_t count;
  } tables[kSettingCount] = {{app->choices[0].data(), counts[0]}, {app->choices[1].data(), counts[1]},
                             {app->choices[2].data(), counts[2]}, {app->channels.data(), kChannels},
                             {app->powers.data(), kPowers},       {nullptr, 0},
                             {app->choices[3].data(), counts[3]}, {app->choices[4].data(), counts[4]}};
  // In the order of the structure's fields: burst, Tx, no hopping, channel 0, maximum power,
  // payload length 32, PRBS9 and 2Mbps.
  app->settings = BlePerCliSettings{0, 0, 0, 0, 127, 32, 0, 1};
  gui_lock(app->screen.gui);
  for (size_t i = 0; i < kSettingCount; ++i) {
    Row& row = app->rows[i];
    // Filled in before its address is handed over, because the callback reaches the application,
    // the setting and the entries through it.
    row = Row{app, &kSettings[i], tables[i].entries, tables[i].count};
    const int32_t initial = app->settings.*kSettings[i].field;
    if (row.entries == nullptr) {
      VarItem* item = var_item_list_add_spinbox(app->screen.list, kSettings[i].item, nullptr, 1, 255, 1,
                                                ble_per_test_changed, &row);
      var_item_set_value(item, initial);
    } else {
      VarItem* item = var_item_list_add_selector_key_value(app->screen.list, kSettings[i].item, nullptr, row.entries,
                                                           uint32_t(row.count), ble_per_test_changed, &row);
      // Looks the entry up by value, not by position: the initial power of 127 selects "Max
      // Power".
      var_item_set_value_key_value(item, row.entries, initial);
    }
  }
  gui_unlock(app->screen.gui);
}

// The first start connects the console and may block for several seconds; later ones find it still
// running, because a stop leaves it connected, and go straight to typing the settings.
void ble_per_test_start(BlePerTest* app) {
  if (ble_per_cli_is_running()) {
    KOVA_LOG_I(TAG, "Start test");
  } else {
    KOVA_LOG_I(TAG, "Init test");
    if (!ble_per_cli_init(ble_per_test_counters, app)) {
      // A refused bridge or a silent test: the module has already stopped.
      KOVA_LOG_E(TAG, "Init test failed");
      // Leaves the Starting state, which would otherwise remain with no test behind it.
      app->screen.state = PerTestStateIdle;
      return;
    }
  }
  ble_per_cli_start(&app->settings);
  per_test_screen_show_status(&app->screen, true);
  app->screen.state = PerTestStateRunning;
}

void ble_per_test_stop(BlePerTest* app) {
  // Set before the stop command, whose wait blocks this thread for 500 ms, so that the state shows
  // a stop in progress meanwhile.
  app->screen.state = PerTestStateStopping;
  KOVA_LOG_I(TAG, "Stop test");
  ble_per_cli_stop();
  per_test_screen_show_status(&app->screen, false);
  app->screen.state = PerTestStateIdle;
}

// The console module, when it runs: its worker calls back into the screen.
void ble_per_test_end_cli() {
  if (!ble_per_cli_is_running()) return;
  ble_per_cli_stop();
  ble_per_cli_deinit();
}

// The bits are handled in a fixed order, so a Start and a Stop delivered together start the test
// and then stop it. The state checks make a repeated Start or Stop do nothing.
void ble_per_test_custom_event_callback(uint32_t events, void* context) {
  auto* app = static_cast<BlePerTest*>(context);
  if ((events & PerTestEventStart) != 0 && app->screen.state == PerTestStateStarting) ble_per_test_start(app);
  if ((events & PerTestEventStop) != 0 && app->screen.state == PerTestStateRunning) ble_per_test_stop(app);
  if ((events & PerTestEventExit) != 0) {
    KOVA_LOG_I(TAG, "Exit test");
    ble_per_test_end_cli();
    kova_event_loop_stop(app->event_loop);
  }
}

}  // namespace

int32_t ble_per_test_app(void*) {
  auto* app = new BlePerTest{};
  app->event_loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(app->event_loop, ble_per_test_custom_event_callback, app);
  per_test_screen_alloc(&app->screen, app->event_loop, "BlePerTest");
  ble_per_test_build_list(app);

  kova_event_loop_run(app->event_loop);

  // The Exit signal stops the loop without the Exit event.
  ble_per_test_end_cli();
  // Freed only after the console has ended, since its worker writes the counters to this screen.
  per_test_screen_free(&app->screen);
  kova_event_loop_free(app->event_loop);
  delete app;
  auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  power_reboot(power, PowerRebootNormal);
  kova_record_close(RECORD_POWER);
  return 0;
}
