// The timer setup: the configuration as item lists on both displays (the
// front list edits, the back one shows the same rows); leaving hands the
// edited copy to the engine and saves it.
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "tavo/scenes/tavo_scenes.h"

#define TAG "Tavo"

namespace {

// Which of Time, Work, Rest, Cycles and Autostart each mode shows (Mode
// and Demo mode are always shown).
constexpr bool is_shown_table[TavoTimerModeMax][TavoSetupTimerItemMax] = {
    {false, false, false, false, false},  // Infinite
    {true, false, false, false, false},   // Simple
    {false, true, true, true, true},      // Interval
};

void tavo_scene_setup_timer_filter_items(TavoSceneSetupTimer* scene) {
  const TavoTimerMode mode =
      scene->timer_config.mode < TavoTimerModeMax ? scene->timer_config.mode : TavoTimerModeInterval;
  for (VarItemListContainer& container : scene->containers) {
    for (size_t i = 0; i < TavoSetupTimerItemMax; i++) {
      if (is_shown_table[mode][i]) {
        lv_obj_remove_flag(&container.items[i]->base, LV_OBJ_FLAG_HIDDEN);
      } else {
        lv_obj_add_flag(&container.items[i]->base, LV_OBJ_FLAG_HIDDEN);
      }
    }
  }
}

TavoSceneSetupTimer* checked_scene(VarItem* item, void* context) {
  kova_assert(item != nullptr && context != nullptr);
  return static_cast<TavoSceneSetupTimer*>(context);
}

// The change callbacks run in the GUI thread with gui_lock held.
void on_mode(VarItem* item, void* context) {
  TavoSceneSetupTimer* scene = checked_scene(item, context);
  scene->timer_config.mode = static_cast<TavoTimerMode>(var_item_get_value(item));
  tavo_scene_setup_timer_filter_items(scene);
}
void on_time(VarItem* item, void* context) {
  checked_scene(item, context)->timer_config.time_mn = uint32_t(var_item_get_value(item));
}
void on_work(VarItem* item, void* context) {
  checked_scene(item, context)->timer_config.work_time_mn = uint32_t(var_item_get_value(item));
}
void on_rest(VarItem* item, void* context) {
  checked_scene(item, context)->timer_config.rest_time_mn = uint32_t(var_item_get_value(item));
}
void on_cycles(VarItem* item, void* context) {
  checked_scene(item, context)->timer_config.cycle_count = uint32_t(var_item_get_value(item));
}
void on_autostart(VarItem* item, void* context) {
  checked_scene(item, context)->timer_config.enable_autostart = var_item_get_value(item) != 0;
}
void on_demo_mode(VarItem* item, void* context) {
  checked_scene(item, context)->timer_config.enable_demo_mode = var_item_get_value(item) != 0;
}

VarItem* add_minutes(VarItemList* list, const char* label, const TavoSettingsRange& range, uint32_t value,
                     VarItemChangeCallback callback, void* context) {
  VarItem* item = var_item_list_add_timebox(list, label, int32_t(range.min), int32_t(range.max), int32_t(range.step),
                                            callback, context);
  var_item_set_value(item, int32_t(value));
  return item;
}

// The loaded settings hold only values the rows can show (the settings
// reader replaces the others), and the rows hold only such values.
void tavo_scene_setup_fill_var_item_list(VarItemListContainer* container, TavoSceneSetupTimer* scene, bool editing) {
  const TavoTimerConfig& c = scene->timer_config;
  void* context = editing ? scene : nullptr;
  VarItemList* list = container->list;
  VarItem* mode = var_item_list_add_selector(list, "Mode", nullptr, tavo_timer_get_mode_names(), TavoTimerModeMax,
                                             editing ? on_mode : nullptr, context);
  var_item_set_value(mode, c.mode);
  container->items[TavoSetupTimerItemTime] =
      add_minutes(list, "Time", kTavoSettingsTimeRange, c.time_mn, editing ? on_time : nullptr, context);
  container->items[TavoSetupTimerItemWork] =
      add_minutes(list, "Work", kTavoSettingsPhaseRange, c.work_time_mn, editing ? on_work : nullptr, context);
  container->items[TavoSetupTimerItemRest] =
      add_minutes(list, "Rest", kTavoSettingsPhaseRange, c.rest_time_mn, editing ? on_rest : nullptr, context);
  VarItem* cycles = var_item_list_add_spinbox(
      list, "Cycles", nullptr, int32_t(kTavoSettingsCycleRange.min), int32_t(kTavoSettingsCycleRange.max),
      int32_t(kTavoSettingsCycleRange.step), editing ? on_cycles : nullptr, context);
  var_item_set_value(cycles, int32_t(c.cycle_count));
  container->items[TavoSetupTimerItemCycles] = cycles;
  VarItem* autostart = var_item_list_add_switch(list, "Autostart", editing ? on_autostart : nullptr, context);
  var_item_set_value(autostart, c.enable_autostart);
  container->items[TavoSetupTimerItemAutostart] = autostart;
  VarItem* demo = var_item_list_add_switch(list, "Demo mode", editing ? on_demo_mode : nullptr, context);
  var_item_set_value(demo, c.enable_demo_mode);
}

}  // namespace

void tavo_scene_setup_timer_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneSetupTimer>(app);
  scene->timer_config = app->settings.timer_config;
  gui_lock(app->gui);
  scene->containers[0].list = var_item_list_alloc(app->front_window);
  scene->containers[1].list = var_item_list_alloc(app->back_window);
  tavo_scene_setup_fill_var_item_list(&scene->containers[0], scene, true);
  tavo_scene_setup_fill_var_item_list(&scene->containers[1], scene, false);
  tavo_scene_setup_timer_filter_items(scene);
  gui_unlock(app->gui);
}

bool tavo_scene_setup_timer_on_event(const SceneManagerEvent* event, void* context) {
  if (event->type == SceneManagerEventTypeBack) tavo_pop_location(static_cast<TavoApp*>(context));
  return false;
}

void tavo_scene_setup_timer_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneSetupTimer>(app);
  // The change callbacks write the copy in the GUI thread, under the lock.
  gui_lock(app->gui);
  const TavoTimerConfig config = scene->timer_config;
  gui_unlock(app->gui);
  // A session waiting at a phase boundary belongs to the mode it was
  // started in; resuming it in another would rest in a session that has no
  // rests. A new mode ends it.
  if (config.mode != app->settings.timer_config.mode && tavo_timer_get_state(app->tavo_timer) != TavoTimerStateIdle) {
    KOVA_LOG_I(TAG, "Mode changed: the session in progress ends");
    tavo_timer_stop(app->tavo_timer);
  }
  tavo_timer_set_config(app->tavo_timer, &config);
  app->settings.timer_config = config;
  tavo_settings_save(&app->settings);
  gui_lock(app->gui);
  var_item_list_free(scene->containers[0].list);
  var_item_list_free(scene->containers[1].list);
  gui_unlock(app->gui);
  scene->containers[0] = VarItemListContainer{};
  scene->containers[1] = VarItemListContainer{};
}
