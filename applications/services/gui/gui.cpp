/*
 * Runs the thread that owns the graphics library and carries input and frames through it. gui_srv
 * has gui_alloc build everything, publishes the result as a record and then stays in the event
 * loop, which drives both paths. Input goes from the publisher's thread into input_queue, and from
 * there gui_input_queue_callback passes it to gui_input_dispatch, layer by layer. Frames start at
 * the tick, where the library renders into a display's draw_buffer and a flush callback hands that
 * buffer to the display's service. Two protections are in use: the library's lock covers its
 * objects and buffers, while critical sections cover the layers' callback lists.
 */
#include "gui/gui.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "back_display/back_display.h"
#include "front_display/front_display.h"
#include "gui/gui_i.h"
#include "gui/modules/widget/widget.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "lv_font_tavo.h"
#include "lv_osal.h"
#include "lv_storage_fs.h"
#include "lv_theme_tavo.h"

#define TAG "Gui"

namespace {

// The queue is sized by this struct but filled through an untyped pointer, so a changed layout has
// to be noticed at build time.
static_assert(sizeof(InputEvent) == 8);
// The flush hands over a bare pointer without a length, so both sides must agree on 72 * 16 * 3 =
// 3456 bytes.
static_assert(kGuiFrontFrameSize == kFrontDisplayFrameSize);

Gui* checked(Gui* gui) {
  kova_check(gui != nullptr);
  return gui;
}

// ---- Input -------------------------------------------------------------------

// The input service's thread: only queue the event, never wait for the lock.
void gui_input_pubsub_callback(const void* message, void* context) {
  auto* gui = static_cast<Gui*>(context);
  // With all 16 slots taken, this blocks the publishing thread until the GUI thread drains one.
  // Code running in the GUI thread must therefore not wait for that thread.
  kova_check(kova_message_queue_put(gui->input_queue, message, KovaWaitForever) == KovaStatusOk);
}

void gui_input_queue_callback(void*, void* context) {
  auto* gui = static_cast<Gui*>(context);
  // Taken once for the whole drain, so widget feeds and callbacks run under it. The timeout of 0
  // ends the loop on an empty queue instead of sleeping with the lock held.
  lv_lock();
  InputEvent event;
  while (kova_message_queue_get(gui->input_queue, &event, 0) == KovaStatusOk) gui_input_dispatch(gui, &event);
  lv_unlock();
}

void gui_tick_callback(void*) {
  // Runs the due timers, animations and display refreshes; takes the lock itself.
  lv_timer_periodic_handler();
}

// ---- Frames ------------------------------------------------------------------

GuiDisplay* flushed_display(lv_display_t* disp, const uint8_t* px_map) {
  auto* display = static_cast<GuiDisplay*>(lv_display_get_user_data(disp));
  kova_check(display != nullptr);
  // In direct mode the library passes the start of the full buffer, whichever area was drawn. The
  // flush callbacks rely on that: they ignore the area and send draw_buffer.
  kova_check(px_map == display->draw_buffer);
  return display;
}

// With the lock held: the front service takes the frame without ever
// waiting for the lock, so this wait always ends.
// The whole frame goes once its last area is drawn: an earlier area's
// flush would send a frame half old, half new.
void gui_flush_front_callback(lv_display_t* disp, const lv_area_t*, uint8_t* px_map) {
  GuiDisplay* display = flushed_display(disp, px_map);
  if (lv_display_flush_is_last(disp)) {
    front_display_draw(static_cast<FrontDisplaySrv*>(display->driver), display->draw_buffer);
  }
  // Reported for skipped areas too, since the library waits for it before it goes on with the
  // buffer.
  lv_display_flush_ready(disp);
}

void gui_flush_back_callback(lv_display_t* disp, const lv_area_t*, uint8_t* px_map) {
  GuiDisplay* display = flushed_display(disp, px_map);
  if (lv_display_flush_is_last(disp)) {
    back_display_draw(static_cast<BackDisplaySrv*>(display->driver), display->draw_buffer);
  }
  lv_display_flush_ready(disp);
}

void gui_log_callback(lv_log_level_t level, const char* buf) {
  std::string line(buf);
  // pop_back on an empty string is undefined behaviour, hence the test.
  if (!line.empty()) line.pop_back();  // the line feed
  // Levels without a line below, such as trace, are logged as debug.
  KovaLogLevel mapped = KovaLogLevelDebug;
  if (level == LV_LOG_LEVEL_INFO) mapped = KovaLogLevelInfo;
  if (level == LV_LOG_LEVEL_WARN) mapped = KovaLogLevelWarn;
  if (level == LV_LOG_LEVEL_ERROR) mapped = KovaLogLevelError;
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  kova_log_print_format(mapped, TAG, "%s", line.c_str());
}

// ---- Start -------------------------------------------------------------------

struct DisplaySetup {
  // Size in pixels. With the fields below, it is all that differs between the two displays for
  // gui_init_display.
  uint32_t width;
  uint32_t height;
  lv_color_format_t color_format;
  const char* driver_record;
  lv_display_flush_cb_t flush;
  lv_theme_t* (*theme_alloc)(lv_display_t*);
};

void gui_init_display(GuiDisplay* display, const DisplaySetup& setup) {
  // Pixels times bytes per pixel: 160 * 80 * 1 = 12800 for L8 and 72 * 16 * 3 = 3456 for RGB888.
  const uint32_t size = setup.width * setup.height * lv_color_format_get_size(setup.color_format);
  // The parentheses zero the buffer, so a reader that comes before the first render gets a blank
  // frame, not stale memory.
  display->draw_buffer = new uint8_t[size]();
  display->lv_display = lv_display_create(static_cast<int32_t>(setup.width), static_cast<int32_t>(setup.height));
  display->driver = kova_record_open(setup.driver_record);
  // flushed_display finds its way back through this pointer and stops the system if it is null, so
  // it must be set before any refresh.
  lv_display_set_user_data(display->lv_display, display);
  lv_display_set_flush_cb(display->lv_display, setup.flush);
  // Comes before the buffers are set, because the library works out the row length from the colour
  // format.
  lv_display_set_color_format(display->lv_display, setup.color_format);
  // With a single buffer in direct mode, unchanged areas keep their pixels from earlier refreshes,
  // so the buffer holds a whole frame even when little was redrawn.
  lv_display_set_buffers(display->lv_display, display->draw_buffer, nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
  lv_display_set_theme(display->lv_display, setup.theme_alloc(display->lv_display));
}

void gui_init_front(Gui* gui) {
  gui_init_display(&gui->displays[GuiDisplayIdFront],
                   {kGuiFrontWidth, kGuiFrontHeight, LV_COLOR_FORMAT_RGB888, RECORD_FRONT_DISPLAY,
                    gui_flush_front_callback, lv_theme_front_alloc});
}

void gui_init_back(Gui* gui) {
  // The back display reports its size at run time, so the frame size promised to callers can only
  // be checked here.
  kova_check(back_display_get_width() * back_display_get_height() == kGuiBackFrameSize);
  gui_init_display(&gui->displays[GuiDisplayIdBack],
                   {back_display_get_width(), back_display_get_height(), LV_COLOR_FORMAT_L8, RECORD_BACK_DISPLAY,
                    gui_flush_back_callback, lv_theme_back_alloc});
}

lv_obj_t* gui_make_root(GuiLayerId layer, GuiDisplayId id, lv_display_t* disp) {
  switch (layer) {
    case GuiLayerIdSystem: return lv_display_get_layer_sys(disp);
    case GuiLayerIdTop: return lv_display_get_layer_top(disp);
    case GuiLayerIdBottom: return lv_display_get_layer_bottom(disp);
    case GuiLayerIdMain: {
      lv_obj_t* screen = lv_display_get_screen_active(disp);
      // The front display has no status bar, so the screen itself serves as the root.
      if (id == GuiDisplayIdFront) return screen;
      // The status bar keeps its column on the right.
      lv_obj_t* main = lv_obj_create(screen);
      lv_obj_set_pos(main, 0, 0);
      // 160 - 12 = 148 pixels wide at full height. The cast keeps the subtraction signed.
      lv_obj_set_size(main, lv_display_get_horizontal_resolution(disp) - int32_t(kGuiBackStatusBarWidth),
                      lv_display_get_vertical_resolution(disp));
      return main;
    }
    default: kova_crash("Gui: unknown layer");
  }
}

void gui_init_layers(Gui* gui) {
  for (uint32_t layer = 0; layer < GuiLayerIdMax; ++layer) {
    for (uint32_t id = 0; id < GuiDisplayIdMax; ++id) {
      lv_obj_t*& root = gui->layers[layer].root_objs[id];
      // Holds on the first pass because new Gui{} zeroes the pointers; a second run would stop
      // here.
      kova_check(root == nullptr);
      root = gui_make_root(GuiLayerId(layer), GuiDisplayId(id), gui->displays[id].lv_display);
      kova_check(root != nullptr);
      lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
    }
    gui->layers[layer].input_list.clear();
  }
}

Gui* gui_alloc() {
  auto* gui = new Gui{};
  gui->power = kova_record_exists("power") ? kova_record_open("power") : nullptr;

  gui->event_loop = kova_event_loop_alloc();
  gui->input_queue = kova_message_queue_alloc(kGuiInputQueueSize, sizeof(InputEvent));
  // The loop first runs in gui_srv, after gui_alloc has returned, so the callbacks can be
  // registered before the library exists.
  kova_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, KovaEventLoopEventIn,
                                          gui_input_queue_callback, gui);
  kova_event_loop_tick_set(gui->event_loop, kova_ms_to_ticks(kGuiTickMs), gui_tick_callback, gui);

  // Must precede lv_init, which needs the thread and lock functions as it starts.
  lv_os_set_ops(&lv_osal_ops);
  lv_init();
  // A text no theme gave a font is still drawn, in a font both displays have.
  lv_font_set_default(&lv_font_tiny5_8);
  lv_storage_driver_init();
  lv_tick_set_cb(kova_get_tick);
  lv_delay_set_cb(kova_delay_ms);
  lv_log_register_print_cb(gui_log_callback);

  // The draw thread already runs: build the displays under the lock.
  lv_lock();
  gui_init_front(gui);  // first, so the library's default display
  gui_init_back(gui);
  gui_init_layers(gui);
  lv_unlock();

  // Subscribing comes last: from then on another thread may call in with gui.
  gui->input_events = static_cast<KovaPubSub*>(kova_record_open(RECORD_INPUT_EVENTS));
  gui->input_subscription = kova_pubsub_subscribe(gui->input_events, gui_input_pubsub_callback, gui);
  return gui;
}

// Entries are linked and unlinked in critical sections, without allocating
// there, so the list is whole whenever another thread looks at it.
bool gui_layer_has_callback(const GuiLayer* layer, GuiInputCallback callback) {
  // Call it inside a critical section. Only the function is compared, so the same callback with
  // another context counts as a duplicate.
  return std::any_of(layer->input_list.begin(), layer->input_list.end(),
                     [callback](const GuiInputItem& item) { return item.callback == callback; });
}

}  // namespace

