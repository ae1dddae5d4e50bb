/*
 * Runs Lottie playback on one service thread that other threads drive through blocking requests. A
 * public call fills a message on its own stack, sends it to the queue and sleeps on the message's
 * lock; the event loop picks the handler by request type, which writes the result through a
 * pointer before the lock is released. A task must be given a source before it can be started;
 * after that a periodic timer renders frames into its buffer and passes them to its callback.
 * Handlers and timers run on the same thread, so task state needs no mutex.
 */
#include "lottie/lottie_service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/record.h"
#include "lottie/lottie_source.h"

#define TAG "Lottie"

struct LottieService {
  KovaEventLoop* event_loop;
  KovaMessageQueue* message_queue;
};

// Apart from `owner`, which callers read to find the queue, the fields are used only in the
// service's thread. `canvas_buf` stays null until a source has been adopted, and that is how the
// handlers tell whether there is anything to describe or start.
struct LottieServiceTask {
  LottieService* owner;
  KovaEventLoopTimer* timer;
  uint8_t* canvas_buf;
  std::unique_ptr<rlottie::Animation> animation;
  std::string source;  // the prepared text, for slot overrides
  LottieServiceTaskCallback callback;
  void* callback_context;
  LottieServiceTaskInfo info;
  double fps;
  // Index of the last frame, not the count: 60 frames give 59.
  double max_frame;
  // Kept as a fraction so that short ticks add up: at 30 fps a 16 ms tick moves it by 0.48 of a
  // frame, which an integer would lose.
  double current_frame;
  uint32_t last_frame_time;
};

// The values index lottie_message_handlers, so a new request needs its handler at the same
// position there, before Max.
typedef enum : uint8_t {
  LottieServiceRequestTypeAlloc = 0,
  LottieServiceRequestTypeFree,
  LottieServiceRequestTypeSetSource,
  LottieServiceRequestTypeOverrideSlot,
  LottieServiceRequestTypeGetInfo,
  LottieServiceRequestTypeStart,
  LottieServiceRequestTypeMax,
} LottieServiceRequestType;

// `type` decides which member of `request` and of `result` is valid. The pointers inside are
// borrowed from the caller, which stays blocked until the handler is done, so nothing has to be
// copied for the trip.
typedef struct {
  LottieServiceRequestType type;
  union {
    struct {
      LottieServiceTaskCallback callback;
      void* callback_context;
    } alloc;
    struct {
      LottieServiceTask* task;
    } free;
    struct {
      LottieServiceTask* task;
      const char* file_path;
    } set_source;
    struct {
      LottieServiceTask* task;
      const char* slot_str;
    } override_slot;
    struct {
      LottieServiceTask* task;
      LottieServiceTaskInfo* task_info;
    } get_info;
    struct {
      LottieServiceTask* task;
    } start;
  } request;
  union {
    bool* value;
    LottieServiceTask** task;
  } result;
  KovaApiLock lock;
} LottieServiceMessage;

