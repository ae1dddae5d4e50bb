/*
 * The gate and root of the HTTP API. A request arrives twice: http_api_root_hdr_callback sees it
 * once its headers are in, decides on access and API version and may end it there, and
 * http_api_root_callback then handles the complete request through the same table of areas. The
 * access mode and key live in ApiRootCtx, loaded from a file at creation, changed by access_set
 * and passed on to the console's remote access through publish. api_root points to the current
 * context so that http_api_check_access can apply the same gate without being given one.
 */
#include "web_server/http_api/http_api.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device_name/device_name.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "toolbox/json_config/json_config.h"
#include "toolbox/remote_access/remote_access.h"
#include "usb_network/usb_network.h"
#include "web_server/http_api/http_api_area.h"
#include "web_server/http_api/http_api_audio.h"
#include "web_server/http_api/http_api_ble.h"
#include "web_server/http_api/http_api_display.h"
#include "web_server/http_api/http_api_input.h"
#include "web_server/http_api/http_api_name.h"
#include "web_server/http_api/http_api_screen.h"
#include "web_server/http_api/http_api_status.h"
#include "web_server/http_api/http_api_storage.h"
#include "web_server/http_api/http_api_text.h"
#include "web_server/http_api/http_api_time.h"
#include "web_server/http_api/http_api_update.h"
#include "web_server/http_api/http_api_wifi.h"

#define TAG "HttpApi"

