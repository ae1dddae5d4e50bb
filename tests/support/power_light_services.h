// The services the displays wait for at their start, started as the service
// table starts them: "PowerSrv" over the board's charger, then
// "LightSensorSrv" (which waits for the power service's record) over the
// board's BH1730. Call from a firmware thread; set the charger's supply and
// the room's light before.
#pragma once

#include "kova/core/thread.h"
#include "light_sensor/light_sensor.h"
#include "power/power.h"

inline void start_power_and_light_sensor() {
  KovaThread* power = kova_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
  kova_thread_set_appid(power, "power_srv");
  kova_thread_start(power);
  KovaThread* light = kova_thread_alloc_service("LightSensorSrv", 1024, light_sensor_srv, nullptr);
  kova_thread_set_appid(light, "light_sensor");
  kova_thread_start(light);
}
