/*
 * Runs three scenes, a menu, live power readings and a white front display, from one event queue.
 * Keys, menu choices and a 500 ms tick are posted as events, and the application's loop hands each
 * to the current scene. A scene's enter function builds its widgets and its leave function frees
 * them, so the two must be called in pairs. The canvas is a layer over the readings: their labels
 * and tick stay alive below it, and leaving it returns to them.
 */
#include "power_test/power_test.h"

#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui/modules/canvas/canvas.h"
#include "gui/modules/label/label.h"
#include "gui/modules/submenu/submenu.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "power/power.h"

#define TAG "PowerTest"

namespace {

constexpr uint32_t kInfoPeriodMs = 500;
constexpr uint8_t kCanvasBrightness = 100;

typedef enum : uint8_t {
  PowerTestSceneMenu = 0,
  PowerTestSceneInfo = 1,
  PowerTestSceneCanvas = 2,
} PowerTestScene;

// The menu items use these values as their index, and the menu callback casts the index back.
// PowerTestTick has to keep the highest value, because the queue handler checks the range against
// it.
typedef enum : uint32_t {
  PowerTestBack = 0,
  PowerTestOK = 1,
  PowerTestInfo = 2,
  PowerTestOff = 3,
  PowerTestReboot = 4,
  PowerTestTick = 5,
} PowerTestEvent;

struct PowerTest {
  KovaEventLoop* event_loop;
  KovaMessageQueue* queue;
  Gui* gui;
  // Valid only between the menu's enter and leave; the pointers are not cleared afterwards.
  Submenu* submenu_front;
  Submenu* submenu_back;
  Canvas* canvas_front;
  // Valid in both the info and the canvas scene.
  Label* label_front;
  Label* label_back;
  PowerTestScene scene;
  uint8_t front_brightness;  // the user's setting, put back after the canvas
};

void power_test_post(PowerTest* app, PowerTestEvent event) {
  kova_check(kova_message_queue_put(app->queue, &event, KovaWaitForever) == KovaStatusOk);
}

GuiLayer* main_layer(PowerTest* app) { return gui_get_layer(app->gui, GuiLayerIdMain); }

// ---- Menu ---------------------------------------------------------------------

// The GUI thread.
void power_test_menu_callback(uint32_t index, void* context) {
  power_test_post(static_cast<PowerTest*>(context), PowerTestEvent(index));
}

void power_test_menu_enter(PowerTest* app) {
  gui_lock(app->gui);
  app->submenu_front = submenu_alloc(gui_layer_get_root_widget(main_layer(app), GuiDisplayIdFront));
  app->submenu_back = submenu_alloc(gui_layer_get_root_widget(main_layer(app), GuiDisplayIdBack));
  const struct {
    const char* label;
    PowerTestEvent event;
  } items[] = {{"Off", PowerTestOff}, {"Reboot", PowerTestReboot}, {"Info", PowerTestInfo}};
  for (const auto& item : items) {
    // Only the front menu has a callback, so one choice posts one event; the back menu shows the
    // same items.
    submenu_add_item(app->submenu_front, item.label, item.event, power_test_menu_callback, app);
    submenu_add_item(app->submenu_back, item.label, item.event, nullptr, nullptr);
  }
  gui_unlock(app->gui);
  app->scene = PowerTestSceneMenu;
}

// Does not change `scene`: the enter function that follows sets it.
void power_test_menu_leave(PowerTest* app) {
  gui_lock(app->gui);
  submenu_free(app->submenu_front);
  submenu_free(app->submenu_back);
  gui_unlock(app->gui);
}

// ---- Info ---------------------------------------------------------------------

const char* power_test_state(const PowerInfo* info) {
  if (!info->is_charging) return "Idle";
  switch (info->debug.charger_status.chg_stat) {
    case 1: return "Tr chrg";
    case 2: return "Prechrg";
    case 3: return "Fast chrg";
    case 4: return "Tap chrg";
    case 6: return "TopOff chrg";
    // Codes without a text of their own are settled by the full flag: 5 gives "Chrgd" when it is
    // set and "Chrg" otherwise.
    default: return info->is_full_charged ? "Chrgd" : "Chrg";
  }
}

// The first flag set wins, in the order cold, cool, warm, hot; with none set the zone is left
// blank.
const char* power_test_zone(const Bq25798ChargerStatus* status) {
  if (status->ts_cold_stat) return "-";
  if (status->ts_cool_stat) return "C";
  if (status->ts_warm_stat) return "W";
  if (status->ts_hot_stat) return "H";
  return "";
}

// The readings are copied into `info` and worked out before the GUI lock is taken, so the lock is
// held just for setting the two texts. Called on entering the info scene and then at each tick,
// also while the canvas is up.
void power_test_info_update(PowerTest* app) {
  auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  PowerInfo info{};
  power_get_info(power, &info);
  kova_record_close(RECORD_POWER);
  const Bq25798ChargerStatus& status = info.debug.charger_status;
  // One letter for each flag, logged again at every update for as long as the flag stays set.
  if (status.treg) KOVA_LOG_I(TAG, "r");
  if (status.prechg_tmr_stat) KOVA_LOG_I(TAG, "p");
  if (status.trichg_tmr_stat) KOVA_LOG_I(TAG, "t");
  if (status.chg_tmr_stat) KOVA_LOG_I(TAG, "c");
  const char* state = power_test_state(&info);
  const char* zone = power_test_zone(&status);
  // The readings are in thousandths: 3870 becomes 3.87 and shows as "3.87V".
  const double battery_v = info.voltage_battery / 1000.0;
  const double usb_v = info.voltage_usb / 1000.0;
  const double temperature = power_get_temperature_battery_celsius(info.temperature_battery);
  gui_lock(app->gui);
  // Fast charging at 80% in the cool zone gives "Fast chrg 80% C" on the first line.
  label_set_text_fmt(app->label_front, "%s %u%% %s%s\nB%.2fV U%.2fV %.2fC", state, unsigned(info.charge), zone, "",
                     battery_v, usb_v, temperature);
  label_set_text_fmt(app->label_back, "%s %u%% %s%s\n\nBAT: %.2fV %.2fA %.2fC\n\nUSB: %.2fV %.2fA", state,
                     unsigned(info.charge), zone, "", battery_v, info.current_battery / 1000.0, temperature, usb_v,
                     info.current_usb / 1000.0);
  gui_unlock(app->gui);
}

// The application's own thread, which alone empties the queue: waiting for
// room there would wait for ever. A tick that finds a key's event waiting is
// dropped; the next one updates the labels.
void power_test_tick(void* context) {
  const PowerTestEvent event = PowerTestTick;
  if (kova_message_queue_put(static_cast<PowerTest*>(context)->queue, &event, 0) != KovaStatusOk) {
    KOVA_LOG_D(TAG, "Tick dropped, queue full");
  }
}

void power_test_info_enter(PowerTest* app) {
  gui_lock(app->gui);
  app->label_front = label_alloc(gui_layer_get_root_widget(main_layer(app), GuiDisplayIdFront));
  widget_set_align(label_get_base(app->label_front), AlignLeftMid);
  app->label_back = label_alloc(gui_layer_get_root_widget(main_layer(app), GuiDisplayIdBack));
  gui_unlock(app->gui);
  // Fills the labels at once; otherwise they would stay without readings until the first tick, 500
  // ms later. The tick is set after the labels exist, because its event leads to writing them.
  power_test_info_update(app);
  kova_event_loop_tick_set(app->event_loop, kInfoPeriodMs, power_test_tick, app);
  app->scene = PowerTestSceneInfo;
}

void power_test_info_leave(PowerTest* app) {
  // The tick ends before the labels are freed. One already in the queue arrives when the menu is
  // back, and the menu ignores it.
  kova_event_loop_tick_set(app->event_loop, 0, nullptr, nullptr);
  gui_lock(app->gui);
  label_free(app->label_front);
  label_free(app->label_back);
  gui_unlock(app->gui);
}

// ---- Canvas -------------------------------------------------------------------

// Sets the front brightness and returns the setting it replaces.
uint8_t power_test_set_front_brightness(uint8_t brightness) {
  auto* front = static_cast<FrontDisplaySrv*>(kova_record_open(RECORD_FRONT_DISPLAY));
  const uint8_t before = front_display_get_brightness_setting(front);
  front_display_set_brightness(front, brightness);
  kova_record_close(RECORD_FRONT_DISPLAY);
  return before;
}

void power_test_canvas_enter(PowerTest* app) {
  gui_lock(app->gui);
  Widget* front = gui_layer_get_root_widget(main_layer(app), GuiDisplayIdFront);
  // Takes the size of the front root widget, so the white covers the whole display and the label
  // below.
  app->canvas_front = canvas_alloc(front, widget_get_width(front), widget_get_height(front));
  canvas_draw_begin(app->canvas_front);
  canvas_set_fill_color(app->canvas_front, color_hex_to_rgb(0xFFFFFF));
  canvas_fill(app->canvas_front);
  canvas_draw_end(app->canvas_front);
  gui_unlock(app->gui);
  // The only place where the user's setting is saved. Entering again without leaving would save
  // 100 in its stead, so the canvas scene does not react to OK.
  app->front_brightness = power_test_set_front_brightness(kCanvasBrightness);
  app->scene = PowerTestSceneCanvas;
}

void power_test_canvas_leave(PowerTest* app) {
  gui_lock(app->gui);
  canvas_free(app->canvas_front);
  gui_unlock(app->gui);
  // The service stores what it is given: the user's setting, not automatic,
  // is what must stay on the card.
  power_test_set_front_brightness(app->front_brightness);
  // The info scene is not entered again: its labels and tick were kept, and a second enter would
  // allocate new labels over the old pointers.
  app->scene = PowerTestSceneInfo;
}

// ---- Events -------------------------------------------------------------------

// The GUI thread.
bool power_test_input_callback(const InputEvent* event, void* context) {
  auto* app = static_cast<PowerTest*>(context);
  // Only the short press counts, so the other events of the same key press do not post again.
  if (event->type != InputTypeShort) return false;
  if (event->key == InputKeyBack) {
    power_test_post(app, PowerTestBack);
    return true;
  }
  if (event->key == InputKeyOk) power_test_post(app, PowerTestOK);
  // OK is posted but not consumed, so the front menu can still act on it.
  return false;
}

void power_test_menu_event(PowerTest* app, PowerTestEvent event) {
  switch (event) {
    case PowerTestBack: kova_event_loop_stop(app->event_loop); break;
    case PowerTestInfo:
      // The menu's widgets are freed before those of the readings are made, as both use the same
      // root widgets.
      power_test_menu_leave(app);
      power_test_info_enter(app);
      break;
    case PowerTestOff: {
      auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
      power_off(power);
      kova_record_close(RECORD_POWER);
      break;
    }
    case PowerTestReboot: {
      auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
      power_reboot(power, PowerRebootNormal);
      kova_record_close(RECORD_POWER);
      break;
    }
    // OK arrives here besides the menu's own choice, and a tick may be left over from the info
    // scene; neither means anything to the menu.
    case PowerTestOK:
    case PowerTestTick: break;
    default: kova_check(false);
  }
}

void power_test_queue_callback(void* object, void* context) {
  auto* app = static_cast<PowerTest*>(context);
  PowerTestEvent event;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  // Menu events began as a plain index, so the range is checked before the value is used.
  kova_check(event <= PowerTestTick);
  switch (app->scene) {
    case PowerTestSceneMenu: power_test_menu_event(app, event); break;
    case PowerTestSceneInfo:
      if (event == PowerTestBack) {
        power_test_info_leave(app);
        power_test_menu_enter(app);
      } else if (event == PowerTestOK) {
        power_test_canvas_enter(app);
      } else if (event == PowerTestTick) {
        power_test_info_update(app);
      }
      break;
    case PowerTestSceneCanvas:
      if (event == PowerTestBack) {
        power_test_canvas_leave(app);
      } else if (event == PowerTestTick) {
        // The covered labels are kept up to date, so the readings are current when the canvas
        // goes.
        power_test_info_update(app);
      }
      break;
  }
}

}  // namespace

