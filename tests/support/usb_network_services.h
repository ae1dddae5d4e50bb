// The network stack and the USB network service, started as the firmware's
// start-up starts them: the network's start-up hook in a thread of its own,
// then "USBSrv". The USB network's record follows once the service runs.
#pragma once

#include "kova/core/thread.h"
#include "network/network.h"
#include "usb_network/usb_network.h"

inline void start_network_and_usb_network() {
  // The service starts from the hook's thread: a call into the firmware's
  // heap from the test's own thread would race the hook, which already runs.
  KovaThread* hook = kova_thread_alloc_ex(
      "Hook thread", 8192,
      [](void*) -> int32_t {
        network_on_system_start();
        KovaThread* usb = kova_thread_alloc_service("USBSrv", 4096, usb_srv, nullptr);
        kova_thread_set_appid(usb, "usb_srv");
        kova_thread_start(usb);
        return 0;
      },
      nullptr);
  kova_thread_start(hook);
}
