/*
 * Keeps the radio transmitting by sending the same UDP datagram in a loop from a worker thread.
 * The target is worked out once, at start, from the device's own address; without a usable one no
 * worker is created and the display gives the reason. The application's thread meanwhile sits in
 * its event loop until the input callback stops it. The worker shares the structure with it, so
 * the structure may be freed only after the worker has been joined. The addresses and the payload
 * are written before the worker starts and not changed afterwards, which leaves stop_worker as the
 * one field that needs to be atomic.
 */
#include "wifi_adaptive_test/wifi_adaptive_test.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/label/label.h"
#include "kova/core/event_loop.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "lwip/sockets.h"
#include "network/network.h"
#include "wifi/wifi.h"

#define TAG "WifiAdaptiveTest"

namespace {

constexpr const char* kFrontImage = "C:/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";
constexpr uint32_t kWorkerStackSize = 4096;
constexpr uint32_t kSendsPerTickMax = 64;

struct WifiAdaptiveTest {
  KovaEventLoop* event_loop;
  Gui* gui;
  KovaThread* worker_thread;  // null: nothing to send to
  Label* label;
  Image* image_front;
  uint8_t send_buf[WIFI_ADAPTIVE_TEST_PAYLOAD_SIZE];
  uint32_t local_addr;   // network order
  uint32_t remote_addr;  // network order
  std::atomic<bool> stop_worker;
};

// Opens the network record and sets up the network for this thread before the first socket call,
// and undoes both in reverse order on the way out, also when no socket could be created.
int32_t wifi_adaptive_test_worker(void* context) {
  auto* app = static_cast<WifiAdaptiveTest*>(context);
  KOVA_LOG_I(TAG, "Worker started");
  kova_record_open(RECORD_NETWORK);
  network_init_current_thread();
  const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    KOVA_LOG_E(TAG, "Failed to create socket: %s", strerror(errno));
  } else {
    sockaddr_in to{};
    to.sin_len = sizeof to;
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(WIFI_ADAPTIVE_TEST_PORT);
    // Already in network order, so unlike the port it is not converted.
    to.sin_addr.s_addr = app->remote_addr;
    uint32_t tick = kova_get_tick();
    uint32_t sends_this_tick = 0;
    while (!app->stop_worker.load()) {
      if (lwip_sendto(fd, app->send_buf, sizeof app->send_buf, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
          0) {
        KOVA_LOG_E(TAG, "UDP tx error: %s", strerror(errno));
        // A send error ends the worker's loop for good; the display and the event loop carry on
        // until Back.
        break;
      }
      // Each datagram on the air waits for the link, about a tick. Sends
      // that return at once went nowhere (the target's hardware address is
      // still being asked for): a loop of them would hold the processor
      // from the stack's own thread, which takes the answer.
      const uint32_t now = kova_get_tick();
      if (now != tick) {
        tick = now;
        // The send that notices a new tick sets the count to 0, so up to 64 more can follow within
        // that tick before the pause below.
        sends_this_tick = 0;
      } else if (++sends_this_tick >= kSendsPerTickMax) {
        // Sleeping for a tick lets other threads run, among them the stack's own.
        kova_delay_tick(1);
        sends_this_tick = 0;
      }
    }
    lwip_close(fd);
  }
  network_deinit_current_thread();
  kova_record_close(RECORD_NETWORK);
  KOVA_LOG_I(TAG, "Worker stopped");
  return 0;
}

// The GUI thread, its lock held.
bool wifi_adaptive_test_input_callback(const InputEvent* event, void* context) {
  auto* app = static_cast<WifiAdaptiveTest*>(context);
  // Only the short Back event is taken; other events are reported as not handled.
  if (event->key != InputKeyBack || event->type != InputTypeShort) return false;
  app->stop_worker.store(true);
  kova_event_loop_stop(app->event_loop);
  return true;
}

// Views the address as its four bytes. In network order these are the dotted parts from left to
// right, on any processor. The pointer is good only as long as `addr` itself exists.
const uint8_t* bytes_of(const uint32_t& addr) { return reinterpret_cast<const uint8_t*>(&addr); }

// What the back display says, and whether there is anyone to send to.
bool wifi_adaptive_test_find_target(WifiAdaptiveTest* app) {
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  WifiInfo info{};
  const WifiStatus status = wifi_get_info(wifi, &info);
  // The address was copied into `info`, so the record can be closed before the GUI lock is taken.
  kova_record_close(RECORD_WIFI);
  gui_lock(app->gui);
  bool send = false;
  if (status != WifiStatusOk) {
    label_set_text_fmt(app->label, "Wifi error: %d", static_cast<int>(status));
  } else if (info.state != WifiStateUp) {
    label_set_text(app->label, "Please connect to AP\nand restart the app");
  } else {
    std::memcpy(&app->local_addr, info.ip_config.ip4.address.bytes, 4);
    app->remote_addr = app->local_addr;
    // Byte 3 is the last part of the address: a device at host 23 sends to host 50, with the first
    // three parts unchanged.
    reinterpret_cast<uint8_t*>(&app->remote_addr)[3] = WIFI_ADAPTIVE_TEST_TARGET_HOST;
    const uint8_t* local = bytes_of(app->local_addr);
    const uint8_t* remote = bytes_of(app->remote_addr);
    // Datagrams to its own address would never reach the air: they would
    // go round the stack's loopback as fast as it can take them.
    send = app->remote_addr != app->local_addr;
    if (send) {
      label_set_text_fmt(app->label, "Device address:\n%hhu.%hhu.%hhu.%hhu\n\nTarget address:\n%hhu.%hhu.%hhu.%hhu",
                         local[0], local[1], local[2], local[3], remote[0], remote[1], remote[2], remote[3]);
    } else {
      KOVA_LOG_W(TAG, "Target address is the device's own, nothing sent");
      label_set_text_fmt(app->label, "Target address is\nthe device's own:\n%hhu.%hhu.%hhu.%hhu", local[0], local[1],
                         local[2], local[3]);
    }
  }
  gui_unlock(app->gui);
  return send;
}

WifiAdaptiveTest* wifi_adaptive_test_alloc() {
  // The empty braces zero the structure, so worker_thread stays null, which
  // wifi_adaptive_test_free tests, and stop_worker starts false.
  auto* app = new WifiAdaptiveTest{};
  // Byte 254 holds 254 and byte 255 starts again at 0; the last one, 976, holds 211.
  for (size_t i = 0; i < sizeof app->send_buf; ++i) app->send_buf[i] = static_cast<uint8_t>(i % 255);
  app->event_loop = kova_event_loop_alloc();
  app->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));

  gui_lock(app->gui);
  GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
  gui_layer_add_input_callback(layer, wifi_adaptive_test_input_callback, app);
  app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
  widget_set_align(label_get_base(app->label), AlignCenter);
  label_set_text_align(app->label, LV_TEXT_ALIGN_CENTER);
  label_set_text(app->label, "Waiting for Wifi ...");
  app->image_front = image_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
  widget_set_align(image_get_base(app->image_front), AlignCenter);
  image_set_source(app->image_front, kFrontImage);
  // Released here because wifi_adaptive_test_find_target takes the lock itself; until it does, the
  // waiting text stands.
  gui_unlock(app->gui);

  if (wifi_adaptive_test_find_target(app)) {
    app->worker_thread =
        kova_thread_alloc_ex("WifiAdaptiveTestWorker", kWorkerStackSize, wifi_adaptive_test_worker, app);
    kova_thread_start(app->worker_thread);
  }
  return app;
}

void wifi_adaptive_test_free(WifiAdaptiveTest* app) {
  // Set here as well as in the input callback, so the join below does not depend on how the event
  // loop came to end.
  app->stop_worker.store(true);
  if (app->worker_thread != nullptr) {
    // Waits for the send under way to return and the worker to close its socket. The worker reads
    // app until then, so this must come before the delete.
    kova_thread_join(app->worker_thread);
    kova_thread_free(app->worker_thread);
  }
  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), wifi_adaptive_test_input_callback);
  label_free(app->label);
  image_free(app->image_front);
  gui_unlock(app->gui);
  kova_record_close(RECORD_GUI);
  kova_event_loop_free(app->event_loop);
  delete app;
}

}  // namespace

int32_t wifi_adaptive_test_app(void*) {
  WifiAdaptiveTest* app = wifi_adaptive_test_alloc();
  kova_event_loop_run(app->event_loop);
  wifi_adaptive_test_free(app);
  return 0;
}
