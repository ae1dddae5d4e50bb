// The benches' device on the simulated Wi-Fi: the storage, link, Wi-Fi and
// network services started in "Init" as the firmware starts them, then the
// bench's own thread "bench", which joins the network. The kernel, the chip and the co-processor's
// network are configured first, by the bench.
#pragma once

#include <cstring>

#include "board/coprocessor/host_coprocessor.h"
#include "intercom/intercom.h"
#include "kernel/kernel_controller.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_sai.h"
#include "storage/client/storage.h"
#include "usb_network_services.h"
#include "wifi/wifi.h"

// In the bench's thread: joins the model's "Tavobar Sim" with DHCP.
inline bool bench_wifi_device_join() {
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  WifiCredentials credentials{};
  strcpy(credentials.ssid, "Tavobar Sim");
  strcpy(credentials.passphrase, "tavobar-sim");
  credentials.security_mode = WifiSecurityModeWpa2;
  WifiIpConfig ip{};
  ip.mgmt = WifiIpManagementDynamic;
  const bool joined = wifi_connect(wifi, &credentials, &ip) == WifiStatusOk;
  kova_record_close(RECORD_WIFI);
  return joined;
}

inline void bench_wifi_device_boot(KovaThreadCallback device_main, uint32_t stack) {
  static KovaThreadCallback bench_main;
  static uint32_t bench_stack;
  bench_main = device_main;
  bench_stack = stack;
  kova_hal_init_core();
  kova_init();
  kova_hal_init_early();
  KovaThread* init = kova_thread_alloc_ex(
      "Init", 4096,
      [](void*) -> int32_t {
        kova_hal_init();
        kova_hal_sai_init();
        kova_log_set_level(KovaLogLevelWarn);
        KovaThread* storage = kova_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        kova_thread_set_appid(storage, "storage");
        kova_thread_start(storage);
        kova_thread_start(kova_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
        KovaThread* wifi_thread = kova_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr);
        kova_thread_set_appid(wifi_thread, "wifi");
        kova_thread_start(wifi_thread);
        // Wi-Fi comes up once the USB network service has its record.
        start_network_and_usb_network();
        kova_thread_start(kova_thread_alloc_ex("bench", bench_stack, bench_main, nullptr));
        kova_background();
      },
      nullptr);
  kova_thread_set_priority(init, KovaThreadPriorityInit);
  kova_thread_start(init);
  host_coprocessor_attach(nullptr);
  kernel_scheduler_start_detached();
}
