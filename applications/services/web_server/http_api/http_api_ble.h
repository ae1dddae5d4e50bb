// /api/ble: "enable" and "disable" (POST) switch the Bluetooth service on and
// off; both wait for the co-processor's answer.
#pragma once

void* http_api_ble_alloc(void);
