#include "canvas/canvas.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/label/label.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"

#define TAG "Canvas"

namespace {

constexpr uint32_t kQueueSize = 16;
// The custom event bit: time-out requests wait in the list.
constexpr uint32_t kTimeoutRequests = 1;
// An image is loaded only while the heap has room for the largest the
// graphics library reads (its file, its PNG decoding and its pixels) and
// some to spare, so that images from outside never exhaust it.
constexpr size_t kImageHeapHeadroom = LV_IMAGE_FILE_MAX_SIZE + 2 * 4 * LV_IMAGE_FILE_MAX_PIXELS + (256u << 10);
// How often the application looks again whether its record is free.
constexpr uint32_t kRecordRetryMs = 10;

}  // namespace

typedef struct {
  CanvasApp* canvas;
  char* id;  // the application's own copy of the element's name
} CanvasWidgetTimeoutContext;

typedef struct {
  KovaEventLoopTimer* timeout_timer;            // null while the element has no time-out
  CanvasWidgetTimeoutContext* timeout_context;  // made on the first time-out, then kept
  CanvasElementType type;
  // Tells a request for a gone element from one for a new element of the
  // same name.
  uint32_t generation;
  union {
    Image* image;
    Label* text;
  };
} CanvasWidget;

typedef std::unordered_map<std::string, CanvasWidget> CanvasWidgetsDict;

typedef enum : uint8_t {
  CanvasAppEventExit = 0,
} CanvasAppEventType;

typedef struct {
  CanvasAppEventType type;
} CanvasAppQueueEvent;

typedef struct {
  std::string id;
  uint32_t generation;
  uint32_t timeout_value;  // seconds; 0: the element stays
} CanvasTimeoutRequest;

struct CanvasApp {
  KovaEventLoop* event_loop;
  KovaMessageQueue* event_queue;  // Exit events from the GUI thread
  KovaMutex* widget_list_mutex;   // guards widgets, timeout_requests, app_id, next_generation
  Gui* gui;
  CanvasWidgetsDict widgets;
  std::vector<CanvasTimeoutRequest> timeout_requests;
  KovaString* app_id;  // empty until the first draw request
  uint32_t next_generation;
};

namespace {

void lock(CanvasApp* canvas) {
  kova_check(kova_mutex_acquire(canvas->widget_list_mutex, KovaWaitForever) == KovaStatusOk);
}
void unlock(CanvasApp* canvas) { kova_check(kova_mutex_release(canvas->widget_list_mutex) == KovaStatusOk); }

// The element's widget, under gui_lock.
void free_widget_view(CanvasWidget* widget) {
  if (widget->type == CanvasElementTypeImage) {
    image_free(widget->image);
  } else {
    label_free(widget->text);
  }
}

void free_timeout_context(CanvasWidget* widget) {
  if (widget->timeout_context == nullptr) return;
  free(widget->timeout_context->id);
  delete widget->timeout_context;
  widget->timeout_context = nullptr;
}

// Application thread.
void canvas_element_timeout(void* context) {
  kova_assert(context != nullptr);
  auto* timeout_context = static_cast<CanvasWidgetTimeoutContext*>(context);
  CanvasApp* canvas = timeout_context->canvas;
  lock(canvas);
  auto found = canvas->widgets.find(timeout_context->id);
  kova_check(found != canvas->widgets.end());  // only this handler removes elements
  CanvasWidget& widget = found->second;
  kova_event_loop_timer_free(widget.timeout_timer);
  gui_lock(canvas->gui);
  free_widget_view(&widget);
  gui_unlock(canvas->gui);
  KOVA_LOG_D(TAG, "Element %s timed out", timeout_context->id);
  free_timeout_context(&widget);
  canvas->widgets.erase(found);
  const bool empty = canvas->widgets.empty();
  unlock(canvas);
  if (empty) kova_event_loop_stop(canvas->event_loop);
}

// Application thread: the time-out requests that callers left.
void canvas_app_custom_event_callback(uint32_t events, void* context) {
  kova_assert(context != nullptr);
  auto* canvas = static_cast<CanvasApp*>(context);
  if ((events & kTimeoutRequests) == 0) return;
  lock(canvas);
  std::vector<CanvasTimeoutRequest> requests = std::move(canvas->timeout_requests);
  canvas->timeout_requests.clear();
  for (const CanvasTimeoutRequest& request : requests) {
    auto found = canvas->widgets.find(request.id);
    if (found == canvas->widgets.end() || found->second.generation != request.generation) continue;  // gone
    CanvasWidget& widget = found->second;
    if (request.timeout_value > 0) {
      if (widget.timeout_timer == nullptr) {
        widget.timeout_timer = kova_event_loop_timer_alloc(canvas->event_loop, canvas_element_timeout,
                                                           KovaEventLoopTimerTypeOnce, widget.timeout_context);
      }
      // Restarts a running count; the longest time-out the timer holds.
      const uint64_t ms = uint64_t(request.timeout_value) * 1000u;
      kova_event_loop_timer_start(widget.timeout_timer, ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms));
    } else if (widget.timeout_timer != nullptr) {
      kova_event_loop_timer_free(widget.timeout_timer);
      widget.timeout_timer = nullptr;
    }
  }
  unlock(canvas);
}

