/*
 * Covers both displays with a warning when the battery, the card or the intercom is in trouble,
 * and offers a repair for a bad card. Power, intercom, input and timer callbacks only put events
 * in a queue; the event loop's thread takes them out one by one and does the work. Active warnings
 * are bits in one mask, and the lowest set bit decides the text, the input lock and what the OK
 * key does. That state is changed under the GUI lock because the input callback reads it on the
 * GUI thread. A repair ends in a reboot.
 */
#include "supervisor/supervisor.h"

#include <cstdlib>

#include "gui/gui.h"
#include "gui/modules/label/label.h"
#include "gui/modules/widget/widget.h"
#include "intercom/intercom.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/record.h"
#include "kova/core/string.h"
#include "kova_hal/kova_hal_nvm.h"
#include "power/power.h"
#include "storage/client/storage.h"

#define TAG "Supervisor"

namespace {

// queue_callback drops values above the last one, so a type added at the end must also become the
// limit there.
typedef enum : uint8_t {
  SupervisorEventTypeBatteryCriticalStart = 0,
  SupervisorEventTypeBatteryCriticalStop = 1,
  SupervisorEventTypeBatteryLowStart = 2,
  SupervisorEventTypeBatteryLowStop = 3,
  SupervisorEventTypeBatteryNotPresent = 4,
  SupervisorEventTypeBatteryPresent = 5,
  SupervisorEventTypeTickToDie = 6,
  SupervisorEventTypeIntercomError = 7,
  SupervisorEventTypeOKPressed = 8,
  SupervisorEventTypeIntercomInSync = 9,
  SupervisorEventTypeCardCheck = 10,
} SupervisorEventType;

typedef struct {
  SupervisorEventType type;
  KovaString* message;  // IntercomError only; owned by the event
} SupervisorEvent;

// The number is used in three ways: as the bit in current_warnings, as the row in
// supervisor_warnings and as the priority. The three storage types must stay next to each other,
// since set_card_warning walks from the first to the last.
typedef enum : uint8_t {
  SupervisorWarningTypeBatteryNotReady = 0,
  SupervisorWarningTypeBatteryCritical = 1,
  SupervisorWarningTypeStorageNoPartitions = 2,
  SupervisorWarningTypeStorageNoBackup = 3,
  SupervisorWarningTypeStorageNoExternal = 4,
  SupervisorWarningTypeBatteryLow = 5,
  SupervisorWarningTypeIntercomError = 6,
  SupervisorWarningTypeMax = 7,
} SupervisorWarningType;

struct Supervisor;
// Runs on the event loop's thread without the GUI lock held, so it may take the lock itself and
// may take long.
typedef void (*SupervisorOkCallback)(Supervisor* supervisor);

// The labels exist only while a warning is shown: both are set or both are null. The lock flag and
// the callback are copies from the shown warning's row, so the input callback need not search the
// table.
typedef struct {
  Gui* gui;
  Label* front_label;
  Label* back_label;
  bool input_locked;
  SupervisorOkCallback ok_callback;
  uint32_t current_warnings;
} SupervisorGui;

struct Supervisor {
  KovaEventLoop* event_loop;
  KovaMessageQueue* message_queue;
  KovaEventLoopTimer* battery_low_timer;
  KovaEventLoopTimer* battery_critical_timer;
  // Seconds counted since the critical warning began, from 0 to kCountDownTicks.
  size_t battery_critical_counter;
  KovaEventLoopTimer* card_check_timer;
  uint32_t card_failures;  // checks in a row that found the card failing
  Power* power;
  Storage* storage;
  Intercom* intercom;
  SupervisorGui gui;
};

typedef struct {
  const char* front_text;
  const char* back_text;
  bool input_locked;
  SupervisorOkCallback ok_callback;
} SupervisorWarning;

// The low battery notice is taken down after this time even if the battery is still low.
constexpr uint32_t kBatteryLowMs = 5000;
constexpr uint32_t kTickMs = 1000;
// With one tick a second this makes 30 seconds, the number also written in the battery critical
// texts of the table; change them together.
constexpr size_t kCountDownTicks = 30;
// The check at start is the first failure and the first tick comes a second later, so the third
// failure in a row falls about two seconds after the start.
constexpr uint32_t kCardCheckMs = 1000;
// A card failing this many checks in a row (the one at start included) is
// taken as broken; fewer may be a card not yet settled in its slot.
constexpr uint32_t kCardFailuresConfirmed = 3;

// Declared ahead because the table below points to them, while they themselves need functions that
// use the table.
void make_filesystem(Supervisor* supervisor);
void format_backup(Supervisor* supervisor);
void format_external(Supervisor* supervisor);

// Indexed by SupervisorWarningType; a lower index has the higher priority.
const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax] = {
    {"Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<", true, nullptr},
    {"Connect charger\nPower off in 30 sec.", "Battery critical\nPlease connect charger\nPower off in 30 sec.", false,
     nullptr},
    {"No partitions\nPress OK to format", "Incorrect partitions\nPress OK to format\nDevice will reboot", true,
     make_filesystem},
    {"Backup corrupted\nPress OK to format", "Backup partition corrupted\nPress OK to format\nDevice will reboot", true,
     format_backup},
    {"Partition corrupted\nPress OK to format", "Main partition corrupted\nPress OK to format\nDevice will reboot",
     true, format_external},
    {"Battery low", "Battery low", false, nullptr},
    {"Intercom error\nUpdate firmware", "Intercom error\nPlease update firmware", true, nullptr},
};

