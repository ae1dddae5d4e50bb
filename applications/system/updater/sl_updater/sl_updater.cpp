/*
 * Flashes an image through a boot loader's serial menu, or just reads the loader's version, as a
 * state machine driven by an event loop. Bytes go from the serial callback through a stream buffer
 * into `rx_string`; there each step looks for the prompt its state expects, answers it and moves
 * on, until Kermit takes over for the file itself. An idle timer ends a run that falls silent, and
 * a tick reports the install's progress. A run and a probe both go through inner_run, which blocks
 * until the loop stops and succeeds only if the last state is InstallSuccess.
 */
#include "updater/sl_updater/sl_updater.h"

#include "intercom/intercom.h"
#include "kova/core/check.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/stream_buffer.h"
#include "kova_hal/kova_hal_power.h"
#include "kova_hal/kova_hal_serial.h"
#include "kova_hal/kova_hal_serial_control.h"
#include "storage/client/storage.h"
#include "toolbox/kermit/kermit.h"
#include "updater/sl_updater/sl_updater_text.h"

#define TAG "SlUpdater"

namespace {

constexpr size_t kRxBufferSize = 512;
constexpr uint32_t kTickMs = 100;
constexpr uint32_t kIdleTimeoutMs = 3000;
constexpr uint32_t kBootBaudRate = 115200;
constexpr uint8_t kKermitTimeoutS = 2;
constexpr uint32_t kImageTypeDelayMs = 10;
// Every write of the run, a whole long packet at 9,600 baud included.
constexpr uint32_t kTxTimeoutMs = 30000;

// `key` is what the loader's menu takes for a rate, `baud` the rate this side's port is then set
// to; both must mean the same rate.
struct BaudRow {
  const char* key;
  uint32_t baud;
};
// Fastest first, and `baud_throttle` is the index, so each step up is slower: 0 gives 921600, 3
// gives 115200, 5 gives 9600. The keys follow the loader's menu, not this order.
constexpr BaudRow sl_updater_baudrate[] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};
constexpr uint8_t kBaudRows = sizeof(sl_updater_baudrate) / sizeof(sl_updater_baudrate[0]);

}  // namespace

struct SlUpdater {
  KovaEventLoop* event_loop;
  KovaStreamBuffer* rx_buffer;
  KovaString* rx_string;
  // The caller's string, borrowed for a probe; null otherwise and not freed here.
  KovaString* bootloader_version;
  // Held only inside inner_run, null between runs.
  KovaHalSerialHandle* serial_handle;
  // Runs at kIdleTimeoutMs, then at the install time-out; its interval tells which of the two is
  // being counted.
  KovaEventLoopTimer* idle_timer;
  Intercom* intercom;
  uint8_t install_timeout_seconds;
  bool is_stack_image;
  uint8_t baud_throttle;
  Si917BootloaderState bootloader_state;
  Si917BootloaderMode bootloader_mode;
  Storage* storage;
  File* firmware_file;
  kermit_t* kermit;
  SlUpdaterProgressCallback progress_callback;
  void* progress_callback_context;
  // Set for the whole of a run, to refuse a second run or a free meanwhile.
  bool running;
  bool stopping;  // the loop was told to stop: no more steps
};

namespace {

// Leaves the state as it is, so a stop before InstallSuccess makes inner_run return false.
// `stopping` keeps run_steps from taking another step in the same callback, before the loop has
// ended.
void stop(SlUpdater* updater) {
  KOVA_LOG_I(TAG, "Stopping event loop, state: %d", updater->bootloader_state);
  updater->stopping = true;
  kova_event_loop_stop(updater->event_loop);
}

void progress(SlUpdater* updater, SlUpdaterProgressPhase phase, uint8_t percent) {
  if (updater->progress_callback != nullptr) {
    updater->progress_callback(phase, percent, updater->progress_callback_context);
  }
}

// Waits until the bytes are out, so that a rate change right after it cannot garble them.
void send_bytes(SlUpdater* updater, const uint8_t* data, size_t length) {
  kova_hal_serial_tx(updater->serial_handle, data, length, kTxTimeoutMs);
  kova_hal_serial_tx_wait_complete(updater->serial_handle, kTxTimeoutMs);
}

void send_char(SlUpdater* updater, char c) {
  const auto byte = static_cast<uint8_t>(c);
  send_bytes(updater, &byte, 1);
}

// Feeds Kermit from the firmware file and reports how far the reading has come. The 64-bit product
// does not overflow for a large file, and size + 1 keeps the divisor off zero and the result below
// 100: at the end of a 999-byte file, 999 * 100 / 1000 = 99.
size_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
  auto* updater = static_cast<SlUpdater*>(context);
  const size_t read = storage_file_read(updater->firmware_file, buffer, length);
  if (updater->progress_callback != nullptr && read > 0) {
    const uint64_t position = storage_file_tell(updater->firmware_file);
    const uint64_t size = storage_file_size(updater->firmware_file);
    progress(updater, SL_UPDATER_PROGRESS_PHASE_UPLOADING, static_cast<uint8_t>(position * 100 / (size + 1)));
  }
  return read;
}

