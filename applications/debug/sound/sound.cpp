/*
 * Plays a sound from the card when one of three keys is pressed, taking the name picked in that
 * key's selector. The names are read into button_sounds first and the selectors are built from
 * them in the same order, so a selector's value is also the index of its name. The input callback
 * on the GUI thread only posts event bits; the thread in sound_app runs the event loop and acts on
 * them. The name lists must stay unchanged while the selectors exist.
 */
#include "sound/sound.h"

#include <string>
#include <vector>

#include "audio/audio.h"
#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "gui/modules/var_item_list/var_item_list.h"
#include "kova/core/event_loop.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "storage/client/dir_walk.h"
#include "toolbox/path/path.h"

#define TAG "Sound"

namespace {

// Index into the two tables below and into button_sounds and var_list_sound_items. SoundButtonNum
// is their length, so a new key needs a value before it and an entry in both tables.
typedef enum : uint8_t {
  SoundButtonStart = 0,
  SoundButtonBack = 1,
  SoundButtonOk = 2,
  SoundButtonNum = 3,
} SoundButton;

constexpr const char* path_folder_prefixes[SoundButtonNum] = {"sound/START", "sound/BACK", "sound/OK"};
constexpr const char* selector_labels[SoundButtonNum] = {"START", "BACK", "OK"};

// One bit each, so one callback can carry several: 8 + 32 = 40 means Start and Ok.
typedef enum : uint32_t {
  SoundCustomEventExit = 1,
  SoundCustomEventEdit = 2,
  SoundCustomEventTest = 4,
  SoundCustomEventSoundStart = 8,
  SoundCustomEventSoundBack = 16,
  SoundCustomEventSoundOk = 32,
} SoundCustomEvent;

using ButtonSoundArray = std::vector<std::string>;

struct Sound {
  KovaEventLoop* event_loop;
  Audio* audio;
  Gui* gui;
  VarItem* var_list_sound_items[SoundButtonNum];
  VarItemList* var_list;
  Label* footer_label;
  ButtonSoundArray button_sounds[SoundButtonNum];
};

bool sound_filter(const char* name, FileInfo* fileinfo, void*) {
  KOVA_LOG_D(TAG, "Filter %s", name);
  return !file_info_is_dir(fileinfo) && sound_is_sound_file(name);
}

// Keeps names without folder and extension: "/ext/sound/START/beep.snd" is stored as "beep", and
// sound_play puts both parts back. If the folder does not open or holds no sound, SOUND_NO_DATA
// becomes the only entry, so index 0 is valid for each key.
void sound_load_folder(Storage* storage, SoundButton button, ButtonSoundArray* sounds) {
  const std::string folder = std::string("/ext/") + path_folder_prefixes[button];
  DirWalk* walk = dir_walk_alloc(storage);
  dir_walk_set_recursive(walk, false);
  dir_walk_set_filter_cb(walk, sound_filter, nullptr);
  KovaStringPtr path(kova_string_alloc());
  KovaStringPtr name(kova_string_alloc());
  if (dir_walk_open(walk, folder.c_str())) {
    FileInfo info{};
    while (dir_walk_read(walk, path.get(), &info) == DirWalkOK) {
      path_extract_filename_no_ext(kova_string_get_cstr(path.get()), name.get());
      KOVA_LOG_D(TAG, "Add sound: %s", kova_string_get_cstr(name.get()));
      sounds->emplace_back(kova_string_get_cstr(name.get()));
    }
  }
  dir_walk_close(walk);
  dir_walk_free(walk);
  if (sounds->empty()) sounds->emplace_back(SOUND_NO_DATA);
}

// With "beep" chosen for Back this plays "/ext/sound/BACK/beep.snd". The placeholder entry names
// no file, so it is skipped.
void sound_play(Sound* app, SoundButton button) {
  const std::string& name = app->button_sounds[button][size_t(var_item_get_value(app->var_list_sound_items[button]))];
  if (name == SOUND_NO_DATA) return;
  const std::string path = std::string("/ext/") + path_folder_prefixes[button] + "/" + name + ".snd";
  audio_play_file(app->audio, path.c_str());
}

// Runs on the application's thread, inside kova_event_loop_run. The bits are tested independently,
// so a play bit that comes together with Exit is still handled.
void sound_custom_event_callback(uint32_t events, void* context) {
  auto* app = static_cast<Sound*>(context);
  if ((events & SoundCustomEventExit) != 0) kova_event_loop_stop(app->event_loop);
  if ((events & SoundCustomEventSoundStart) != 0) sound_play(app, SoundButtonStart);
  if ((events & SoundCustomEventSoundBack) != 0) sound_play(app, SoundButtonBack);
  if ((events & SoundCustomEventSoundOk) != 0) sound_play(app, SoundButtonOk);
}

// The GUI thread, after the item list: every event stops here.
bool sound_input_callback(const InputEvent* event, void* context) {
  auto* app = static_cast<Sound*>(context);
  if (event->type == InputTypePress) {
    if (event->key == InputKeyStart) kova_event_loop_set_custom_event(app->event_loop, SoundCustomEventSoundStart);
    if (event->key == InputKeyBack) kova_event_loop_set_custom_event(app->event_loop, SoundCustomEventSoundBack);
    if (event->key == InputKeyOk) kova_event_loop_set_custom_event(app->event_loop, SoundCustomEventSoundOk);
  } else if (event->type == InputTypeLong && event->key == InputKeyBack) {
    // Back has two roles: its press posts the Back sound, and holding it on then ends the test.
    kova_event_loop_set_custom_event(app->event_loop, SoundCustomEventExit);
  }
  return true;
}

}  // namespace

int32_t sound_app(void*) {
  auto* app = new Sound{};
  app->event_loop = kova_event_loop_alloc();
  kova_event_loop_set_custom_event_callback(app->event_loop, sound_custom_event_callback, app);
  app->audio = static_cast<Audio*>(kova_record_open(RECORD_AUDIO));
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  for (uint8_t b = 0; b < SoundButtonNum; ++b) sound_load_folder(storage, SoundButton(b), &app->button_sounds[b]);
  kova_record_close(RECORD_STORAGE);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

  // Bits posted from here on are handled only in kova_event_loop_run below, by which time the
  // selectors that sound_play reads are all in place.
  gui_lock(app->gui);
  gui_layer_add_input_callback(layer, sound_input_callback, app);
  Widget* back = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
  app->var_list = var_item_list_alloc(back);
  for (uint8_t b = 0; b < SoundButtonNum; ++b) {
    std::vector<const char*> texts;
    for (const std::string& name : app->button_sounds[b]) texts.push_back(name.c_str());
    app->var_list_sound_items[b] = var_item_list_add_selector(app->var_list, selector_labels[b], nullptr, texts.data(),
                                                              uint32_t(texts.size()), nullptr, nullptr);
  }
  app->footer_label = label_alloc(back);
  widget_set_align(label_get_base(app->footer_label), AlignBottomRight);
  label_set_text(app->footer_label, "Hold 'Back' to exit");
  gui_unlock(app->gui);

  kova_event_loop_run(app->event_loop);

  gui_lock(app->gui);
  // The callback has to go before the event loop and app are freed below, as it uses both.
  gui_layer_remove_input_callback(layer, sound_input_callback);
  var_item_list_free(app->var_list);
  label_free(app->footer_label);
  gui_unlock(app->gui);
  // Cleared only after the item list is freed, because the selectors were given pointers into
  // these strings.
  for (ButtonSoundArray& sounds : app->button_sounds) sounds.clear();
  kova_record_close(RECORD_GUI);
  kova_record_close(RECORD_AUDIO);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