// ---- Interfaces --------------------------------------------------------------

void gui_lock(Gui* gui) {
  // The lock belongs to the library, not to this object; gui is only checked for null.
  checked(gui);
  lv_lock();
}

void gui_unlock(Gui* gui) {
  checked(gui);
  lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer) {
  checked(gui);
  kova_check(layer < GuiLayerIdMax);
  return &gui->layers[layer];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display) {
  kova_check(layer != nullptr);
  kova_check(display < GuiDisplayIdMax);
  // A root is a plain object, not a Widget: use it only as a parent.
  return reinterpret_cast<Widget*>(layer->root_objs[display]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
  kova_check(layer != nullptr);
  kova_check(callback != nullptr);
  GuiInputItemList entry;
  // The node is allocated here, ahead of the critical section; splice_after then merely relinks
  // it.
  entry.push_front(GuiInputItem{callback, context});
  bool duplicate;
  {
    KOVA_CRITICAL_ENTER();
    duplicate = gui_layer_has_callback(layer, callback);
    // Linking at the head is what makes the newest callback run first.
    if (!duplicate) layer->input_list.splice_after(layer->input_list.before_begin(), entry);
    KOVA_CRITICAL_EXIT();
  }
  if (duplicate) kova_crash("Gui: Callback already registered");
}

// Does not wait for a call in progress. Dispatch runs under the library's lock, so another thread
// that holds gui_lock while removing knows that no callback is running.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
  kova_check(layer != nullptr);
  GuiInputItemList removed;  // freed here, outside the critical section
  KOVA_CRITICAL_ENTER();
  auto before = layer->input_list.before_begin();
  // before trails one node behind, as a singly linked list can only unlink the node after a given
  // one. Removing B from A, B, C happens with before at A.
  for (auto it = layer->input_list.begin(); it != layer->input_list.end(); before = it++) {
    if (it->callback == callback) {
      removed.splice_after(removed.before_begin(), layer->input_list, before);
      // The loop must end here, because the iterator now points into removed.
      break;
    }
  }
  KOVA_CRITICAL_EXIT();
}

