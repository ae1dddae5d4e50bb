// The GUI service's own records.
#pragma once

#include <array>
#include <forward_list>

#include "gui/gui.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "kova/core/pubsub.h"
#include "lvgl.h"

inline constexpr uint32_t kGuiInputQueueSize = 16;

typedef struct {
  lv_display_t* lv_display;
  uint8_t* draw_buffer;  // the whole frame, owned by the GUI
  void* driver;          // the display service: FrontDisplaySrv or BackDisplaySrv
} GuiDisplay;

typedef struct {
  GuiInputCallback callback;
  void* context;
} GuiInputItem;

// Newest entry at the head.
using GuiInputItemList = std::forward_list<GuiInputItem>;

struct GuiLayer {
  GuiInputItemList input_list;
  std::array<lv_obj_t*, GuiDisplayIdMax> root_objs;
};

struct Gui {
  void* power;  // the "power" record; null while there is no power service
  KovaEventLoop* event_loop;
  KovaMessageQueue* input_queue;  // of InputEvent
  std::array<GuiDisplay, GuiDisplayIdMax> displays;
  std::array<GuiLayer, GuiLayerIdMax> layers;
  KovaPubSub* input_events;
  KovaPubSubSubscription* input_subscription;
};

// The event's walk through the layers (GUI thread, lock held): true when a
// layer consumed it.
bool gui_input_dispatch(Gui* gui, const InputEvent* event);
// The widgets on the layer's roots, front then back; true if any consumed.
bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event);
// Every callback of the layer, newest first; true if any consumed.
bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event);
