// The power service over the board's charger model, in virtual time: the
// hardware layer started as the firmware starts it, "PowerSrv" running, and
// every published event noted with its device time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/host_board.h"
#include "hal_core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "power/power.h"

inline const char* power_event_name(PowerEventType type) {
  // clang-format off
  static const char* const kNames[] = {
      "NormalStart", "NormalStop", "LowStart", "LowStop", "CriticalStart", "CriticalStop",
      "NotPresent", "Present", "ChargingState", "ChargeAmount", "UsbConnection",
  };
  // clang-format on
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "?";
}

class PowerTest : public HalCoreTest {
 protected:
  // `supply` on the board's charger, then the service; `body` runs in a
  // test thread with the record open.
  void with_power(const Bq25798Supply& supply, std::function<void(Power*)> body, uint64_t max_ms = 60'000,
                  bool charger = true) {
    charger_ = host_board_charger();
    bq25798_model_set_supply(charger_, supply);
    if (!charger) bq25798_model_attach(charger_, nullptr);
    source_model_ = host_board_usb_pd_source();
    UsbPdSourceConfig none;
    none.kind = UsbPdSourceNone;
    usb_pd_source_model_plug(source_model_, supply.usb_present ? source_ : none);
    usb_pd_source_model_clear_log(source_model_);
    run_thread(
        [&] {
          kova_thread_start(kova_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr));
          auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
          KovaPubSubSubscription* subscription = kova_pubsub_subscribe(power_get_pubsub(power), note, this);
          body(power);
          kova_pubsub_unsubscribe(power_get_pubsub(power), subscription);
          kova_record_close(RECORD_POWER);
        },
        max_ms);
    if (!charger) bq25798_model_attach(charger_, host_board_chip(HostBoardCharger));
  }

  // The event names since the last take, in order.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }
  uint32_t count(const std::string& name) const {
    uint32_t n = 0;
    for (const std::string& e : events_) n += e == name;
    return n;
  }

  static Bq25798Supply battery_only(uint32_t permille) {
    Bq25798Supply s;
    s.usb_present = false;
    s.charge_permille = permille;
    s.capacity_mah = 300;
    s.load_ma = 300;
    return s;
  }

  Bq25798Model* charger_ = nullptr;
  UsbPdSourceModel* source_model_ = nullptr;
  UsbPdSourceConfig source_;  // the cable's source while USB power is present

 private:
  static void note(const void* message, void* context) {
    HostContext host;  // the test's notes are no firmware memory
    auto* self = static_cast<PowerTest*>(context);
    self->events_.push_back(power_event_name(static_cast<const PowerEvent*>(message)->type));
  }
  std::vector<std::string> events_;
};