void canvas_app_queue_event_callback(void* object, void* context) {
  kova_assert(context != nullptr);
  auto* canvas = static_cast<CanvasApp*>(context);
  kova_check(object == canvas->event_queue);
  CanvasAppQueueEvent event{};
  kova_check(kova_message_queue_get(canvas->event_queue, &event, 0) == KovaStatusOk);
  if (event.type == CanvasAppEventExit) kova_event_loop_stop(canvas->event_loop);
}

// GUI thread, lock held: only post. Without waiting: the application
// thread may itself wait for the GUI lock, and a full queue holds Exits.
bool canvas_app_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr);
  kova_assert(context != nullptr);
  auto* canvas = static_cast<CanvasApp*>(context);
  if (event->key != InputKeyBack || event->type != InputTypeShort) return false;
  const CanvasAppQueueEvent exit_event{CanvasAppEventExit};
  kova_message_queue_put(canvas->event_queue, &exit_event, 0);
  return true;
}

// Under widget_list_mutex.
bool canvas_element_update(CanvasApp* canvas, const CanvasElement* element) {
  kova_assert(element->element_id != nullptr);
  auto found = canvas->widgets.find(element->element_id);
  const bool is_new = found == canvas->widgets.end();
  if (!is_new && found->second.type != element->type) {
    KOVA_LOG_W(TAG, "Element %s changes its type", element->element_id);
    return false;
  }
  if (is_new && canvas->widgets.size() >= kCanvasMaxElements) {
    KOVA_LOG_W(TAG, "More than %u elements", static_cast<unsigned>(kCanvasMaxElements));
    return false;
  }
  if (element->type == CanvasElementTypeImage && memmgr_heap_get_max_free_block() < kImageHeapHeadroom) {
    KOVA_LOG_W(TAG, "No room for the image of %s", element->element_id);
    return false;
  }
  CanvasWidget widget{};
  if (is_new) {
    widget.type = element->type;
    widget.generation = canvas->next_generation++;
  } else {
    widget = found->second;
  }
  gui_lock(canvas->gui);
  Widget* root = gui_layer_get_root_widget(gui_get_layer(canvas->gui, GuiLayerIdMain), element->display);
  if (element->type == CanvasElementTypeImage) {
    kova_assert(element->image.file_path != nullptr);
    if (is_new) widget.image = image_alloc(root);
    // The graphics library reaches the card through its drive "C:".
    KovaString* source = kova_string_alloc_printf("C:%s", kova_string_get_cstr(element->image.file_path));
    if (!image_set_source(widget.image, kova_string_get_cstr(source))) {
      KOVA_LOG_W(TAG, "Cannot show %s", kova_string_get_cstr(element->image.file_path));
    }
    kova_string_free(source);
    widget_set_pos(image_get_base(widget.image), element->x, element->y);
  } else {
    kova_assert(element->text.text_str != nullptr);
    if (is_new) widget.text = label_alloc(root);
    label_set_text(widget.text, element->text.text_str);
    widget_set_pos(label_get_base(widget.text), element->x, element->y);
  }
  gui_unlock(canvas->gui);
  if ((element->timeout != 0 || widget.timeout_timer != nullptr) && widget.timeout_context == nullptr) {
    widget.timeout_context = new CanvasWidgetTimeoutContext{canvas, strdup(element->element_id)};
  }
  canvas->widgets.insert_or_assign(element->element_id, widget);
  // An element that never had a time-out stays; once it had one, every
  // request names its time-out (0 drops the timer).
  if (widget.timeout_context == nullptr) return true;
  canvas->timeout_requests.push_back(CanvasTimeoutRequest{element->element_id, widget.generation, element->timeout});
  kova_event_loop_set_custom_event(canvas->event_loop, kTimeoutRequests);
  return true;
}

