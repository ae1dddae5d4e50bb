// The Wi-Fi service: the radio is on the co-processor, driven through link
// channel 1 with one request and one response record; the lwIP interface
// "WL" carries its Ethernet frames on channel 2 (wifi_net.h). "WifiSrv"
// offers five blocking calls, one caller at a time, keeps the network to
// join in its settings file (wifi_settings.h) and brings "WL" up and down.
//
// How it works. A caller puts its message in the service object, raises the
// Request event and waits on the message's lock. The service's thread sends
// the request; the link's receive thread copies the 1016-byte response and
// raises Response; the service's thread then acts on it (joins the settings
// and the interface for Connect and Disconnect), stores the status and
// releases the caller. The record "wifi" appears only once the start-up
// thread's first connection attempt with the saved settings has ended.
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_WIFI "wifi"

typedef enum : uint8_t {
  WifiRequestTypeScan = 0,
  WifiRequestTypeConnect = 1,
  WifiRequestTypeDisconnect = 2,
  WifiRequestTypeGetInfo = 3,
  WifiRequestTypeGetHwAddress = 4,
  WifiRequestTypeMax = 5,
} WifiRequestType;

typedef enum : uint8_t {
  WifiStatusOk = 0,
  WifiStatusError = 1,
  WifiStatusNotInitialized = 2,
  WifiStatusAlreadyInitialized = 3,
  WifiStatusFailedToInitialize = 4,
  WifiStatusAlreadyConnected = 5,
  WifiStatusAccessPointNotFound = 6,
  WifiStatusNotValidForThisCommand = 7,
  WifiStatusMax = 8,
} WifiStatus;

typedef enum : uint8_t {
  WifiSecurityModeOpen = 0,
  WifiSecurityModeWpa = 1,
  WifiSecurityModeWpa2 = 2,
  WifiSecurityModeWep = 3,
  WifiSecurityModeWpaWpa2Mixed = 4,
  WifiSecurityModeWpa3 = 5,
  WifiSecurityModeWpa3Transition = 6,
  WifiSecurityModeUnsupported = 7,
  WifiSecurityModeMax = 8,
} WifiSecurityMode;

typedef enum : uint8_t {
  WifiIpManagementStatic = 0,
  WifiIpManagementDynamic = 1,
} WifiIpManagement;

typedef enum : uint8_t {
  WifiIpTypeV4 = 0,
  WifiIpTypeV6 = 1,
} WifiIpType;

typedef enum : uint8_t {
  WifiStateDown = 0,
  WifiStateUp = 1,
} WifiState;

constexpr size_t WIFI_SSID_SIZE = 34;
constexpr size_t WIFI_PASSPHRASE_SIZE = 64;
constexpr size_t WIFI_SCAN_RESULTS_MAX = 28;

// Wire records: fixed layout, little-endian, natural alignment.
typedef struct {
  char ssid[WIFI_SSID_SIZE];              // NUL-padded
  char passphrase[WIFI_PASSPHRASE_SIZE];  // NUL-padded; 64 characters fill it unterminated
  WifiSecurityMode security_mode;
} WifiCredentials;

typedef struct {
  uint8_t bytes[4];  // network order: bytes[0] is the first number of the dotted form
} WifiIpv4;

typedef struct {
  uint8_t bytes[16];
} WifiIpv6;

typedef struct {
  WifiIpv4 address;
  WifiIpv4 gateway;
  WifiIpv4 mask;
} WifiIpv4Settings;

typedef struct {
  WifiIpv6 local;
  WifiIpv6 global;
  WifiIpv6 gateway;
} WifiIpv6Settings;

typedef struct {
  WifiIpManagement mgmt;
  WifiIpType type;
  uint8_t padding[2];
  WifiIpv4Settings ip4;
  WifiIpv6Settings ip6;
} WifiIpConfig;

typedef struct {
  uint8_t bytes[6];
} WifiHardwareAddress;

typedef struct {
  char ssid[WIFI_SSID_SIZE];
  WifiSecurityMode security_mode;
  uint8_t rssi;
} WifiScanResult;

typedef struct {
  char ssid[WIFI_SSID_SIZE];
  WifiHardwareAddress bssid;
  int32_t rssi;
  uint16_t channel;
  WifiSecurityMode security_mode;
  uint8_t padding;
  WifiIpConfig ip_config;
  WifiState state;
  uint8_t padding2[3];
} WifiInfo;

static_assert(sizeof(WifiCredentials) == 99);
static_assert(sizeof(WifiIpv4Settings) == 12);
static_assert(sizeof(WifiIpv6Settings) == 48);
static_assert(sizeof(WifiIpConfig) == 64);
static_assert(sizeof(WifiScanResult) == 36);
static_assert(sizeof(WifiInfo) == 116);

typedef struct Wifi Wifi;

int32_t wifi_srv(void* context);

// Each blocks until the co-processor has answered and returns its status,
// or WifiStatusError when no answer came within its bound (wifi_i.h).
// Ok: copies min(max_count, the response's count, 28) results and their number.
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count);
// Ok: the settings are saved when they changed, and the call returns once
// "WL" has its address (Error when DHCP gave none in time).
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
// Ok: "WL" goes down and the settings file goes back to the defaults.
WifiStatus wifi_disconnect(Wifi* wifi);
// Ok: the co-processor's view, with the interface's own addresses.
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info);
WifiStatus wifi_get_hw_address(Wifi* wifi, WifiHardwareAddress* hw_address);
