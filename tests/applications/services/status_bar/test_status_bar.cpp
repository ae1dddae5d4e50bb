// The status bar over the real GUI, power and audio services: its column on
// the back display's System layer as golden frames (golden/, 12 x 80 grey;
// TAVO_UPDATE_GOLDEN=1 writes them anew), and its updates on the power
// and audio channels' events in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio.h"
#include "board/host_board.h"
#include "gfx_test_support.h"
#include "gui_fixture.h"
#include "kova/core/pubsub.h"
#include "power/power.h"
#include "status_bar/status_bar.h"
#include "status_bar/status_bar_i.h"
#include "status_bar/status_bar_icons.h"

namespace {

constexpr int32_t kColumn = int32_t(kGuiBackStatusBarWidth);
constexpr int32_t kBackWidth = 160, kBackHeight = 80;
// A frame or two of the GUI: its refresh runs every 16 ms.
constexpr uint32_t kSettleMs = 100;

class StatusBarTest : public GuiTest {
 protected:
  // `supply` on the board's charger; the icons on the card unless `icons`
  // is false; then the services as the table starts them (the GUI's
  // fixture has started the power service).
  void with_bar(const Bq25798Supply& supply, std::function<void(StatusBar*)> body, bool icons = true) {
    bq25798_model_set_supply(host_board_charger(), supply);
    with_gui(
        [&](Gui*, Input*) {
          auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
          if (icons) {
            ASSERT_TRUE(status_bar_icons_write(storage));
          }
          kova_record_close(RECORD_STORAGE);
          start_service("AudioSrv", "audio", 2048, audio_srv);
          auto* audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
          audio_set_volume(audio, 0.5f);
          kova_record_close(RECORD_AUDIO);
          start_service("StatusBarSrv", "status_bar", 2048, status_bar_srv);
          auto* bar = static_cast<StatusBar*>(kova_record_open(RECORD_STATUS_BAR));
          kova_delay_ms(kSettleMs);
          body(bar);
          kova_record_close(RECORD_STATUS_BAR);
        },
        120'000);
  }

  // The status bar's column of the back display's last frame.
  static std::vector<uint8_t> column(StatusBar* bar) {
    std::vector<uint8_t> out;
    gui_lock(bar->gui);
    const uint8_t* frame = gui_display_get_frame_buffer(bar->gui, GuiDisplayIdBack);
    for (int32_t y = 0; y < kBackHeight; ++y) {
      const uint8_t* row = frame + size_t(y) * kBackWidth + (kBackWidth - kColumn);
      out.insert(out.end(), row, row + kColumn);
    }
    gui_unlock(bar->gui);
    return out;
  }

  static void expect_column(StatusBar* bar, const std::string& name) {
    const std::vector<uint8_t> got = column(bar);
    golden_expect_image(gfx_test::fixture_path(name), GoldenImage{got, kColumn, kBackHeight, GoldenPixelsGrey});
  }

  // Changes made straight on the widgets, as the service makes them.
  template <class F>
  static void on_widgets(StatusBar* bar, F change) {
    gui_lock(bar->gui);
    change();
    gui_unlock(bar->gui);
    kova_delay_ms(kSettleMs);
  }

  static std::string charge_label(StatusBar* bar) {
    gui_lock(bar->gui);
    std::string text = lv_label_get_text(bar->battery_status_indicator->charge_level_label);
    gui_unlock(bar->gui);
    return text;
  }

  // Polls in virtual time until `done` holds (at most `ms`), then lets the GUI draw.
  template <class F>
  static bool wait_for(F done, uint32_t ms = 10'000) {
    for (uint32_t waited = 0; !done(); waited += 10) {
      if (waited >= ms) return false;
      kova_delay_ms(10);
    }
    kova_delay_ms(kSettleMs);
    return true;
  }

  static bool charging(StatusBar* bar) {
    PowerInfo info{};
    power_get_info(bar->power, &info);
    return info.is_charging;
  }

  static void publish_power(StatusBar* bar, PowerEventType type) {
    PowerEvent event{};
    event.type = type;
    kova_pubsub_publish(power_get_pubsub(bar->power), &event);
  }

  static Bq25798Supply on_usb(uint32_t permille) {
    Bq25798Supply s;
    s.charge_permille = permille;
    return s;
  }
  static Bq25798Supply on_battery(uint32_t permille) {
    Bq25798Supply s;
    s.usb_present = false;
    s.charge_permille = permille;
    return s;
  }
};

}  // namespace

// On USB the battery charges: USB icon, charging bolt on the bar, charge shown.
TEST_F(StatusBarTest, OnUsbItShowsUsbAndTheChargingBattery) {
  with_bar(on_usb(600), [&](StatusBar* bar) {
    ASSERT_TRUE(wait_for([&] { return charging(bar); }));
    PowerInfo info{};
    power_get_info(bar->power, &info);
    EXPECT_EQ(charge_label(bar), std::to_string(info.charge));
    expect_column(bar, "status_bar_usb_charging");
    EXPECT_EQ(lv_obj_get_class(&bar->usb_status_indicator->base.base)->name, std::string("widget-usb-state-indicator"));
  });
}

// On the battery alone: no USB icon, no bolt.
TEST_F(StatusBarTest, OnTheBatteryTheUsbIconAndTheBoltAreGone) {
  with_bar(on_battery(600), [&](StatusBar* bar) {
    ASSERT_TRUE(wait_for([&] { return charge_label(bar) != "0"; }));
    EXPECT_FALSE(charging(bar));
    expect_column(bar, "status_bar_battery");
  });
}

// The battery's states and charge levels as the service sets them, a
// charge above 100 included: it shows as full, nothing overflows.
TEST_F(StatusBarTest, EachBatteryStateHasItsFrame) {
  with_bar(on_battery(600), [&](StatusBar* bar) {
    BatteryStatusIndicator* battery = bar->battery_status_indicator;
    struct Case {
      uint8_t charge;
      bool charging, error;
      const char* label;
      const char* golden;
    };
    // clang-format off
    const Case cases[] = {
        {0, false, false, "0", "status_bar_charge_0"},
        {100, false, false, "100", "status_bar_charge_100"},
        {47, true, false, "47", "status_bar_charging_47"},
        {47, false, true, "47", "status_bar_error"},
        {150, false, false, "100", "status_bar_charge_100"},
        {255, false, false, "100", "status_bar_charge_100"},
    };
    // clang-format on
    for (const Case& c : cases) {
      SCOPED_TRACE(c.golden);
      on_widgets(bar, [&] {
        battery_status_indicator_set_charge_amount(battery, c.charge);
        battery_status_indicator_set_charging_state(battery, c.charging);
        battery_status_indicator_set_error_state(battery, c.error);
      });
      EXPECT_EQ(charge_label(bar), c.label);
      expect_column(bar, c.golden);
    }
  });
  EXPECT_NE(log().find("Charge 150% shown as 100%"), std::string::npos);
}

// Sound on above 0, off at 0, on again at 0.01: each within a frame of
// the volume's event.
TEST_F(StatusBarTest, TheSoundIconFollowsTheVolume) {
  with_bar(on_battery(600), [&](StatusBar* bar) {
    ASSERT_TRUE(wait_for([&] { return charge_label(bar) != "0"; }));
    std::vector<uint8_t> on = column(bar);
    audio_set_volume(bar->audio, 0.0f);
    kova_delay_ms(kSettleMs);
    expect_column(bar, "status_bar_sound_off");
    audio_set_volume(bar->audio, 0.01f);
    kova_delay_ms(kSettleMs);
    EXPECT_EQ(column(bar), on);
    expect_column(bar, "status_bar_battery");
  });
}

// Unplugging hides the USB icon and the bolt, plugging in brings them back,
// both on the power channel's events.
TEST_F(StatusBarTest, UsbPlugAndUnplugFollowThePowerEvents) {
  with_bar(on_usb(600), [&](StatusBar* bar) {
    ASSERT_TRUE(wait_for([&] { return charging(bar); }));
    std::vector<uint8_t> plugged = column(bar);
    bq25798_model_set_usb(host_board_charger(), false);
    ASSERT_TRUE(wait_for([&] { return !power_is_usb_connected(bar->power); }));
    gui_lock(bar->gui);
    EXPECT_FALSE(widget_is_visible(&bar->usb_status_indicator->base));
    gui_unlock(bar->gui);
    EXPECT_NE(column(bar), plugged);
    bq25798_model_set_usb(host_board_charger(), true);
    ASSERT_TRUE(wait_for([&] { return power_is_usb_connected(bar->power) && charging(bar); }));
    gui_lock(bar->gui);
    EXPECT_TRUE(widget_is_visible(&bar->usb_status_indicator->base));
    gui_unlock(bar->gui);
    EXPECT_EQ(column(bar), plugged);
  });
}

// The bar changes only on its channels' events: a charge set on the widgets
// stays until a charge event makes the service read the power service again;
// events it does not follow change nothing.
TEST_F(StatusBarTest, OnlyTheChannelsEventsUpdateIt) {
  with_bar(on_battery(600), [&](StatusBar* bar) {
    PowerInfo info{};
    power_get_info(bar->power, &info);
    on_widgets(bar, [&] { battery_status_indicator_set_charge_amount(bar->battery_status_indicator, 3); });
    publish_power(bar, PowerEventBatteryNormalStart);
    publish_power(bar, PowerEventBatteryPresent);
    kova_delay_ms(kSettleMs);
    EXPECT_EQ(charge_label(bar), "3");
    power_get_info(bar->power, &info);
    publish_power(bar, PowerEventChargeAmountUpdate);
    kova_delay_ms(kGuiTickMs);
    EXPECT_EQ(charge_label(bar), std::to_string(info.charge));
  });
}

// Without its icon files the bar still runs: empty images, one line each.
TEST_F(StatusBarTest, MissingIconsLeaveEmptyImagesAndALogLine) {
  with_bar(
      on_battery(600),
      [&](StatusBar* bar) {
        EXPECT_EQ(charge_label(bar).empty(), false);
        expect_column(bar, "status_bar_no_icons");
      },
      false);
  EXPECT_NE(log().find("No icon /ext/apps_assets/status_bar/images/battery_8x18.bin"), std::string::npos);
}
