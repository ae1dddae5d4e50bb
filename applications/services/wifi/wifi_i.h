// The Wi-Fi service's own records: the wire records of channel 1, the
// service object and the steps of its frame paths (for tests and fuzzing).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "intercom/intercom.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/mutex.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "lwip/netif.h"
#include "wifi/wifi.h"
#include "wifi/wifi_settings.h"

// One request on channel 1, always 168 bytes; for other types than Connect
// bytes 4..167 keep what the last Connect left.
typedef struct {
  WifiRequestType type;
  uint8_t padding[3];
  struct {
    WifiCredentials credentials;
    uint8_t padding;
    WifiIpConfig ip;
  } connect_request;
} WifiRequest;
static_assert(sizeof(WifiRequest) == 168);

// One response on channel 1, always 1016 bytes.
typedef struct {
  WifiRequestType type;
  WifiStatus status;
  uint8_t padding[2];
  union {
    struct {
      WifiScanResult data[WIFI_SCAN_RESULTS_MAX];
      uint8_t count;
    } scan_results;
    WifiInfo info;
    WifiHardwareAddress hw_address;
  };
} WifiResponse;
static_assert(sizeof(WifiResponse) == 1016);
static_assert(offsetof(WifiResponse, scan_results.count) == 1012);
static_assert(offsetof(WifiResponse, info) == 4);

typedef enum : uint32_t {
  WifiEventRequest = 1,
  WifiEventResponse = 2,
  WifiEventStartupStopped = 4,  // the start-up thread ended: free it
} WifiEvent;

typedef struct {
  WifiRequestType request_type;
  WifiStatus status;
  union {
    struct {
      const WifiCredentials* credentials;
      const WifiIpConfig* ip_config;
    } connect_message;
    struct {
      WifiScanResult* data;
      uint8_t* count;
      uint8_t max_count;
    } scan_message;
    struct {
      WifiInfo* info;
    } get_info_message;
    struct {
      WifiHardwareAddress* hw_address;
    } get_hw_address_message;
  };
  KovaApiLock lock;
  bool late_dropped;  // a late answer of an earlier call was dropped meanwhile
} WifiMessage;

// How long a call waits for the co-processor's answer: a scan or a join
// keeps the radio busy for seconds, the others are answered at once. A
// join's DHCP wait comes after its answer and has its own bound.
constexpr uint32_t WIFI_ANSWER_TIMEOUT_MS = 3000;
constexpr uint32_t WIFI_ANSWER_TIMEOUT_RADIO_MS = 15'000;

// How long "WL"'s output may wait for the link before it drops the frame:
// lwIP's core lock is held meanwhile, so it must not be for ever.
constexpr uint32_t WIFI_NET_TX_TIMEOUT_MS = 100;
// How long a Connect with DHCP waits for the lease, polling every second.
constexpr uint32_t WIFI_NET_DHCP_TIMEOUT_MS = 30'000;
constexpr uint32_t WIFI_NET_DHCP_POLL_MS = 1000;
// "WL"'s MTU: a 14-byte Ethernet header and 1005 bytes fill one link frame.
constexpr uint16_t WIFI_NET_MTU = 1005;
constexpr size_t WIFI_NET_FRAME_MIN = 14;
constexpr size_t WIFI_NET_FRAME_MAX = 14 + WIFI_NET_MTU;

// The longest a call holds the service: a join's answer and its DHCP wait.
constexpr uint32_t WIFI_ACCESS_TIMEOUT_MS =
    WIFI_ANSWER_TIMEOUT_RADIO_MS + WIFI_NET_DHCP_TIMEOUT_MS + 2 * WIFI_NET_DHCP_POLL_MS;

struct Wifi {
  KovaEventLoop* event_loop;
  KovaSemaphore* access_semaphore;  // one call at a time
  // Guards current_message and late_* between a caller that gives up and
  // the service's thread.
  KovaMutex* call_mutex;
  Intercom* intercom;
  IntercomChannel* intercom_main;  // channel 1
  IntercomChannel* intercom_data;  // channel 2
  WifiMessage* current_message;
  // The call that gave up last may still be answered: the first response
  // of its type before late_until is its answer, not the next call's.
  WifiRequestType late_type;  // WifiRequestTypeMax: none
  uint32_t late_until;        // ticks
  struct netif netif;
  WifiRequest request;
  WifiResponse response;
  WifiSettings settings;
  KovaThread* startup_thread;
  // Frames "WL" dropped: output that found the link busy past its bound,
  // input of no Ethernet frame's size or without a pbuf.
  std::atomic<uint32_t> tx_dropped;
  std::atomic<uint32_t> rx_dropped;
};

Wifi* wifi_alloc(void);
// The link's receive thread: keeps a response of the record's size.
void wifi_intercom_rx_callback(const void* data, size_t size, void* context);
// The service's thread.
void wifi_custom_event_callback(uint32_t events, void* context);
void wifi_process_response(Wifi* wifi);