// Waits while the queue is full, so no event is dropped. The queue carries a copy of the event,
// and a message string passes with it to process, which frees it.
void post(Supervisor* supervisor, SupervisorEventType type, KovaString* message = nullptr) {
  SupervisorEvent event{type, message};
  kova_check(kova_message_queue_put(supervisor->message_queue, &event, KovaWaitForever) == KovaStatusOk);
}

// The shown warning: the set bit of lowest number, or Max for none.
SupervisorWarningType shown(const Supervisor* supervisor) {
  // With battery critical (bit 1) and battery low (bit 5) both set the mask is 0x22, and the loop
  // stops at 1, battery critical.
  for (uint8_t type = 0; type < SupervisorWarningTypeMax; ++type) {
    if (supervisor->gui.current_warnings & (1u << type)) return static_cast<SupervisorWarningType>(type);
  }
  return SupervisorWarningTypeMax;
}

// The caller must hold the GUI lock. The label goes on the system layer of the given display.
Label* make_label(Gui* gui, GuiDisplayId display) {
  Label* label = label_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display));
  Widget* base = label_get_base(label);
  const int32_t width = display == GuiDisplayIdFront ? int32_t(kGuiFrontWidth) : int32_t(kGuiBackWidth);
  const int32_t height = display == GuiDisplayIdFront ? int32_t(kGuiFrontHeight) : int32_t(kGuiBackHeight);
  widget_set_align(base, AlignCenter);
  // Half the display on each side: the background covers all of it.
  widget_set_padding(base, width / 2, width / 2, height / 2, height / 2);
  widget_set_background_color(base, Color{0, 0, 0}, 0.9f);
  label_set_text_align(label, LV_TEXT_ALIGN_CENTER);
  if (display == GuiDisplayIdBack) label_set_line_spacing(label, 4);
  return label;
}

// Changes one bit and then works out the whole display again, so clearing the shown warning brings
// up the next one by itself. The table's text is written on each call; a caller with a text of its
// own must call set_labels afterwards.
void update_warning(Supervisor* supervisor, SupervisorWarningType type, bool set) {
  kova_check(type < SupervisorWarningTypeMax);
  SupervisorGui& g = supervisor->gui;
  // The lock covers the input fields as well as the labels, because input_callback reads them from
  // the GUI thread.
  gui_lock(g.gui);
  if (set) {
    g.current_warnings |= 1u << type;
  } else {
    g.current_warnings &= ~(1u << type);
  }
  const SupervisorWarningType now = shown(supervisor);
  if (now == SupervisorWarningTypeMax) {
    if (g.front_label != nullptr) label_free(g.front_label);
    if (g.back_label != nullptr) label_free(g.back_label);
    // Null pointers tell set_labels that nothing is shown and tell the branch below to make new
    // labels next time.
    g.front_label = nullptr;
    g.back_label = nullptr;
    g.input_locked = false;
    g.ok_callback = nullptr;
  } else {
    const SupervisorWarning& row = supervisor_warnings[now];
    g.input_locked = row.input_locked;
    g.ok_callback = row.ok_callback;
    // Labels already on the display are kept and only get the new text.
    if (g.front_label == nullptr) g.front_label = make_label(g.gui, GuiDisplayIdFront);
    if (g.back_label == nullptr) g.back_label = make_label(g.gui, GuiDisplayIdBack);
    label_set_text(g.front_label, row.front_text);
    label_set_text(g.back_label, row.back_text);
  }
  gui_unlock(g.gui);
}

