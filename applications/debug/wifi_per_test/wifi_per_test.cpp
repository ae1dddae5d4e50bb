/*
 * Ties a settings list, an event loop and the Wi-Fi PER console test together in one WifiPerTest
 * object. Rows changed in the GUI thread write straight into the settings, which a Start event
 * hands to wifi_per_cli_start; the worker then reports counters that become the status text.
 * Start, Stop and Exit arrive as event bits on the application's loop, and screen.state decides
 * whether a Start or Stop bit is acted on. The list is built before the loop runs, and a running
 * test must be stopped before the screen is freed.
 */
#include "wifi_per_test/wifi_per_test.h"

#include <array>
#include <cstdio>

#include "kova/core/log.h"
#include "per_cli/per_test_screen.h"
#include "wifi_per_test/wifi_per_cli.h"

#define TAG "WifiPerTest"

namespace {

constexpr const char* kModeWork[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
constexpr const char* kRate[] = {"1",         "2",           "5.5",     "11",     "6",    "9",    "12",
                                 "18",        "24",          "36",      "48",     "54",   "MCS0", "MCS1",
                                 "MCS2",      "MCS3",        "MCS4",    "MCS5",   "MCS6", "MCS7", "MCS7_SG",
                                 "802.11b_1", "802.11b_5.5", "802.11g", "802.11n"};
constexpr size_t kRateDefault = 4;  // "6"
constexpr VarItemKeyValue kMode[] = {{"Tx", 0}, {"Rx", 1}};
constexpr size_t kChannels = 14;
constexpr size_t kPowers = 18;  // 2..18 dBm and the most

typedef enum : uint8_t { RowModeWork, RowMode, RowChannel, RowPower, RowRate, RowCount } RowId;

struct WifiPerTest;

// Context of one list row, which lets a single change callback tell which setting to write. The
// list is given pointers to these, so they live in WifiPerTest and not on the stack of the
// builder.
struct Row {
  WifiPerTest* app;
  RowId id;
};

struct WifiPerTest {
  KovaEventLoop* event_loop;
  PerTestScreen screen;
  WifiPerCliSettings settings;
  // Backing store for the labels: the key-value tables below point into these buffers, so the
  // object must not be copied or moved once they are built.
  char channel_texts[kChannels][8];
  char power_texts[kPowers][12];
  std::array<VarItemKeyValue, kChannels> channels;
  std::array<VarItemKeyValue, kPowers> powers;
  Row rows[RowCount];
};

// The worker thread.
void wifi_per_test_counters(const PerCliStat* stats, void* context) {
  auto* app = static_cast<WifiPerTest*>(context);
  char text[80];
  // Three 32-bit values at their longest need 62 characters here, and snprintf would cut whatever
  // exceeds the buffer.
  std::snprintf(text, sizeof text, "Rssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", long(stats[PerCliStatRssi].value),
                long(stats[PerCliStatCrcFailCnt].value), long(stats[PerCliStatCrcPassCnt].value));
  per_test_screen_set_status(&app->screen, text);
}

// The GUI thread.
void wifi_per_test_changed(VarItem* item, void* context) {
  const auto* row = static_cast<const Row*>(context);
  WifiPerCliSettings& settings = row->app->settings;
  // The item's value serves as a position in the row's table, not as the setting itself: for
  // Power, position 0 gives 2 and position 17 gives 127.
  const auto index = size_t(var_item_get_value(item));
  switch (row->id) {
    case RowModeWork:
      settings.mode_work = kModeWork[index];
      KOVA_LOG_I(TAG, "Mode work set: %s", settings.mode_work);
      break;
    case RowMode:
      settings.mode = uint8_t(kMode[index].value);
      KOVA_LOG_I(TAG, "Mode set: %s", kMode[index].key);
      break;
    case RowChannel:
      settings.channel = uint8_t(row->app->channels[index].value);
      KOVA_LOG_I(TAG, "Channel set: %s", row->app->channels[index].key);
      KOVA_LOG_I(TAG, "Channel value: %ld", long(settings.channel));
      break;
    case RowPower:
      settings.tx_power = uint8_t(row->app->powers[index].value);
      KOVA_LOG_I(TAG, "Power set: %s", row->app->powers[index].key);
      KOVA_LOG_I(TAG, "Power value: %ld", long(settings.tx_power));
      break;
    case RowRate:
      settings.rate = kRate[index];
      KOVA_LOG_I(TAG, "Rate set: %s", settings.rate);
      break;
    default: break;
  }
}

void wifi_per_test_build_list(WifiPerTest* app) {
  for (size_t i = 0; i < kChannels; ++i) {
    // Channels 1 to 13 lie 5 MHz apart from 2412, so i = 12 gives 2472; channel 14 stands apart at
    // 2484. The row shows the frequency, while the setting gets the channel number i + 1.
    const unsigned mhz = i + 1 == kChannels ? 2484 : unsigned(2412 + 5 * i);
    std::snprintf(app->channel_texts[i], sizeof app->channel_texts[i], "%u", mhz);
    app->channels[i] = {app->channel_texts[i], int32_t(i + 1)};
  }
  for (size_t i = 0; i + 1 < kPowers; ++i) {
    std::snprintf(app->power_texts[i], sizeof app->power_texts[i], "%udBm", unsigned(i + 2));
    app->powers[i] = {app->power_texts[i], int32_t(i + 2)};
  }
  app->powers[kPowers - 1] = {"Max Power", 127};
  // These defaults must agree with what the rows show at first, since the callback writes a
  // setting when its row changes. Tx and channel 1 are first entries; Power and Rate are moved to
  // their defaults below.
  app->settings = WifiPerCliSettings{kModeWork[0], 0, 1, 127, kRate[kRateDefault]};
  for (uint8_t i = 0; i < RowCount; ++i) app->rows[i] = Row{app, RowId(i)};
  VarItemList* list = app->screen.list;
  gui_lock(app->screen.gui);
  var_item_list_add_selector(list, "Mode Work", nullptr, kModeWork, uint32_t(std::size(kModeWork)),
                             wifi_per_test_changed, &app->rows[RowModeWork]);
  var_item_list_add_selector_key_value(list, "Mode", nullptr, kMode, uint32_t(std::size(kMode)), wifi_per_test_changed,
                                       &app->rows[RowMode]);
  var_item_list_add_selector_key_value(list, "Channel", nullptr, app->channels.data(), kChannels, wifi_per_test_changed,
                                       &app->rows[RowChannel]);
  VarItem* power = var_item_list_add_selector_key_value(list, "Power", nullptr, app->powers.data(), kPowers,
                                                        wifi_per_test_changed, &app->rows[RowPower]);
  var_item_set_value_key_value(power, app->powers.data(), 127);
  VarItem* rate = var_item_list_add_selector(list, "Rate", nullptr, kRate, uint32_t(std::size(kRate)),
                                             wifi_per_test_changed, &app->rows[RowRate]);
  var_item_set_value(rate, int32_t(kRateDefault));
  gui_unlock(app->screen.gui);
}

void wifi_per_test_start(WifiPerTest* app) {
  // Clears the counters of an earlier run before the worker can report new ones.
  per_test_screen_set_status(&app->screen, "");
  if (!wifi_per_cli_start(wifi_per_test_counters, app, &app->settings)) {
    KOVA_LOG_E(TAG, "Start test failed");
    // Without the return to Idle the state would stay Starting, in which a Stop bit is ignored.
    wifi_per_cli_stop();
    app->screen.state = PerTestStateIdle;
    return;
  }
  KOVA_LOG_I(TAG, "Start test");
  per_test_screen_show_status(&app->screen, true);
  app->screen.state = PerTestStateRunning;
}

void wifi_per_test_stop(WifiPerTest* app) {
  app->screen.state = PerTestStateStopping;
  KOVA_LOG_I(TAG, "Stop test");
  wifi_per_cli_stop();
  per_test_screen_show_status(&app->screen, false);
  app->screen.state = PerTestStateIdle;
}

// Bits are tested in the order Start, Stop, Exit, and the state is read afresh each time. If Start
// and Exit arrive together in state Starting, a successful start makes the state Running, so the
// Exit branch stops that test before it ends the loop.
void wifi_per_test_custom_event_callback(uint32_t events, void* context) {
  auto* app = static_cast<WifiPerTest*>(context);
  if ((events & PerTestEventStart) != 0 && app->screen.state == PerTestStateStarting) wifi_per_test_start(app);
  if ((events & PerTestEventStop) != 0 && app->screen.state == PerTestStateRunning) wifi_per_test_stop(app);
  if ((events & PerTestEventExit) != 0) {
    KOVA_LOG_I(TAG, "Exit test");
    if (app->screen.state == PerTestStateRunning) wifi_per_test_stop(app);
    kova_event_loop_stop(app->event_loop);
  }
}

}  // namespace

int32_t wifi_per_test_app(void*) {
  auto* app = new WifiPerTest{};
  app->event_loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(app->event_loop, wifi_per_test_custom_event_callback, app);
  per_test_screen_alloc(&app->screen, app->event_loop, "WifiPerTest");
  wifi_per_test_build_list(app);

  kova_event_loop_run(app->event_loop);

  // The Exit signal stops the loop without the Exit event: a test still
  // running ends here, before its worker's callback loses the screen.
  if (app->screen.state == PerTestStateRunning) wifi_per_test_stop(app);
  // The screen goes first: it was allocated with the loop, and its list points at rows and labels
  // inside app.
  per_test_screen_free(&app->screen);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
