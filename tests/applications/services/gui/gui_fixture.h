// The GUI service over the real power, light sensor, input, front and back
// display services on the simulated board, with the link played by the intercom double.
#pragma once

#include <functional>

#include "back_display/back_display.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "power_light_services.h"
#include "storage_fixture.h"

class GuiTest : public StorageTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << log();
    StorageTest::TearDown();
  }

  static void start_service(const char* name, const char* appid, uint32_t stack, KovaThreadCallback body) {
    KovaThread* thread = kova_thread_alloc_service(name, stack, body, nullptr);
    kova_thread_set_appid(thread, appid);
    kova_thread_start(thread);
  }

  // `body` runs in a firmware thread once the record "gui" exists.
  void with_gui(std::function<void(Gui*, Input*)> body, uint64_t max_ms = 60'000) {
    run_thread(
        [&] {
          intercom_double_create();
          start_power_and_light_sensor();
          start_service("InputSrv", "input", 1024, input_srv);
          start_service("BackDisplaySrv", "back_display", 4096, back_display_srv);
          start_service("FrontDisplaySrv", "front_display", 4096, front_display_srv);
          start_service("Gui", "gui", 8192, gui_srv);
          auto* gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
          auto* input = static_cast<Input*>(kova_record_open(RECORD_INPUT));
          body(gui, input);
          kova_record_close(RECORD_INPUT);
          kova_record_close(RECORD_GUI);
        },
        max_ms);
  }

  // An event straight onto "input_events", as the console's send does.
  static void publish(InputKey key, InputType type) {
    auto* events = static_cast<KovaPubSub*>(kova_record_open(RECORD_INPUT_EVENTS));
    InputEvent event{key, type, 0, 0};
    kova_pubsub_publish(events, &event);
    kova_record_close(RECORD_INPUT_EVENTS);
    kova_delay_ms(1);  // the GUI thread takes it
  }
};