// Replaces the text of the warning now shown and does nothing when there is none. The text is not
// remembered: the next update_warning puts the table's text back.
void set_labels(Supervisor* supervisor, const char* front, const char* back) {
  SupervisorGui& g = supervisor->gui;
  gui_lock(g.gui);
  if (g.front_label != nullptr && g.back_label != nullptr) {
    label_set_text(g.front_label, front);
    label_set_text(g.back_label, back);
  }
  gui_unlock(g.gui);
}

// Every repair resets the non-volatile block and reboots, done or not.
void repair(Supervisor* supervisor, const char* front, const char* back, const char* start_log,
            FS_Error (*call)(Storage*), const char* success, const char* failure) {
  // The notice goes up before the call, which holds this thread until the storage is done; no
  // other event is handled meanwhile.
  set_labels(supervisor, front, back);
  KOVA_LOG_I(TAG, "%s", start_log);
  const FS_Error error = call(supervisor->storage);
  if (error == FSE_OK) {
    KOVA_LOG_I(TAG, "%s", success);
  } else {
    // The failure text is itself the format and must hold exactly one %s for the error's
    // description; the success text is printed as it is.
    KOVA_LOG_E(TAG, failure, storage_error_get_desc(error));
  }
  kova_hal_nvm_reset();
  KOVA_LOG_I(TAG, "Rebooting...");
  kova_delay_ms(100);
  power_reboot(supervisor->power, PowerRebootNormal);
}

// The path has to be "/": the storage service takes no other for making partitions.
void make_filesystem(Supervisor* supervisor) {
  repair(
      supervisor, "Creating filesystem...\nPlease wait", "Creating filesystem...\nPlease wait",
      "Creating filesystem...", [](Storage* s) { return storage_sd_make_filesystem(s, "/"); },
      "Filesystem was successfully created", "Failed to make filesystem: %s");
}

// The storage service refuses to format a read-only storage, and a backup that passed its check is
// read-only, so this does not wipe a backup that mounted properly.
void format_backup(Supervisor* supervisor) {
  repair(
      supervisor, "Formatting backup...\nPlease wait", "Formatting backup partition...\nPlease wait",
      "Formatting backup partition...", [](Storage* s) { return storage_sd_format(s, "/bkp"); },
      "Backup partition formatted successfully", "Failed to format backup partition: %s");
}

// Needs only /ext to be writable; the backup is not touched.
void format_external(Supervisor* supervisor) {
  repair(
      supervisor, "Formatting external...\nPlease wait", "Formatting external partition...\nPlease wait",
      "Formatting external partition...", [](Storage* s) { return storage_sd_format(s, "/ext"); },
      "External partition formatted successfully", "Failed to format external partition: %s");
}

// The storage warning the card's state calls for, or Max when it is good.
SupervisorWarningType card_warning(Supervisor* supervisor, bool log) {
  // The storage service tries /ext only after the backup has passed, so a backup that fails at
  // mount time makes both questions fail and gives the no partitions warning. The no backup
  // warning needs a working /ext beside a failed backup.
  const bool bkp = storage_sd_status(supervisor->storage, "/bkp") == FSE_OK;
  const bool ext = storage_sd_status(supervisor->storage, "/ext") == FSE_OK;
  if (!bkp && !ext) {
    if (log) KOVA_LOG_E(TAG, "No partitions found");
    return SupervisorWarningTypeStorageNoPartitions;
  }
  if (!bkp) {
    if (log) KOVA_LOG_E(TAG, "Backup partition not found");
    return SupervisorWarningTypeStorageNoBackup;
  }
  if (!ext) {
    if (log) KOVA_LOG_E(TAG, "External partition not found");
    return SupervisorWarningTypeStorageNoExternal;
  }
  if (log) KOVA_LOG_I(TAG, "All partitions are OK");
  return SupervisorWarningTypeMax;
}

