// The Wi-Fi service booted as the firmware has it: storage on a card, the
// link with the simulated co-processor behind it (its access point with
// slirp's network), the network stack and "WifiSrv". Virtual time.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_wifi.h"
#include "intercom/intercom.h"
#include "kova/core/record.h"
#include "network/network.h"
#include "storage_fixture.h"
#include "usb_network/usb_network.h"
#include "usb_network_services.h"
#include "wifi/wifi.h"
#include "wifi/wifi_settings.h"

class WifiTest : public StorageTest {
 protected:
  void SetUp() override {
    run_thread_stack_ = 16384;
    StorageTest::SetUp();
  }

  // Writes the service's settings file before the service starts.
  void save_settings(const std::string& text) {
    with_storage(
        [&](Storage* storage) {
          StorageFilePtr file(storage_file_alloc(storage));
          ASSERT_TRUE(storage_file_open(file.get(), WIFI_SETTINGS_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS));
          ASSERT_EQ(storage_file_write(file.get(), text.data(), text.size()), text.size());
        },
        "wifi");
  }

  // The settings file as it is on the card, read in the calling firmware
  // thread ("" when missing).
  static std::string settings_file() {
    std::string text;
    auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
    {
      StorageFilePtr file(storage_file_alloc(storage));
      if (storage_file_open(file.get(), "/ext/apps_data/wifi/settings.json", FSAM_READ, FSOM_OPEN_EXISTING)) {
        char buf[2048];
        text.assign(buf, storage_file_read(file.get(), buf, sizeof buf));
      }
    }
    kova_record_close(RECORD_STORAGE);
    return text;
  }
  // The same from the test's controller.
  std::string read_settings() {
    std::string text;
    run_thread([&] { text = settings_file(); });
    return text;
  }

  // The link, the stack, the USB network ("WL" waits for it) and the
  // service beside the storage service that runs already, up to the
  // record "wifi". A silent co-processor answers no Wi-Fi request.
  void boot_wifi(HostCoprocessorWifiConfig config = host_coprocessor_wifi_default_config(), bool silent = false) {
    host_coprocessor_wifi_configure(config);
    host_coprocessor_attach(nullptr);
    host_coprocessor_wifi_set_silent(silent);
    run_thread([] {
      kova_thread_start(kova_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
      start_network_and_usb_network();
      KovaThread* w = kova_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr);
      kova_thread_set_appid(w, "wifi");
      kova_thread_start(w);
    });
    ASSERT_TRUE(kernel_run_until([](void*) { return kova_record_exists(RECORD_WIFI); }, nullptr, 120'000)) << log();
  }

  void TearDown() override {
    StorageTest::TearDown();
    host_coprocessor_detach();
  }

  void with_wifi(std::function<void(Wifi*)> body, uint64_t max_ms = 120'000) {
    run_thread(
        [&] {
          auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
          body(wifi);
          kova_record_close(RECORD_WIFI);
        },
        max_ms);
  }

  static WifiCredentials credentials(const char* ssid, const char* passphrase, WifiSecurityMode security) {
    WifiCredentials c{};
    strncpy(c.ssid, ssid, sizeof c.ssid - 1);
    memcpy(c.passphrase, passphrase, strnlen(passphrase, sizeof c.passphrase));
    c.security_mode = security;
    return c;
  }

  static WifiIpConfig dhcp() {
    WifiIpConfig ip{};
    ip.mgmt = WifiIpManagementDynamic;
    ip.type = WifiIpTypeV4;
    return ip;
  }

  static std::string address_of(const WifiInfo& info) {
    const uint8_t* a = info.ip_config.ip4.address.bytes;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  }

  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log().find(text); at != std::string::npos; at = log().find(text, at + 1)) ++n;
    return n;
  }

  static constexpr const char* kSettingsJoined =
      "{\"version\":0,\"credentials\":{\"ssid\":\"Tavobar Sim\",\"psk\":\"tavobar-sim\",\"security\":\"wpa2\"},"
      "\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}";
};