const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display) {
  checked(gui);
  kova_check(display < GuiDisplayIdMax);
  // The live buffer, at the same address on each call; later refreshes draw into it.
  return gui->displays[display].draw_buffer;
}

// ---- Input dispatch ----------------------------------------------------------

bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event) {
  bool consumed = false;
  for (lv_obj_t* root : layer->root_objs) {
    // The count is read again each time: a feed may delete widgets.
    for (uint32_t i = 0; i < lv_obj_get_child_count(root); ++i) {
      lv_obj_t* child = lv_obj_get_child(root, static_cast<int32_t>(i));
      // The roots can also hold plain library objects, for which the cast below would be wrong.
      if (!widget_is_widget(child)) continue;
      // Unlike ||, this form still feeds the remaining widgets once one has consumed the event.
      consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
    }
  }
  return consumed;
}

bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event) {
  // A callback may add or remove callbacks: walk a copy, and skip entries
  // that were removed meanwhile.
  std::vector<GuiInputItem> items;
  {
    KOVA_CRITICAL_ENTER();
    const size_t count = size_t(std::distance(layer->input_list.begin(), layer->input_list.end()));
    KOVA_CRITICAL_EXIT();
    // Reserved outside the critical sections so that push_back below never allocates inside one.
    // With 3 callbacks there is room for at least 7, which allows for additions between the two
    // sections.
    items.reserve(count + 4);
  }
  {
    KOVA_CRITICAL_ENTER();
    for (const GuiInputItem& item : layer->input_list) {
      if (items.size() == items.capacity()) break;  // added meanwhile: they come at the next event
      items.push_back(item);
    }
    KOVA_CRITICAL_EXIT();
  }
  bool consumed = false;
  for (const GuiInputItem& item : items) {
    bool present;
    {
      KOVA_CRITICAL_ENTER();
      present = std::any_of(layer->input_list.begin(), layer->input_list.end(), [&item](const GuiInputItem& it) {
        // The context is compared as well: a callback removed and added again with a new context
        // is not called with the old one.
        return it.callback == item.callback && it.context == item.context;
      });
      KOVA_CRITICAL_EXIT();
    }
    // Called outside the critical section, so the callback can itself add or remove entries.
    if (present) consumed |= item.callback(event, item.context);
  }
  return consumed;
}

bool gui_input_dispatch(Gui* gui, const InputEvent* event) {
  // Array order is the GuiLayerId order. If a widget in Top consumes the event, Top's callbacks
  // and the layers Main and Bottom do not get it.
  for (GuiLayer& layer : gui->layers) {
    if (gui_layer_feed_input(&layer, event)) return true;
    if (gui_layer_feed_user_input(&layer, event)) return true;
  }
  return false;  // no layer wanted it
}

int32_t gui_srv(void*) {
  Gui* gui = gui_alloc();
  // Published only when fully built, so whoever opens the record finds displays and layers in
  // place.
  kova_record_create(RECORD_GUI, gui);
  for (;;) kova_event_loop_run(gui->event_loop);
}