// At most one storage warning is left set. Going from no partitions to no external clears bit 2,
// leaves bit 3 alone and sets bit 4; passing Max matches none of them and clears all three.
void set_card_warning(Supervisor* supervisor, SupervisorWarningType warning) {
  for (uint8_t type = SupervisorWarningTypeStorageNoPartitions; type <= SupervisorWarningTypeStorageNoExternal;
       ++type) {
    const bool want = type == warning;
    // Only a bit that differs is updated, so the check that repeats every second does not rewrite
    // the labels. The mask can be read here without the lock because it is changed on this thread
    // alone.
    if (want != bool(supervisor->gui.current_warnings & (1u << type))) {
      update_warning(supervisor, static_cast<SupervisorWarningType>(type), want);
    }
  }
}

// The card is started again and looked at: a failure is shown only once it
// has been seen kCardFailuresConfirmed times in a row; a good card clears
// the warning and ends the checks.
void check_card(Supervisor* supervisor) {
  // The result is not needed, since the next line asks for the state of each partition. On a card
  // that already works the storage service does nothing.
  storage_sd_remount(supervisor->storage);
  const SupervisorWarningType warning = card_warning(supervisor, false);
  if (warning == SupervisorWarningTypeMax) {
    KOVA_LOG_I(TAG, "All partitions are OK");
    // The count starts over, because only failures in a row are to lead to a warning.
    supervisor->card_failures = 0;
    kova_event_loop_timer_stop(supervisor->card_check_timer);
    set_card_warning(supervisor, warning);
    return;
  }
  // Equality logs the finding once, at the third failure, while the test below goes on matching,
  // so the warning follows a card whose fault changes. The timer keeps running under the warning,
  // so a card that recovers clears it without a key press.
  if (++supervisor->card_failures == kCardFailuresConfirmed) card_warning(supervisor, true);
  if (supervisor->card_failures >= kCardFailuresConfirmed) set_card_warning(supervisor, warning);
}

void count_down(Supervisor* supervisor) {
  // The count is kept while paused. This also drops a tick that was still in the queue when the
  // critical warning was cleared.
  if (shown(supervisor) != SupervisorWarningTypeBatteryCritical) return;  // paused under a higher warning
  // Past the end the count stays at 0 while power-off keeps being refused.
  if (supervisor->battery_critical_counter < kCountDownTicks) ++supervisor->battery_critical_counter;
  // The first tick gives 30 - 1 = 29 and the thirtieth gives 0. The cap above keeps this unsigned
  // difference from wrapping to a huge number.
  const size_t left = kCountDownTicks - supervisor->battery_critical_counter;
  KovaString* front = kova_string_alloc_printf("Connect charger\nPower off in %zu sec.", left);
  KovaString* back = kova_string_alloc_printf("Battery critical\nPlease connect charger\nPower off in %zu sec.", left);
  set_labels(supervisor, kova_string_get_cstr(front), kova_string_get_cstr(back));
  kova_string_free(front);
  kova_string_free(back);
  if (left == 0) {
    KOVA_LOG_I(TAG, "Battery critical timeout reached");
    // A refusal is only logged: the timer is periodic, so the next tick finds 0 left again and
    // repeats the attempt.
    if (!power_off(supervisor->power)) KOVA_LOG_E(TAG, "Power off failed");
  }
}