CanvasApp* canvas_app_alloc(void) {
  auto* canvas = new CanvasApp{};
  canvas->event_loop = kova_event_loop_alloc();
  canvas->event_queue = kova_message_queue_alloc(kQueueSize, sizeof(CanvasAppQueueEvent));
  kova_event_loop_subscribe_message_queue(canvas->event_loop, canvas->event_queue, KovaEventLoopEventIn,
                                          canvas_app_queue_event_callback, canvas);
  kova_event_loop_set_custom_event_callback(canvas->event_loop, canvas_app_custom_event_callback, canvas);
  canvas->widget_list_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  canvas->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  canvas->app_id = kova_string_alloc();
  gui_lock(canvas->gui);
  gui_layer_add_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), canvas_app_input_callback, canvas);
  gui_unlock(canvas->gui);
  return canvas;
}

void canvas_app_free(CanvasApp* canvas) {
  gui_lock(canvas->gui);
  gui_layer_remove_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), canvas_app_input_callback);
  for (auto& [id, widget] : canvas->widgets) {
    if (widget.timeout_timer != nullptr) kova_event_loop_timer_free(widget.timeout_timer);
    free_timeout_context(&widget);
    free_widget_view(&widget);
  }
  gui_unlock(canvas->gui);
  kova_record_close(RECORD_GUI);
  canvas->widgets.clear();
  canvas->timeout_requests.clear();
  kova_string_free(canvas->app_id);
  kova_event_loop_unsubscribe(canvas->event_loop, canvas->event_queue);
  kova_message_queue_free(canvas->event_queue);
  kova_event_loop_free(canvas->event_loop);
  kova_mutex_free(canvas->widget_list_mutex);
  delete canvas;
}

}  // namespace

bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray* elements) {
  kova_assert(canvas != nullptr);
  kova_assert(app_id != nullptr);
  kova_assert(elements != nullptr);
  lock(canvas);
  if (kova_string_empty(canvas->app_id)) {
    kova_string_set_str(canvas->app_id, app_id);
  } else if (!kova_string_equal_str(canvas->app_id, app_id)) {
    unlock(canvas);
    KOVA_LOG_W(TAG, "The canvas belongs to another application");
    return false;
  }
  bool shown = true;
  for (const CanvasElement& element : *elements) {
    if (!canvas_element_update(canvas, &element)) {
      shown = false;
      break;
    }
  }
  unlock(canvas);
  return shown;
}

int32_t canvas_app(void*) {
  canvas_elements_set_show(canvas_show_elements);
  CanvasApp* canvas = canvas_app_alloc();
  kova_record_create(RECORD_CANVAS, canvas);
  kova_event_loop_run(canvas->event_loop);
  // A caller that holds the record may still be drawing.
  while (!kova_record_destroy(RECORD_CANVAS)) kova_delay_ms(kRecordRetryMs);
  canvas_app_free(canvas);
  return 0;
}