size_t kermit_comms_send(void* context, const uint8_t* data, size_t length) {
  auto* updater = static_cast<SlUpdater*>(context);
  KOVA_LOG_T(TAG, "Sending %d bytes", static_cast<int>(length));
  const size_t sent = kova_hal_serial_tx(updater->serial_handle, data, length, kTxTimeoutMs);
  kova_hal_serial_tx_wait_complete(updater->serial_handle, kTxTimeoutMs);
  return sent;
}

constexpr kermit_io_t kKermitIo{kermit_src_file_read, kermit_comms_send};

bool seen(SlUpdater* updater, const char* prompt) { return sl_updater_text_seen(updater->rx_string, prompt); }

const BaudRow& baud_row(const SlUpdater* updater) { return sl_updater_baudrate[updater->baud_throttle]; }

// The new state does not change the timer by itself: idle_timer_callback goes over to the install
// time-out at its next expiry.
void enter_wait_install(SlUpdater* updater) {
  KOVA_LOG_I(TAG, "Kermit upload complete");
  updater->bootloader_state = Si917BootloaderStateWaitInstall;
  progress(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
}

// A probe ends here with InstallSuccess though nothing was installed, because inner_run takes that
// state as success. Until the version line has come the state stays Boot.
void step_boot(SlUpdater* updater) {
  if (updater->bootloader_mode == Si917BootloaderModeProbe) {
    // A probe only reads the version line: it never asks for a baud change,
    // which would lead on to an upload.
    if (!sl_updater_text_version(updater->rx_string, updater->bootloader_version)) return;
    KOVA_LOG_I(TAG, "Probe success");
    updater->bootloader_state = Si917BootloaderStateInstallSuccess;
    return;
  }
  if (seen(updater, "Change UART Baud Rate\r\n")) {
    send_char(updater, 'b');
    KOVA_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
    updater->bootloader_state = Si917BootloaderStateChangeBaudRate;
  }
}

// The order matters: the key must leave at the old rate, then the port changes, and only then does
// the leader 'U' go out at the new one. The table's rate is a first setting, which the automatic
// measurement then refines.
void step_change_baud_rate(SlUpdater* updater) {
  if (!seen(updater, "5 115200\r\n")) return;
  const BaudRow& row = baud_row(updater);
  send_bytes(updater, reinterpret_cast<const uint8_t*>(row.key), 1);
  KOVA_LOG_I(TAG, "UART Baud Rate speed request sent: %s", row.key);
  kova_hal_serial_set_baud_rate(updater->serial_handle, row.baud);
  KOVA_LOG_I(TAG, "Reference baud set %ld", static_cast<long>(kova_hal_serial_get_baud_rate(updater->serial_handle)));
  // 'U' is 0x55, whose alternating bits give an edge at every bit, which suits measuring a rate.
  send_char(updater, 'U');
  // The wait blocks this loop: it gets no longer than the watchdog would
  // allow a quiet loader, and the watchdog counts afresh after it.
  const bool measured = kova_hal_serial_set_auto_baud_rate(updater->serial_handle,
                                                           KovaHalSerialAutoBaudRateMode0x55Frame, kIdleTimeoutMs);
  kova_event_loop_timer_restart(updater->idle_timer);
  if (!measured) {
    KOVA_LOG_E(TAG, "Baud rate auto set failed");
    stop(updater);
    return;
  }
  KOVA_LOG_I(TAG, "Baud rate auto set %ld", static_cast<long>(kova_hal_serial_get_baud_rate(updater->serial_handle)));
  updater->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
}

void step_baud_rate_success(SlUpdater* updater) {
  if (!seen(updater, "Baud Rate was updated successfully!")) return;
  KOVA_LOG_I(TAG, "BL baud rate set to %ld", static_cast<long>(baud_row(updater).baud));
  updater->bootloader_state = Si917BootloaderStateSetImageType;
}

// This step and the next two depend on the image kind and must agree: 'B', slot 0 and the NWP
// prompt for the stack image, or '4', slot 1 and the MCU prompt.
void step_set_image_type(SlUpdater* updater) {
  if (!seen(updater, "Enter Next Command")) return;
  kova_delay_ms(kImageTypeDelayMs);
  const char type = updater->is_stack_image ? 'B' : '4';
  send_char(updater, type);
  KOVA_LOG_I(TAG, "Image type set to: %c", type);
  updater->bootloader_state = Si917BootloaderStateSetImageSlot;
}

void step_set_image_slot(SlUpdater* updater) {
  const char* prompt = updater->is_stack_image ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)";
  if (!seen(updater, prompt)) return;
  // The M4 prompt offers 1 to f, so its first slot is 1, while the wireless one starts at 0.
  const char slot = updater->is_stack_image ? '0' : '1';
  send_char(updater, slot);
  KOVA_LOG_I(TAG, "Image slot set to: %c", slot);
  updater->bootloader_state = Si917BootloaderStateKermitInit;
}

