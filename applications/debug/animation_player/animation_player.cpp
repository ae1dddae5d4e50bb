/*
 * Plays one animation centred on the front display, with a line of status text on the back. A key
 * press crosses from the GUI thread to the application's thread through a message queue that the
 * event loop watches, and the queue's callback stops the loop. A file that fails to load does not
 * end the application: only the text differs, and it waits for the same key.
 */
#include "animation_player/animation_player.h"

#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

#define TAG "AnimationPlayer"

namespace {

typedef enum : uint8_t {
  AnimationPlayerAppEventExit = 0,
} AnimationPlayerAppEvent;

struct AnimationPlayerApp {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  Gui* gui;
  AnimImage* anim_image;
  Label* label;
};

// The GUI thread.
bool animation_player_input_callback(const InputEvent* event, void* context) {
  if (event->type != InputTypeShort || event->key != InputKeyBack) return false;
  const AnimationPlayerAppEvent exit = AnimationPlayerAppEventExit;
  kova_check(kova_message_queue_put(static_cast<AnimationPlayerApp*>(context)->event_queue, &exit, KovaWaitForever) ==
             KovaStatusOk);
  return true;
}

void animation_player_queue_callback(void* object, void* context) {
  AnimationPlayerAppEvent event;
  // The loop calls this when the queue has something to read, so the wait is zero and an empty
  // queue counts as a programming error.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  if (event == AnimationPlayerAppEventExit) kova_event_loop_stop(static_cast<AnimationPlayerApp*>(context)->event_loop);
}

}  // namespace

int32_t animation_player_app(void* args) {
  const char* path = args != nullptr ? static_cast<const char*>(args) : ANIMATION_PLAYER_DEFAULT_PATH;
  AnimationPlayerApp app{};
  app.event_loop = kova_event_loop_alloc();
  app.event_queue = kova_message_queue_alloc(16, sizeof(AnimationPlayerAppEvent));
  kova_event_loop_subscribe_message_queue(app.event_loop, app.event_queue, KovaEventLoopEventIn,
                                          animation_player_queue_callback, &app);
  app.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);

  gui_lock(app.gui);
  // The queue already exists and is subscribed by now, so a key pressed during the rest of the
  // set-up has somewhere to go and is read once the loop runs.
  gui_layer_add_input_callback(layer, animation_player_input_callback, &app);
  app.label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
  widget_set_align(label_get_base(app.label), AlignCenter);
  app.anim_image = anim_image_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  widget_set_align(anim_image_get_base(app.anim_image), AlignCenter);
  if (anim_image_set_source(app.anim_image, path)) {
    label_set_text(app.label, "Running animation");
    anim_image_start(app.anim_image);
  } else {
    KOVA_LOG_E(TAG, "Failed to load animation");
    label_set_text(app.label, "Failed to load animation");
  }
  gui_unlock(app.gui);

  kova_event_loop_run(app.event_loop);

  gui_lock(app.gui);
  gui_layer_remove_input_callback(layer, animation_player_input_callback);
  // Also reached after a failed load, when anim_image_start was not called.
  anim_image_stop(app.anim_image);
  anim_image_free(app.anim_image);
  label_free(app.label);
  gui_unlock(app.gui);
  kova_record_close(RECORD_GUI);
  // The queue is detached from the loop before it is freed, and the loop goes last because the
  // detaching needs it.
  kova_event_loop_unsubscribe(app.event_loop, app.event_queue);
  kova_message_queue_free(app.event_queue);
  kova_event_loop_free(app.event_loop);
  return 0;
}
