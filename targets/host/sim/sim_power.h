// The simulator's power options: the battery and USB supply of the board's
// charger at every boot, and a script of run-time changes (plug, unplug,
// battery faults) at device times it fixes.
#pragma once

#include <string>

#include "board/bq25798_model.h"
#include "board/usb_pd_source_model.h"

struct SimPower {
  Bq25798Supply supply;
  bool charger = true;
  UsbPdSourceConfig source;
  std::string script;  // --power-input: a file of timed lines
};

// One of the options below ("battery", "no-usb", "no-battery", "no-charger",
// "power-input", "usb-pd") with its value (null for none); false after saying why.
bool sim_power_option(const char* name, const char* value, SimPower* power);
// After every option: false (said why) for a board that cannot run.
bool sim_power_check(const SimPower& power);
// Before the chip's configuration: the board's supply.
void sim_power_apply(const SimPower& power);
// With the kernel set up: starts reading the script, when there is one.
bool sim_power_start_script(const SimPower& power);