namespace {

using Handler = void (*)(LottieService* service, LottieServiceMessage* message);

void lottie_service_task_update(void* context) {
  auto* task = static_cast<LottieServiceTask*>(context);
  // A task without a loaded animation or a buffer has nothing to draw.
  if (task->animation == nullptr || task->canvas_buf == nullptr) return;
  uint32_t now = kova_get_tick();
  // Unsigned subtraction keeps the elapsed time right when the tick counter wraps. Example: 100 ms
  // at 30 fps adds 3 frames.
  task->current_frame += double(now - task->last_frame_time) / 1000.0 * task->fps;
  task->last_frame_time = now;
  // Loops; a long stall wraps as often as it needs to.
  if (task->current_frame > task->max_frame) {
    // With a last frame of 59, a position of 61 becomes 2. A single-frame animation has a last
    // frame of 0, where fmod would give NaN, so it is set to 0 instead.
    task->current_frame = task->max_frame > 0 ? std::fmod(task->current_frame, task->max_frame) : 0;
  }
  // Rounds to the nearest frame, 2.6 to 3, and caps the result at the last one.
  size_t frame = std::min(size_t(std::lround(task->current_frame)), size_t(task->max_frame));
  // Each frame starts from fully transparent pixels, so nothing of the previous one can remain.
  std::memset(task->canvas_buf, 0, task->info.canvas_buf_size);
  rlottie::Surface surface(reinterpret_cast<uint32_t*>(task->canvas_buf), size_t(task->info.canvas_width),
                           size_t(task->info.canvas_height), task->info.stride);
  task->animation->renderSync(frame, surface);
  // The same buffer is cleared and redrawn at the next tick, so the callback has to copy what it
  // wants to keep.
  task->callback(task->canvas_buf, task->callback_context);
}

void handle_alloc(LottieService* service, LottieServiceMessage* message) {
  // The braces zero the plain fields, giving a null buffer and frame 0. The timer is only created
  // here; handle_start sets it going.
  auto* task = new LottieServiceTask{};
  task->owner = service;
  task->timer = kova_event_loop_timer_alloc(service->event_loop, lottie_service_task_update,
                                            KovaEventLoopTimerTypePeriodic, task);
  task->callback = message->request.alloc.callback;
  task->callback_context = message->request.alloc.callback_context;
  *message->result.task = task;
}

void handle_free(LottieService*, LottieServiceMessage* message) {
  LottieServiceTask* task = message->request.free.task;
  // The timer is freed before what its callback uses: the animation, the buffer and the task
  // itself.
  kova_event_loop_timer_free(task->timer);
  task->animation.reset();
  if (task->canvas_buf != nullptr) free(task->canvas_buf);
  delete task;
}

// The render target for the animation's own size.
void lottie_service_task_init_draw_buffer(LottieServiceTask* task, int32_t width, int32_t height) {
  LottieServiceTaskInfo info{width, height, 0, lottie_service_stride(width)};
  // For 100x50 the stride is 400 and the size 20000. The product is taken in size_t, after
  // widening.
  info.canvas_buf_size = size_t(info.stride) * size_t(height);
  // A buffer of the same byte count is reused, but `info` is replaced in either case because the
  // row length may have changed.
  if (task->canvas_buf == nullptr || info.canvas_buf_size != task->info.canvas_buf_size) {
    if (task->canvas_buf != nullptr) free(task->canvas_buf);
    task->canvas_buf = static_cast<uint8_t*>(malloc(info.canvas_buf_size));
  }
  task->info = info;
}

// Takes a loaded animation into the task.
void adopt(LottieServiceTask* task, std::unique_ptr<rlottie::Animation> animation, std::string source) {
  size_t width = 0, height = 0;
  // Size, rate and frame count are read before the move below, which leaves `animation` null.
  animation->size(width, height);
  task->fps = animation->frameRate();
  task->max_frame = double(animation->totalFrame() - 1);
  // Keeps the playback position across a reload, pulled back if the new animation is shorter:
  // position 80 with a last frame of 59 becomes 59.
  task->current_frame = std::min(task->current_frame, task->max_frame);
  task->animation = std::move(animation);
  task->source = std::move(source);
  lottie_service_task_init_draw_buffer(task, int32_t(width), int32_t(height));
}

// Through the standard file calls, as the renderer's own loader reads a
// path: open, seek to the end for the size, back, and read it whole.
bool read_file(const char* path, std::string* out) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    KOVA_LOG_E(TAG, "Failed to open file %s", path);
    return false;
  }
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(file) : -1;
  // A failed seek arrives here as -1, so one test refuses that, an empty file and one above the
  // limit; exactly 262144 bytes still passes.
  if (size <= 0 || static_cast<unsigned long>(size) > kLottieMaxFileSize) {
    KOVA_LOG_E(TAG, "Unsupported file size: %ld", size);
    ok = false;
  } else {
    out->resize(static_cast<size_t>(size));
    ok = std::fseek(file, 0, SEEK_SET) == 0 && std::fread(out->data(), 1, out->size(), file) == out->size();
    if (!ok) KOVA_LOG_E(TAG, "Failed to read file %s", path);
  }
  std::fclose(file);
  return ok;
}