namespace {

// Indexed by ApiAccessMode, so the order must follow the enum's. access_set accepts the same three
// words.
constexpr const char* kModeNames[] = {"disabled", "enabled", "key"};

// The settings the gate reads; the API root's context, made once.
ApiRootCtx* api_root = nullptr;

// One row a line, in the order the areas are matched.
// clang-format off
const HttpHandler handlers_api_root[] = {
    {"version", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_version_callback,
     nullptr},
    {"assets", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_assets_alloc, http_api_area_free, http_api_area_callback, http_api_area_hdr_callback},
    {"storage", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_storage_alloc, http_api_area_free, http_api_area_callback, http_api_area_hdr_callback},
    {"display", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, api_display_alloc, api_display_free, api_display_callback, nullptr},
    {"audio", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_audio_alloc, http_api_area_free, http_api_area_callback, nullptr},
    {"input", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_input_alloc, http_api_input_free, http_api_input_callback, nullptr},
    {"status", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_status_callback,
     nullptr},
    {"wifi", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_wifi_alloc, http_api_area_free, http_api_area_callback, nullptr},
    {"screen", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_streaming_single_frame_callback, nullptr},
    {"screen/ws", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_streaming_alloc, http_api_streaming_free, http_api_streaming_ws_callback, nullptr},
    {"ble", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_ble_alloc, http_api_area_free, http_api_area_callback, nullptr},
    {"time", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_time_alloc, http_api_area_free, http_api_area_callback, nullptr},
    {"name", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_name_callback, nullptr},
    {"update", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_update_hdr_callback},
};
// clang-format on

bool is_upgrade(mg_http_message* hm) {
  // Browsers cannot add headers of their own to a WebSocket handshake, so for these requests the
  // key and the API version are looked for in the query instead.
  return mg_strcmp(hm->method, mg_str("GET")) == 0 && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

uint32_t peer_address(const mg_connection* c) {
  uint32_t address = 0;
  // The first four address bytes are copied as they lie in memory, in network order, which is the
  // form ip4_addr_set_u32 takes later.
  memcpy(&address, &c->rem.ip, sizeof address);
  return address;
}

bool is_loopback(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

bool is_trusted(const mg_connection* c) { return http_api_is_trusted_address(peer_address(c)); }

// The console follows the API's settings.
void publish(const ApiRootCtx* ctx) {
  // The console takes a key of limited length, so a longer one is cut here. The cast below relies
  // on both mode enums using the same numbers.
  const size_t length = std::min(kova_string_size(ctx->access_key), REMOTE_ACCESS_KEY_MAX);
  remote_access_publish(static_cast<RemoteAccessMode>(ctx->access_mode), kova_string_get_cstr(ctx->access_key), length);
}

bool is_text(struct mg_str s, const char* text) { return mg_strcmp(s, mg_str(text)) == 0; }

// The names a request for this device may carry as its Host: the loopback
// (the forwarded and the relayed requests), every address of its
// interfaces, its host names and (read from the card, so only when asked)
// its device name, bare and under ".local".
std::vector<std::string> own_hosts(bool with_device_name) {
  std::vector<std::string> own = {"127.0.0.1", "localhost", "tavobar", "tavobar.local"};
  auto add_name = [&own](const std::string& name) {
    own.push_back(name);
    own.push_back(name + ".local");
  };
  // lwIP's own thread may change the interface list, so the core lock is held for the whole walk.
  LOCK_TCPIP_CORE();
  for (const struct netif* n = netif_list; n != nullptr; n = n->next) {
    if (ip4_addr_isany_val(*netif_ip4_addr(n))) continue;
    char text[IP4ADDR_STRLEN_MAX];
    if (ip4addr_ntoa_r(netif_ip4_addr(n), text, sizeof text) != nullptr) own.push_back(text);
  }
  UNLOCK_TCPIP_CORE();
  // Without the USB network the list simply lacks its host name, and the request goes on.
  if (kova_record_exists(RECORD_USB_NETWORK)) {
    kova_record_open(RECORD_USB_NETWORK);
    add_name(usb_network_settings_get_hostname());
    kova_record_close(RECORD_USB_NETWORK);
  }
  if (with_device_name && kova_record_exists(RECORD_DEVICE_NAME)) {
    auto* device_name = static_cast<DeviceName*>(kova_record_open(RECORD_DEVICE_NAME));
    KovaString* name = kova_string_alloc();
    device_name_get(device_name, name);
    add_name(kova_string_get_cstr(name));
    kova_string_free(name);
    kova_record_close(RECORD_DEVICE_NAME);
  }
  return own;
}

// A request without a Host is no browser's; one naming another host came by
// a name that is not the device's (a rebinding of some name to its address).
bool host_is_own(mg_http_message* hm) {
  const struct mg_str* host = mg_http_get_header(hm, "Host");
  if (host == nullptr) return true;
  // The list without the device name is tried first; the second, which reads the card, is built
  // only when the first has no match.
  if (http_api_host_is_own(*host, own_hosts(false)) || http_api_host_is_own(*host, own_hosts(true))) return true;
  // The header is the client's text, so it is escaped before it goes into the log.
  const std::string shown = http_api_json_escape(*host);
  KOVA_LOG_W(TAG, "Refused: the host %s is not this device", shown.c_str());
  return false;
}

// A page of another site may send requests the browser does not let it read:
// the access settings change only for the device's own pages and for
// clients that are no browser page (no Origin).
bool origin_is_own(mg_http_message* hm) {
  const struct mg_str* origin = mg_http_get_header(hm, "Origin");
  // The same two steps as for the Host: the card is read only for an Origin that the first list
  // does not hold.
  if (origin == nullptr || http_api_origin_is_own(*origin, own_hosts(false)) ||
      http_api_origin_is_own(*origin, own_hosts(true))) {
    return true;
  }
  const std::string shown = http_api_json_escape(*origin);
  KOVA_LOG_W(TAG, "Refused: the access settings from the page %s", shown.c_str());
  return false;
}

void load_settings(ApiRootCtx* ctx) {
  // Disabled is the starting point, so a missing file, an unreadable key or a mode out of range
  // all end there.
  ctx->access_mode = ApiAccessDisabled;
  JsonConfig* config = json_config_alloc();
  if (json_config_open(config, HTTP_API_ACCESS_FILE) != JsonConfigStatusError) {
    const int zero = 0;
    int mode = 0;
    json_config_read_int(config, "access_mode", &mode, &zero);
    const bool has_key = json_config_read_str(config, "access_key", ctx->access_key, nullptr) == JsonConfigStatusOk;
    const struct mg_str key = mg_str_n(kova_string_get_cstr(ctx->access_key), kova_string_size(ctx->access_key));
    if (!has_key) kova_string_reset(ctx->access_key);
    // The stored mode counts only beside a valid key: a file that says enabled but holds no key
    // loads as disabled.
    if (has_key && http_api_key_is_valid(key) && mode >= ApiAccessDisabled && mode <= ApiAccessKeyRequired) {
      ctx->access_mode = static_cast<ApiAccessMode>(mode);
    }
  }
  json_config_free(config);
  publish(ctx);
}

// A query variable read into a buffer of `size` bytes: its length, 0 when
// absent or empty, -3 when it is longer than the buffer allows.
int query_var(mg_http_message* hm, const char* name, char* buffer, size_t size) {
  // A request with no query at all gives 0, which access_set takes as no new key and
  // http_api_is_version_allowed as no version stated.
  if (hm->query.len == 0) return 0;
  return mg_http_get_var(&hm->query, name, buffer, size);
}

bool access_get(ApiRootCtx* ctx, mg_connection* c) {
  const struct mg_str key = mg_str_n(kova_string_get_cstr(ctx->access_key), kova_string_size(ctx->access_key));
  // The key itself is never sent back, only whether the one held is valid.
  http_reply_data(c, "\"mode\":\"%s\",\"key_valid\":%s", kModeNames[ctx->access_mode],
                  http_api_key_is_valid(key) ? "true" : "false");
  return true;
}

// All input is checked before anything changes, so a request answered with 400 or 403 leaves mode
// and key as they were. Each path sends its own reply and returns true, meaning handled.
bool access_set(ApiRootCtx* ctx, mg_connection* c, mg_http_message* hm) {
  if (!origin_is_own(hm)) {
    http_reply_error(c, 403, "Forbidden");
    return true;
  }
  // Room for the longest word, "disabled", with its terminator and a little over. A longer text
  // gives a negative length and is answered with 400.
  char mode_text[11];
  char key[HTTP_API_KEY_MAX + 1];
  const int mode_length = query_var(hm, "mode", mode_text, sizeof mode_text);
  const int key_length = query_var(hm, "key", key, sizeof key);
  ApiAccessMode mode;
  if (mode_length <= 0) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  const struct mg_str mode_str = mg_str_n(mode_text, static_cast<size_t>(mode_length));
  if (is_text(mode_str, "disabled")) {
    mode = ApiAccessDisabled;
  } else if (is_text(mode_str, "enabled")) {
    mode = ApiAccessEnabled;
  } else if (is_text(mode_str, "key")) {
    mode = ApiAccessKeyRequired;
  } else {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  const bool has_key = key_length != 0;
  if (has_key || mode == ApiAccessKeyRequired) {
    // Mode "key" needs the key in the same request, even if one is stored already. With the other
    // modes a key is optional, but one that is given must be valid.
    if (key_length <= 0 || !http_api_key_is_valid(mg_str_n(key, static_cast<size_t>(key_length)))) {
      http_reply_error(c, 400, "Bad Request");
      return true;
    }
    kova_string_set_str(ctx->access_key, key);
    // A failed save is only logged: the new key already applies in memory, and the file keeps what
    // it had for the next start.
    if (json_config_write_single_str(HTTP_API_ACCESS_FILE, "access_key", key) != JsonConfigStatusOk) {
      KOVA_LOG_E(TAG, "Failed to save the access key");
    }
  }
  ctx->access_mode = mode;
  // The console is told before the mode is saved, so it follows the change even when writing
  // fails.
  publish(ctx);
  if (json_config_write_single_int(HTTP_API_ACCESS_FILE, "access_mode", mode) != JsonConfigStatusOk) {
    KOVA_LOG_E(TAG, "Failed to save the access mode");
  }
  http_reply_ok(c);
  return true;
}

}  // namespace

// The key string must exist before load_settings reads into it, and the address check is
// registered before load_settings publishes the mode. api_root is set last, so
// http_api_check_access refuses everything until the settings are in.
void* http_api_root_alloc(void) {
  auto* ctx = new ApiRootCtx{};
  ctx->access_key = kova_string_alloc();
  http_handlers_add_table(&ctx->handlers, handlers_api_root, std::size(handlers_api_root));
  remote_access_set_trust(http_api_is_trusted_address);
  load_settings(ctx);
  api_root = ctx;
  return ctx;
}

void http_api_root_free(void* context) {
  auto* ctx = static_cast<ApiRootCtx*>(context);
  // Only the context in use resets the shared state; freeing another one must not switch the
  // console off. Publishing disabled comes before the key string is freed.
  if (api_root == ctx) {
    api_root = nullptr;
    remote_access_publish(RemoteAccessDisabled, nullptr, 0);
  }
  kova_string_free(ctx->access_key);
  delete ctx;
}

// Decides in a fixed order: the key is compared, loopback passes, a foreign Host is refused,
// clients on the USB network pass, and the rest depend on the mode or the key. Along the way it
// sets cross_origin on the connection, so it has an effect beyond its result.
bool http_api_is_access_allowed(ApiRootCtx* ctx, mg_connection* c, mg_http_message* hm) {
  ConnectionContext* connection = http_connection_context(c);
  connection->cross_origin = ctx->access_mode == ApiAccessEnabled;
  bool key_given = false;
  if (ctx->access_mode == ApiAccessKeyRequired) {
    char buffer[HTTP_API_KEY_MAX + 1];
    struct mg_str presented {};
    bool present = false;
    if (is_upgrade(hm)) {
      // The buffer has room for the longest valid key. A longer one gives a negative length and
      // counts as no key, and presented points into the buffer, which is why both share this
      // scope.
      const int n = query_var(hm, "x-api-token", buffer, sizeof buffer);
      present = n > 0;
      if (present) presented = mg_str_n(buffer, static_cast<size_t>(n));
    } else if (const struct mg_str* header = mg_http_get_header(hm, "X-API-Token"); header != nullptr) {
      present = true;
      presented = *header;
    }
    key_given = present &&
                http_api_key_equal(kova_string_get_cstr(ctx->access_key), kova_string_size(ctx->access_key), presented);
    // In key mode other sites' pages are served only when the request brought the right key, even
    // if the client would pass by its address.
    connection->cross_origin = key_given;
  }
  // The cloud relay replays the cloud's requests as they came, each naming
  // the host its sender addressed; no browser reaches the device's loopback.
  if (is_loopback(peer_address(c))) return true;
  if (!host_is_own(hm)) {
    // Taken back here because enabled mode or a right key may have set it above, and a request
    // under a foreign name is to get neither.
    connection->cross_origin = false;
    return false;
  }
  // The computer on the USB network.
  if (is_trusted(c)) return true;
  return ctx->access_mode == ApiAccessEnabled || key_given;
}

// Also handed to the remote access code as a callback, so HTTP and console apply the same rule. It
// goes by the pool's addresses, whether or not one is leased, and the address is in network byte
// order.
bool http_api_is_trusted_address(uint32_t address) {
  // The cloud relay's loopback.
  if (is_loopback(address)) return true;
  // The USB network's clients: the addresses its DHCP server hands out.
  if (!kova_record_exists(RECORD_USB_NETWORK)) return false;
  auto* network = static_cast<UsbNetwork*>(kova_record_open(RECORD_USB_NETWORK));
  ip4_addr_t ip;
  ip4_addr_set_u32(&ip, address);
  const bool pool = usb_network_is_dhcp_addr(network, &ip);
  kova_record_close(RECORD_USB_NETWORK);
  return pool;
}

// Applies the root's gate where no context is at hand. Without a root, before its creation or
// after its release, the answer is no.
bool http_api_check_access(mg_connection* c, mg_http_message* hm) {
  return api_root != nullptr && http_api_is_access_allowed(api_root, c, hm);
}

// Sends the error reply itself when it returns false, so the caller must not send another. A
// client that states no version is let through.
bool http_api_is_version_allowed(mg_connection* c, mg_http_message* hm) {
  char buffer[8];
  struct mg_str presented;
  if (is_upgrade(hm)) {
    const int n = query_var(hm, "x-api-sem-ver", buffer, sizeof buffer);
    // The buffer holds seven characters: "1.2.3" is checked, while "10.20.30" has eight, gives -3
    // and passes without a check.
    if (n == 0 || n == -3) return true;
    presented = n > 0 ? mg_str_n(buffer, static_cast<size_t>(n)) : mg_str("");
  } else {
    const struct mg_str* header = mg_http_get_header(hm, "X-API-Sem-Ver");
    if (header == nullptr) return true;
    presented = *header;
  }
  // The version endpoint answers whatever version a client states, so that one with the wrong
  // version can still find out the right one.
  if (mg_match(hm->uri, mg_str("*/version"), nullptr)) return true;
  uint8_t major = 0;
  if (!http_api_parse_major(presented, &major)) {
    http_reply_error(c, 400, "Bad Request");
    return false;
  }
  // Only the major number has to match; differences in the minor and patch numbers are accepted.
  if (major != HTTP_API_VERSION_MAJOR) {
    http_reply_error(c, 405, "Incompatible API version");
    return false;
  }
  return true;
}

bool http_api_root_hdr_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  auto* ctx = static_cast<ApiRootCtx*>(context);
  KOVA_LOG_D(TAG, "%.*s %.*s", static_cast<int>(hm->method.len), hm->method.buf, static_cast<int>(hm->uri.len),
             hm->uri.buf);
  if (hm->query.len > 0) {
    // The query can carry the access key, as "key" or "x-api-token", so it is logged only in the
    // form this function returns.
    const std::string query = http_api_query_for_log(hm->query);
    KOVA_LOG_D(TAG, "Query %s", query.c_str());
  }
  if (!http_api_is_access_allowed(ctx, c, hm)) {
    http_reply_error(c, 403, "Forbidden");
  } else if (http_api_is_version_allowed(c, hm)) {
    // Areas with a header callback, such as storage or update, can take the request over at this
    // point, before its body has arrived.
    return http_handle_headers(rest, &ctx->handlers, c, hm);
  }
  // Reached only by refused requests. The 403 was sent above, a version error by
  // http_api_is_version_allowed, and the request ends here without waiting for its body.
  http_finish_at_headers(c);
  return true;
}

bool http_api_root_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  auto* ctx = static_cast<ApiRootCtx*>(context);
  // The access settings need the root's own context, so they are handled ahead of the table, where
  // they have no row. The gate is not asked again here; it was passed at the headers.
  if (is_text(rest, "access")) return http_api_access_callback(ctx, c, hm);
  return http_handle_request(rest, &ctx->handlers, c, hm);
}

bool http_api_access_callback(ApiRootCtx* ctx, mg_connection* c, mg_http_message* hm) {
  if (is_text(hm->method, "GET")) return access_get(ctx, c);
  if (is_text(hm->method, "POST")) return access_set(ctx, c, hm);
  // False means not handled, so any method besides GET and POST gets no reply from here.
  return false;
}

bool http_api_version_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  // Only the exact path is answered; anything after "version" counts as not found here.
  if (rest.len != 0) return false;
  http_reply_data(c, "\"api_semver\":\"%u.%u.%u\"", HTTP_API_VERSION_MAJOR, HTTP_API_VERSION_MINOR,
                  HTTP_API_VERSION_PATCH);
  return true;
}