void step_kermit_init(SlUpdater* updater) {
  if (!seen(updater, updater->is_stack_image ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) return;
  KOVA_LOG_W(TAG, "Kermit init");
  updater->bootloader_state = Si917BootloaderStateKermitSend;
  kermit_start(updater->kermit, kKermitTimeoutS);
}

void step_kermit_send(SlUpdater* updater) {
  if (kova_string_empty(updater->rx_string)) return;
  // Passed with its size, since packet bytes may include zeros that would end a C string. The
  // reset after it keeps bytes from being fed twice.
  const bool fed = kermit_feed_serial_data(updater->kermit,
                                           reinterpret_cast<const uint8_t*>(kova_string_get_cstr(updater->rx_string)),
                                           kova_string_size(updater->rx_string));
  kova_string_reset(updater->rx_string);
  if (!fed) {
    KOVA_LOG_E(TAG, "Kermit error");
    stop(updater);
    return;
  }
  // The install starts as soon as the transfer ends: its verdict comes only
  // after it, within the install time-out.
  if (!kermit_is_active(updater->kermit)) enter_wait_install(updater);
}

// With neither text there the state stays, and the idle timer ends the run if none comes. The
// texts must match the loader's spelling letter for letter.
void step_wait_install(SlUpdater* updater) {
  if (seen(updater, "Upgradation Successful")) {
    KOVA_LOG_W(TAG, "Install success");
    updater->bootloader_state = Si917BootloaderStateInstallSuccess;
    stop(updater);
  } else if (seen(updater, "Upgradation Failed")) {
    KOVA_LOG_E(TAG, "Install failed");
    updater->bootloader_state = Si917BootloaderStateInstallFail;
    stop(updater);
  }
}

// Takes at most one step per call. A step whose prompt has not come leaves the state alone, which
// run_steps reads as the sign to wait for more bytes.
void step(SlUpdater* updater) {
  switch (updater->bootloader_state) {
    case Si917BootloaderStateInit:
      if (seen(updater, "Enter 'U'")) {
        send_char(updater, 'U');
        KOVA_LOG_I(TAG, "Leader sent: %c", 'U');
        updater->bootloader_state = Si917BootloaderStateBoot;
      }
      return;
    case Si917BootloaderStateBoot:
      step_boot(updater);
      if (updater->bootloader_state == Si917BootloaderStateInstallSuccess) stop(updater);
      return;
    case Si917BootloaderStateChangeBaudRate: step_change_baud_rate(updater); return;
    case Si917BootloaderStateChangeBaudRateNewLeader:
      // Each pass sends one more leader before looking for the loader's confirmation of the new
      // rate.
      send_char(updater, 'U');
      KOVA_LOG_I(TAG, "New Leader sent: %c", 'U');
      step_baud_rate_success(updater);
      return;
    case Si917BootloaderStateChangeBaudRateSuccess: step_baud_rate_success(updater); return;
    case Si917BootloaderStateSetImageType: step_set_image_type(updater); return;
    case Si917BootloaderStateSetImageSlot: step_set_image_slot(updater); return;
    case Si917BootloaderStateKermitInit: step_kermit_init(updater); return;
    case Si917BootloaderStateKermitSend: step_kermit_send(updater); return;
    case Si917BootloaderStateWaitInstall: step_wait_install(updater); return;
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail: stop(updater); return;
    default:
      KOVA_LOG_E(TAG, "Invalid state: %d", updater->bootloader_state);
      stop(updater);
      return;
  }
}

// Runs the steps while each one moves on, so that prompts that came in one
// reception are all answered.
void run_steps(SlUpdater* updater) {
  for (;;) {
    if (updater->stopping) return;
    const Si917BootloaderState before = updater->bootloader_state;
    step(updater);
    // An unchanged state means the awaited prompt has not come; the text is kept, so one split
    // over two receptions can still match.
    if (updater->bootloader_state == before || kova_string_empty(updater->rx_string)) break;
  }
  sl_updater_text_bound(updater->rx_string);
}

// Only moves bytes, without waiting, and leaves all parsing to rx_buffer_callback, which the event
// loop calls when the stream buffer has data.
void rx_callback(KovaHalSerialHandle* handle, KovaHalSerialRxEvent events, void* context) {
  auto* updater = static_cast<SlUpdater*>(context);
  if (!(events & KovaHalSerialRxEventData)) return;
  while (kova_hal_serial_rx_available(handle)) {
    const uint8_t byte = kova_hal_serial_rx(handle);
    // A full buffer loses the byte: the loader's answers are far shorter.
    kova_stream_buffer_send(updater->rx_buffer, &byte, 1, 0);
  }
}

void rx_buffer_callback(void*, void* context) {
  auto* updater = static_cast<SlUpdater*>(context);
  kova_event_loop_timer_restart(updater->idle_timer);
  char chunk[64];
  size_t got;
  // Empties the buffer before any step runs, so the steps see all that has come.
  while ((got = kova_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk), 0)) > 0) {
    for (size_t i = 0; i < got; ++i) kova_string_push_back(updater->rx_string, chunk[i]);
  }
  run_steps(updater);
}