void handle_set_source(LottieService*, LottieServiceMessage* message) {
  LottieServiceTask* task = message->request.set_source.task;
  std::string json, prepared;
  bool ok = read_file(message->request.set_source.file_path, &json) && lottie_source_prepare(json, nullptr, &prepared);
  std::unique_ptr<rlottie::Animation> animation;
  // The new animation is built completely before the task is changed, so a file that cannot be
  // read, prepared or loaded leaves the previous animation and its text in place.
  if (ok) animation = lottie_source_load(prepared);
  if (animation != nullptr) {
    // adopt keeps the current position, so a new source has to be rewound first.
    task->current_frame = 0;
    adopt(task, std::move(animation), std::move(prepared));
  }
  *message->result.value = task->animation != nullptr && ok;
}

void handle_override_slot(LottieService*, LottieServiceMessage* message) {
  LottieServiceTask* task = message->request.override_slot.task;
  bool ok = false;
  std::string prepared;
  if (task->animation != nullptr &&
      lottie_source_prepare(task->source, message->request.override_slot.slot_str, &prepared)) {
    std::unique_ptr<rlottie::Animation> animation = lottie_source_load(prepared);
    if (animation != nullptr) {
      // The text with the override applied becomes the task's source, so the next override builds
      // on this one. If preparing or loading fails, the task keeps what it had.
      adopt(task, std::move(animation), std::move(prepared));
      ok = true;
    }
  }
  *message->result.value = ok;
}

void handle_get_info(LottieService*, LottieServiceMessage* message) {
  LottieServiceTask* task = message->request.get_info.task;
  bool ok = task->canvas_buf != nullptr;
  if (ok) *message->request.get_info.task_info = task->info;
  *message->result.value = ok;
}

void handle_start(LottieService* service, LottieServiceMessage* message) {
  LottieServiceTask* task = message->request.start.task;
  if (task->canvas_buf == nullptr) {
    *message->result.value = false;
    return;
  }
  // Restarts the clock, so that time spent before the start is not counted as playback.
  task->last_frame_time = kova_get_tick();
  // A single-frame animation has a last frame of 0 and needs no timer; the one draw queued below
  // is enough.
  if (std::ceil(task->max_frame) > 0) {
    // The period is cut to whole milliseconds, 33 for 30 fps, and is at least 1, since a rate
    // above 1000 would give 0. The cut does not speed up playback, because frames advance by
    // measured time.
    kova_event_loop_timer_start(task->timer, std::max(1u, uint32_t(1000.0 / task->fps)));
  }
  // Draws the first frame from the event loop without waiting for a full timer period.
  kova_event_loop_pend_callback(service->event_loop, lottie_service_task_update, task);
  *message->result.value = true;
}

// Must stay in the order of LottieServiceRequestType.
constexpr Handler lottie_message_handlers[LottieServiceRequestTypeMax] = {
    handle_alloc, handle_free, handle_set_source, handle_override_slot, handle_get_info, handle_start,
};

void lottie_service_message_queue_callback(void* object, void* context) {
  auto* service = static_cast<LottieService*>(context);
  LottieServiceMessage message;
  // The timeout is 0 because the loop calls this when a message is there; waiting would hold up
  // the timers of all tasks.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &message, 0) == KovaStatusOk);
  if (message.type >= LottieServiceRequestTypeMax) kova_crash("Lottie: unknown request");
  lottie_message_handlers[message.type](service, &message);
  // Comes last: once released, the caller may return, and the result and arguments on its stack
  // are gone.
  api_lock_unlock(message.lock);
}

LottieService* lottie_service_alloc() {
  auto* service = static_cast<LottieService*>(malloc(sizeof(LottieService)));
  service->event_loop = kova_event_loop_alloc();
  service->message_queue = kova_message_queue_alloc(1, sizeof(LottieServiceMessage));
  kova_event_loop_subscribe_message_queue(service->event_loop, service->message_queue, KovaEventLoopEventIn,
                                          lottie_service_message_queue_callback, service);
  // Models are made per task and freed with it; rlottie's own cache would
  // keep them for ever.
  rlottie::configureModelCacheSize(0);
  return service;
}

