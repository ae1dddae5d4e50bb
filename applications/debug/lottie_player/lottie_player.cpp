/*
 * Plays one vector animation and lets two keys change a value inside it while it runs. The input
 * callback, on the GUI thread, only turns short presses into small events on a queue; the
 * application's event loop takes them out, changes the offset and writes it to the animation as a
 * slot override. The animation and the label are touched under the GUI lock, while the offset and
 * the text buffer belong to the loop's thread and need none. The thread body builds everything
 * before the loop runs and takes it apart afterwards.
 */
#include "lottie_player/lottie_player.h"

#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/string.h"
#include "lottie/lottie_animation.h"

#define TAG "LottiePlayer"

namespace {

constexpr const char* kSlot = "wave_offset";
constexpr float kOffsetStep = 0.2f;

typedef enum : uint8_t {
  LottiePlayerEventExit = 0,
  LottiePlayerEventIncOffset = 1,
  LottiePlayerEventDecOffset = 2,
} LottiePlayerEvent;

struct LottiePlayer {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;
  // Reused for the JSON of each override; only the queue handler writes it.
  KovaString* text_store;
  Gui* gui;
  LottieAnimation* lottie;
  Label* back_label;
  float offset;
};

// The GUI thread.
bool lottie_player_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  if (event->type != InputTypeShort) return false;
  LottiePlayerEvent posted;
  if (event->key == InputKeyBack) {
    posted = LottiePlayerEventExit;
  } else if (event->key == InputKeyUp) {
    posted = LottiePlayerEventIncOffset;
  } else if (event->key == InputKeyDown) {
    posted = LottiePlayerEventDecOffset;
  } else {
    return false;
  }
  // A burst of keys that fills the queue loses its last events, as a key
  // pressed while the system is busy would.
  if (kova_message_queue_put(static_cast<LottiePlayer*>(context)->event_queue, &posted, 0) != KovaStatusOk) {
    KOVA_LOG_D(TAG, "Event %u dropped, queue full", unsigned(posted));
  }
  return true;
}

void lottie_player_queue_callback(void* object, void* context) {
  auto* app = static_cast<LottiePlayer*>(context);
  LottiePlayerEvent event;
  // The loop calls this when the queue holds an event and nothing else reads the queue, so finding
  // it empty is a programming error.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) == KovaStatusOk);
  if (event == LottiePlayerEventExit) {
    kova_event_loop_stop(app->event_loop);
    return;
  }
  app->offset += event == LottiePlayerEventIncOffset ? kOffsetStep : -kOffsetStep;
  // "a":0 marks a value that is not animated, so "k" is the plain pair. After two Up presses the
  // text ends in "k":[0.000000,0.400000]. The whole offset is sent, not the step, so an override
  // that fails is made good by the next one that succeeds.
  kova_string_printf(app->text_store, "{\"%s\":{\"p\":{\"a\":0,\"k\":[%f,%f]}}}", kSlot, 0.0, double(app->offset));
  gui_lock(app->gui);
  const bool overridden = lottie_animation_override_slot(app->lottie, kova_string_get_cstr(app->text_store));
  gui_unlock(app->gui);
  if (!overridden) KOVA_LOG_E(TAG, "Failed to override slot");
}

}  // namespace

int32_t lottie_player_app(void* args) {
  const char* path = args != nullptr ? static_cast<const char*>(args) : LOTTIE_PLAYER_DEFAULT_PATH;
  auto* app = new LottiePlayer{};
  app->event_loop = kova_event_loop_alloc();
  app->event_queue = kova_message_queue_alloc(16, sizeof(LottiePlayerEvent));
  app->text_store = kova_string_alloc();
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  kova_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KovaEventLoopEventIn,
                                          lottie_player_queue_callback, app);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

  gui_lock(app->gui);
  // The queue and its handler exist by now, so a key pressed before the loop runs waits in the
  // queue.
  gui_layer_add_input_callback(layer, lottie_player_input_callback, app);
  app->lottie = lottie_animation_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  app->back_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
  label_set_text_align(app->back_label, LV_TEXT_ALIGN_CENTER);
  label_set_line_spacing(app->back_label, 4);
  // As wide as the display, so a long path wraps instead of running off both sides.
  widget_set_width(label_get_base(app->back_label), kGuiBackWidth);
  widget_set_align(label_get_base(app->back_label), AlignCenter);
  // A failed load does not end the application: the label says so and the loop runs until Back.
  const bool loaded = lottie_animation_set_source(app->lottie, path);
  label_set_text_fmt(app->back_label, loaded ? "Playing animation:\n%s" : "Failed to load:\n%s", path);
  gui_unlock(app->gui);

  kova_event_loop_run(app->event_loop);

  gui_lock(app->gui);
  // Removed before anything is freed, as the callback posts to the queue inside `app`.
  gui_layer_remove_input_callback(layer, lottie_player_input_callback);
  lottie_animation_free(app->lottie);
  label_free(app->back_label);
  gui_unlock(app->gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_unsubscribe(app->event_loop, app->event_queue);
  kova_string_free(app->text_store);
  kova_message_queue_free(app->event_queue);
  kova_event_loop_free(app->event_loop);
  delete app;
  return 0;
}