// Works in two stages once the upload is over. The first expiry, after 3000 ms of silence, only
// switches the timer to the install time-out; the next one finds that interval set and stops the
// run. With 60 s the loader may thus stay silent for 63 s. With 3 s the intervals are equal from
// the start, and the first expiry stops.
void idle_timer_callback(void* context) {
  auto* updater = static_cast<SlUpdater*>(context);
  const uint32_t install_ms = uint32_t{updater->install_timeout_seconds} * 1000;
  if (updater->bootloader_state == Si917BootloaderStateWaitInstall &&
      kova_event_loop_timer_get_interval(updater->idle_timer) != install_ms) {
    KOVA_LOG_I(TAG, "Setting install timeout to %d seconds", updater->install_timeout_seconds);
    kova_event_loop_timer_start(updater->idle_timer, install_ms);
    return;
  }
  KOVA_LOG_W(TAG, "Watchdog expired");
  stop(updater);
}

// Reports nothing until the timer counts the install time-out, as a share of another interval
// would mislead. Then, with 45000 of 60000 ms remaining, it reports 15000 * 100 / 60000 = 25. The
// test for 0 protects the division.
void tick_callback(void* context) {
  auto* updater = static_cast<SlUpdater*>(context);
  if (updater->bootloader_state != Si917BootloaderStateWaitInstall) return;
  const uint32_t interval = kova_event_loop_timer_get_interval(updater->idle_timer);
  if (interval != uint32_t{updater->install_timeout_seconds} * 1000 || interval == 0) return;
  const uint32_t remaining = kova_event_loop_timer_get_remaining_time(updater->idle_timer);
  progress(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL,
           static_cast<uint8_t>((interval - remaining) * 100 / interval));
}