int32_t power_test_app(void*) {
  auto* app = new PowerTest{};
  app->event_loop = kova_event_loop_alloc();
  // Room for a single event: while one waits, a key's event has to wait for room and a tick is
  // dropped.
  app->queue = kova_message_queue_alloc(1, sizeof(PowerTestEvent));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->queue, KovaEventLoopEventIn, power_test_queue_callback,
                                          app);
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  gui_lock(app->gui);
  gui_layer_add_input_callback(main_layer(app), power_test_input_callback, app);
  gui_unlock(app->gui);
  power_test_menu_enter(app);

  kova_event_loop_run(app->event_loop);

  // Unwinds from whatever scene the loop stopped in. Leaving the canvas puts the brightness back
  // and sets the scene to info, so the next test then matches too and frees the labels.
  if (app->scene == PowerTestSceneCanvas) power_test_canvas_leave(app);
  if (app->scene == PowerTestSceneInfo) {
    power_test_info_leave(app);
  } else {
    power_test_menu_leave(app);
  }
  gui_lock(app->gui);
  // Must come before the queue is freed, since the callback posts to it.
  gui_layer_remove_input_callback(main_layer(app), power_test_input_callback);
  gui_unlock(app->gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_unsubscribe(app->event_loop, app->queue);
  kova_message_queue_free(app->queue);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
