// The HTTP API under "/api": its root row's context (the list of API areas
// and the access settings) and the gate that every API request passes at
// header time: the access check (403 "Forbidden"), then the version check
// (405 "Incompatible API version", 400 for an unreadable version).
//
// Access modes: disabled (only the trusted addresses: the loopback and the
// USB network's computer), enabled (every client) and key (trusted
// addresses, and clients presenting the key of the settings file in the
// header "X-API-Token", on WebSocket upgrades in the query variable
// "x-api-token"). The key is compared in constant time and never logged.
// The settings are published to remote_access, so that the TCP console
// follows them too.
// Replies carry the open cross-origin headers only when access is open to
// all or the request presented the key, so a web page a user opens cannot
// drive the API through the trust given to an address. In every mode a
// request must name the device as its Host (when it names one), so a name
// rebound to the device's address reaches nothing, and the access settings
// change only for requests without an Origin or from the device's own pages.
#pragma once

#include <cstdint>

#include "kova/core/string.h"
#include "mongoose.h"
#include "web_server/web_server.h"

#define HTTP_API_ACCESS_FILE "/data/access.json"

typedef enum : uint8_t {
  ApiAccessDisabled = 0,
  ApiAccessEnabled = 1,
  ApiAccessKeyRequired = 2,
} ApiAccessMode;

typedef struct {
  HttpHandlersList handlers;
  ApiAccessMode access_mode;
  KovaString* access_key;
} ApiRootCtx;

constexpr uint8_t HTTP_API_VERSION_MAJOR = 0;
constexpr uint8_t HTTP_API_VERSION_MINOR = 3;
constexpr uint8_t HTTP_API_VERSION_PATCH = 0;
// A key has 4 to 10 printable characters, in the header and the query alike.
constexpr size_t HTTP_API_KEY_MIN = 4;
constexpr size_t HTTP_API_KEY_MAX = 10;

// Builds the area list and loads the access settings (once, at start).
void* http_api_root_alloc(void);
void http_api_root_free(void* context);
bool http_api_root_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_root_hdr_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);

// The addresses served without a key in every mode (IPv4 as lwIP keeps it):
// the one test of the API's gate and, through remote_access, of the TCP
// console.
bool http_api_is_trusted_address(uint32_t address);
// Sets the connection's cross-origin flag for this request's replies.
bool http_api_is_access_allowed(ApiRootCtx* context, struct mg_connection* c, struct mg_http_message* hm);
// When it returns false it has answered.
bool http_api_is_version_allowed(struct mg_connection* c, struct mg_http_message* hm);
// The access check for routes outside "/api" (the WebSocket echo test),
// against the settings the API root loaded.
bool http_api_check_access(struct mg_connection* c, struct mg_http_message* hm);

bool http_api_access_callback(ApiRootCtx* context, struct mg_connection* c, struct mg_http_message* hm);
bool http_api_version_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