bool inner_run(SlUpdater* updater, Si917BootloaderMode mode, uint8_t baud_throttle) {
  // The callers admit kBaudRows itself, 6, which becomes the last row, 5.
  updater->baud_throttle = baud_throttle < kBaudRows ? baud_throttle : kBaudRows - 1;
  updater->bootloader_mode = mode;
  updater->stopping = false;
  kermit_reset_state(updater->kermit);
  kova_string_reset(updater->rx_string);
  // Started before the loader is reset, so a loader that never answers ends the run too.
  kova_event_loop_timer_start(updater->idle_timer, kIdleTimeoutMs);
  updater->bootloader_state = Si917BootloaderStateInit;

  updater->intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  // Off across both resets: it is turned on again only after the second one.
  intercom_error_handling_disable(updater->intercom);

  updater->serial_handle = kova_hal_serial_control_acquire(KovaHalSerialIdUsart2);
  kova_check(updater->serial_handle != nullptr);
  kova_hal_serial_init(updater->serial_handle, kBootBaudRate);
  // The callback is in place before reception starts, and reception before the reset, so the
  // loader's first prompt is not missed.
  kova_hal_serial_set_callback(updater->serial_handle, nullptr, rx_callback, updater);
  kova_hal_serial_async_rx_start(updater->serial_handle, false);

  kova_hal_power_reset_917(true);
  send_char(updater, '\0');

  kova_event_loop_run(updater->event_loop);

  kova_event_loop_timer_stop(updater->idle_timer);
  kova_hal_power_reset_917(false);
  intercom_error_handling_enable(updater->intercom);
  kova_record_close(RECORD_INTERCOM);
  updater->intercom = nullptr;
  kova_hal_serial_async_rx_stop(updater->serial_handle);
  kova_hal_serial_set_callback(updater->serial_handle, nullptr, nullptr, nullptr);
  kova_hal_serial_control_release(updater->serial_handle);
  updater->serial_handle = nullptr;
  // Bytes the loader sent after the end belong to no run.
  char drop[64];
  while (kova_stream_buffer_receive(updater->rx_buffer, drop, sizeof(drop), 0) > 0) {
  }
  return updater->bootloader_state == Si917BootloaderStateInstallSuccess;
}

}  // namespace

SlUpdater* sl_updater_alloc(void) {
  KOVA_LOG_I(TAG, "Starting");
  auto* updater = new SlUpdater{};
  updater->event_loop = kova_event_loop_alloc();
  updater->rx_buffer = kova_stream_buffer_alloc(kRxBufferSize, 1);
  updater->rx_string = kova_string_alloc();
  updater->kermit = kermit_alloc(&kKermitIo, updater);
  updater->storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  updater->firmware_file = storage_file_alloc(updater->storage);
  updater->idle_timer =
      kova_event_loop_timer_alloc(updater->event_loop, idle_timer_callback, KovaEventLoopTimerTypePeriodic, updater);
  kova_event_loop_subscribe_stream_buffer(updater->event_loop, updater->rx_buffer, KovaEventLoopEventIn,
                                          rx_buffer_callback, updater);
  kova_event_loop_tick_set(updater->event_loop, kTickMs, tick_callback, updater);
  // Stands until sl_updater_run brings its own; a probe sets none.
  updater->install_timeout_seconds = 1;
  return updater;
}

// Not allowed during a run. The subscription and the timer go before the loop they belong to, the
// file before the storage record.
void sl_updater_free(SlUpdater* updater) {
  kova_check(updater != nullptr && !updater->running);
  kova_event_loop_unsubscribe(updater->event_loop, updater->rx_buffer);
  kova_event_loop_timer_free(updater->idle_timer);
  storage_file_free(updater->firmware_file);
  kova_record_close(RECORD_STORAGE);
  kermit_free(updater->kermit);
  kova_string_free(updater->rx_string);
  kova_stream_buffer_free(updater->rx_buffer);
  kova_event_loop_free(updater->event_loop);
  delete updater;
  KOVA_LOG_I(TAG, "Stopped");
}

// Null turns the reports off. The callback runs inside the run's event loop, so a slow one holds
// up the transfer.
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context) {
  updater->progress_callback = callback;
  updater->progress_callback_context = context;
}

bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
                    uint8_t baud_throttle) {
  kova_check(!updater->running && baud_throttle <= kBaudRows);
  updater->is_stack_image = is_stack_image;
  updater->install_timeout_seconds = install_timeout_seconds;
  if (!storage_file_open(updater->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_E(TAG, "Failed to open firmware file");
    storage_file_close(updater->firmware_file);
    return false;
  }
  updater->running = true;
  const bool result = inner_run(updater, Si917BootloaderModeDefault, baud_throttle);
  updater->running = false;
  storage_file_close(updater->firmware_file);
  return result;
}

// Needs no firmware file, as step_boot ends a probe before any upload. The rate is never changed
// either, so `baud_throttle` has no effect beyond its range check.
bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, KovaString* version) {
  kova_check(version != nullptr && baud_throttle <= kBaudRows && !updater->running);
  updater->bootloader_version = version;
  updater->running = true;
  const bool result = inner_run(updater, Si917BootloaderModeProbe, baud_throttle);
  updater->running = false;
  updater->bootloader_version = nullptr;
  return result;
}