void process(Supervisor* supervisor, SupervisorEvent& event) {
  switch (event.type) {
    case SupervisorEventTypeBatteryLowStart:
      KOVA_LOG_I(TAG, "Battery low warning received");
      update_warning(supervisor, SupervisorWarningTypeBatteryLow, true);
      // The timer runs once and posts BatteryLowStop, so the notice ends by the same path as when
      // the power service reports the end itself.
      kova_event_loop_timer_start(supervisor->battery_low_timer, kBatteryLowMs);
      break;
    case SupervisorEventTypeBatteryLowStop:
      KOVA_LOG_I(TAG, "Clearing battery low warning");
      kova_event_loop_timer_stop(supervisor->battery_low_timer);
      update_warning(supervisor, SupervisorWarningTypeBatteryLow, false);
      break;
    case SupervisorEventTypeBatteryCriticalStart:
      KOVA_LOG_I(TAG, "Battery critical warning received");
      update_warning(supervisor, SupervisorWarningTypeBatteryCritical, true);
      kova_event_loop_timer_start(supervisor->battery_critical_timer, kTickMs);
      // It does not matter that the timer is already running: its ticks are handled on this
      // thread, after this event is done, so the first one counts from 0.
      supervisor->battery_critical_counter = 0;
      break;
    case SupervisorEventTypeBatteryCriticalStop:
      KOVA_LOG_I(TAG, "Clearing battery critical warning");
      kova_event_loop_timer_stop(supervisor->battery_critical_timer);
      update_warning(supervisor, SupervisorWarningTypeBatteryCritical, false);
      break;
    case SupervisorEventTypeBatteryNotPresent:
      KOVA_LOG_I(TAG, "Battery not present warning received");
      // This warning has number 0 and so covers all others; a critical countdown stands still
      // until the battery is back.
      update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);
      break;
    case SupervisorEventTypeBatteryPresent:
      KOVA_LOG_I(TAG, "Battery present event received");
      update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, false);
      break;
    case SupervisorEventTypeTickToDie: count_down(supervisor); break;
    case SupervisorEventTypeIntercomError: {
      // Points into the event's string, so that string may be freed only after the last use of the
      // text, at the end of this case.
      const char* text = kova_string_get_cstr(event.message);
      KOVA_LOG_E(TAG, "Intercom error received: %s", text);
      update_warning(supervisor, SupervisorWarningTypeIntercomError, true);
      // The detailed text is written only when this warning is the one shown; otherwise it would
      // replace the text of a more urgent one. If another warning covers it later, the table's
      // text without the detail comes back.
      if (shown(supervisor) == SupervisorWarningTypeIntercomError) {
        KovaString* back = kova_string_alloc_printf("Intercom error\nPlease update firmware\n\"%s\"", text);
        set_labels(supervisor, supervisor_warnings[SupervisorWarningTypeIntercomError].front_text,
                   kova_string_get_cstr(back));
        kova_string_free(back);
      }
      kova_string_free(event.message);
      break;
    }
    case SupervisorEventTypeIntercomInSync:
      // The link also reports being in sync when there was no error, and then there is nothing to
      // log or redraw.
      if (supervisor->gui.current_warnings & (1u << SupervisorWarningTypeIntercomError)) {
        KOVA_LOG_I(TAG, "Intercom in sync again");
        update_warning(supervisor, SupervisorWarningTypeIntercomError, false);
      }
      break;
    case SupervisorEventTypeOKPressed:
      KOVA_LOG_I(TAG, "OK pressed event received");
      // Looked at again because the warning may have changed or gone between the key press and
      // this event; what runs belongs to the warning shown now.
      if (supervisor->gui.ok_callback != nullptr) supervisor->gui.ok_callback(supervisor);
      break;
    case SupervisorEventTypeCardCheck: check_card(supervisor); break;
  }
}

void queue_callback(void*, void* context) {
  auto* supervisor = static_cast<Supervisor*>(context);
  SupervisorEvent event{};
  // Takes one event and does not wait, so an empty queue sends control straight back to the event
  // loop.
  if (kova_message_queue_get(supervisor->message_queue, &event, 0) != KovaStatusOk) return;
  if (event.type > SupervisorEventTypeCardCheck) return;
  process(supervisor, event);
}

// The power thread: only post.
void power_callback(const void* message, void* context) {
  auto* supervisor = static_cast<Supervisor*>(context);
  // Only the battery events have a counterpart here; other power events are ignored.
  switch (static_cast<const PowerEvent*>(message)->type) {
    case PowerEventBatteryLowStart: post(supervisor, SupervisorEventTypeBatteryLowStart); break;
    case PowerEventBatteryLowStop: post(supervisor, SupervisorEventTypeBatteryLowStop); break;
    case PowerEventBatteryCriticalStart: post(supervisor, SupervisorEventTypeBatteryCriticalStart); break;
    case PowerEventBatteryCriticalStop: post(supervisor, SupervisorEventTypeBatteryCriticalStop); break;
    case PowerEventBatteryNotPresent: post(supervisor, SupervisorEventTypeBatteryNotPresent); break;
    case PowerEventBatteryPresent: post(supervisor, SupervisorEventTypeBatteryPresent); break;
    default: break;
  }
}