// Sends one request and waits for the service's answer.
void send(LottieService* service, LottieServiceMessage* message) {
  kova_check(service != nullptr);
  kova_api_call(service->message_queue, message, &LottieServiceMessage::lock);
}

// Lets the task calls do without a service argument. It runs in the caller's thread, and a null
// task stops here before any request is queued.
LottieService* owner_of(LottieServiceTask* task) {
  kova_check(task != nullptr);
  kova_check(task->owner != nullptr);
  return task->owner;
}

// A request about `task` whose answer is a bool; `fill` sets its arguments.
template <class Fill>
bool ask(LottieServiceTask* task, LottieServiceRequestType type, Fill fill) {
  bool result = false;
  LottieServiceMessage message{};
  message.type = type;
  // `fill` only stores pointers, so it may run before owner_of has checked the task.
  fill(message);
  message.result.value = &result;
  send(owner_of(task), &message);
  return result;
}

}  // namespace

int32_t lottie_srv(void*) {
  LottieService* service = lottie_service_alloc();
  // Published only once the queue and its subscription exist, so whoever opens the record can send
  // at once.
  kova_record_create(RECORD_LOTTIE, service);
  kova_event_loop_run(service->event_loop);
  kova_crash("Service threads MUST NOT return");
}

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback,
                                             void* context) {
  // The render step calls the callback without testing it, so null is refused here.
  kova_check(callback != nullptr);
  LottieServiceTask* task = nullptr;
  LottieServiceMessage message{};
  message.type = LottieServiceRequestTypeAlloc;
  message.request.alloc = {callback, context};
  message.result.task = &task;
  send(service, &message);
  return task;
}

void lottie_service_task_free(LottieServiceTask* task) {
  LottieServiceMessage message{};
  message.type = LottieServiceRequestTypeFree;
  message.request.free.task = task;
  send(owner_of(task), &message);
}

bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path) {
  kova_check(file_path != nullptr);
  return ask(task, LottieServiceRequestTypeSetSource, [&](LottieServiceMessage& m) {
    m.request.set_source = {task, file_path};
  });
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str) {
  kova_check(slot_str != nullptr);
  return ask(task, LottieServiceRequestTypeOverrideSlot, [&](LottieServiceMessage& m) {
    m.request.override_slot = {task, slot_str};
  });
}

// When the answer is false, `task_info` is left as it was.
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* task_info) {
  kova_check(task_info != nullptr);
  return ask(task, LottieServiceRequestTypeGetInfo, [&](LottieServiceMessage& m) {
    m.request.get_info = {task, task_info};
  });
}

bool lottie_service_task_start(LottieServiceTask* task) {
  return ask(task, LottieServiceRequestTypeStart, [&](LottieServiceMessage& m) { m.request.start.task = task; });
}

uint32_t lottie_service_stride(int32_t width) {
  // A zero or negative width stops the program here rather than turning into a huge unsigned
  // stride.
  kova_check(width > 0);
  return uint32_t(width) * 4;
}

void lottie_frame_copy(uint8_t* dst, uint32_t dst_stride, size_t dst_size, const uint8_t* src, uint32_t src_stride,
                       size_t src_size, int32_t width, int32_t height) {
  kova_check(dst != nullptr && src != nullptr);
  if (width <= 0 || height <= 0) return;
  // Copies no more than the shortest of the three: 100 pixels with strides of 400 and 416 copy 400
  // bytes and skip the source's padding.
  size_t row = std::min({size_t(width) * 4, size_t(dst_stride), size_t(src_stride)});
  for (size_t y = 0; y < size_t(height); ++y) {
    size_t from = y * src_stride, to = y * dst_stride;
    // Later rows lie further on, so the first that does not fit ends the copy. With rows and
    // stride of 400 and a source of 1000 bytes, rows 0 and 1 are copied and row 2, ending at 1200,
    // is not.
    if (from + row > src_size || to + row > dst_size) break;
    std::memcpy(dst + to, src + from, row);
  }
}
