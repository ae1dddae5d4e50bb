// GET /api/status: the device's status in sections ("system": the firmware
// build and the uptime; "power": the battery and USB; "ble"), all of them in one object, or one section
// alone under /api/status/NAME.
#pragma once

#include <cstdint>
#include <string>

#include "mongoose.h"

bool http_api_status_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
// "DDd HHh MMm SSs", each field at least two digits.
std::string http_api_status_uptime(uint32_t seconds);