// The link's receive thread: only post.
void intercom_callback(const void* message, void* context) {
  auto* supervisor = static_cast<Supervisor*>(context);
  const auto* event = static_cast<const IntercomEvent*>(message);
  if (event->type == IntercomEventTypeError) {
    // The text is copied because it belongs to the publisher and is read later on another thread.
    // The copy is freed in process.
    post(supervisor, SupervisorEventTypeIntercomError, kova_string_alloc_set_str(event->message));
  } else if (event->type == IntercomEventTypeSyncStateChanged && event->is_in_sync) {
    post(supervisor, SupervisorEventTypeIntercomInSync);
  }
}

// The GUI thread, lock held.
bool input_callback(const InputEvent* event, void* context) {
  auto* supervisor = static_cast<Supervisor*>(context);
  // Only the press counts, so one push of the key posts one event and its release does not post
  // another. The repair is not run here, because it would hold up the GUI thread and its lock.
  if (supervisor->gui.ok_callback != nullptr && event->key == InputKeyOk && event->type == InputTypePress) {
    post(supervisor, SupervisorEventTypeOKPressed);
    return true;
  }
  // Other keys, and OK when there is nothing to repair, get the shown warning's lock flag as the
  // answer; it is false when no warning is shown.
  return supervisor->gui.input_locked;
}

}  // namespace

int32_t supervisor_start(void*) {
  auto* supervisor = static_cast<Supervisor*>(malloc(sizeof(Supervisor)));
  supervisor->event_loop = kova_event_loop_alloc();
  supervisor->message_queue = kova_message_queue_alloc(8, sizeof(SupervisorEvent));
  kova_event_loop_subscribe_message_queue(supervisor->event_loop, supervisor->message_queue, KovaEventLoopEventIn,
                                          queue_callback, supervisor);
  // The three timers only post, so their work is queued with the other events and done in order in
  // process. This one fires once per start; the other two repeat until stopped.
  supervisor->battery_low_timer = kova_event_loop_timer_alloc(
      supervisor->event_loop, [](void* c) { post(static_cast<Supervisor*>(c), SupervisorEventTypeBatteryLowStop); },
      KovaEventLoopTimerTypeOnce, supervisor);
  supervisor->battery_critical_timer = kova_event_loop_timer_alloc(
      supervisor->event_loop, [](void* c) { post(static_cast<Supervisor*>(c), SupervisorEventTypeTickToDie); },
      KovaEventLoopTimerTypePeriodic, supervisor);
  supervisor->card_check_timer = kova_event_loop_timer_alloc(
      supervisor->event_loop, [](void* c) { post(static_cast<Supervisor*>(c), SupervisorEventTypeCardCheck); },
      KovaEventLoopTimerTypePeriodic, supervisor);
  supervisor->power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  supervisor->gui.gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  supervisor->storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  supervisor->intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  // The queue, the timers and the records must exist before this point, since a callback may come
  // at once from another thread. Its event waits in the queue until the loop runs.
  kova_pubsub_subscribe(power_get_pubsub(supervisor->power), power_callback, supervisor);
  kova_pubsub_subscribe(intercom_get_pubsub(supervisor->intercom), intercom_callback, supervisor);
  gui_layer_add_input_callback(gui_get_layer(supervisor->gui.gui, GuiLayerIdSystem), input_callback, supervisor);

  // Asked once, because a battery that was missing before the subscription may have sent its event
  // too early to be seen. Doing it after subscribing leaves no gap, and setting the same bit twice
  // changes nothing.
  if (!power_is_battery_ready(supervisor->power))
    update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);

  // A failing card is not offered for formatting at once: it may only be
  // settling in its slot. It is started again and checked every second.
  if (card_warning(supervisor, false) != SupervisorWarningTypeMax) {
    KOVA_LOG_W(TAG, "Card check failed, checking again");
    // This check counts as the first failure, so two more in a row bring up the warning.
    supervisor->card_failures = 1;
    kova_event_loop_timer_start(supervisor->card_check_timer, kCardCheckMs);
  } else {
    KOVA_LOG_I(TAG, "All partitions are OK");
  }
  kova_event_loop_run(supervisor->event_loop);
  // The loop is meant to run for as long as the device does, so coming back from it is treated as
  // fatal.
  kova_crash("Supervisor loop ended");
}
