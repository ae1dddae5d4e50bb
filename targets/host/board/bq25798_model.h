// The BQ25798 charger as it answers on an I2C bus, with the battery and the
// USB supply behind it, and its interrupt line.
//
// How it works. The first byte of a write selects a register; further
// bytes write from there on, and reads go on from it too. The register file
// 0x00..0x48 starts at the data sheet's reset values; REG_RST brings them
// back. Status, fault and ADC registers are read-only and follow the
// battery; the flag registers 0x22..0x27 clear when read, and a new flag
// whose mask bit is clear pulls the open-drain interrupt line low for
// 256 us. 16-bit registers are big-endian. The ADC (ADC_EN in 0x2E) latches
// VBUS, IBUS, VBAT, IBAT, VSYS, TS and the die temperature at each read;
// while it is off the last figures stay. The watchdog (0x10) resets the
// registers when not kicked in time. SDRV_CTRL (0x11) acts at the end of
// the write (or 10 s later without SDRV_DLY): shutdown and ship mode cut
// the system's power, system reset cycles it; the run ends as a power cut
// or a reset does.
//
// The battery is a cell with a capacity and an open-circuit voltage curve
// over its charge, with an internal resistance. In clock time it charges
// while USB power is present and charging is on (at the charge current
// limit, less near full, down to Termination), and otherwise discharges by
// the system's load; an empty cell without USB power cuts the power, and so
// does a cell taken out (or USB pulled) with nothing else behind the system.
#pragma once

#include <cstdint>
#include <string_view>

enum Bq25798BatteryFault : uint8_t {
  Bq25798BatteryFaultNone,
  Bq25798BatteryFaultRemoved,  // the cell is disconnected
  Bq25798BatteryFaultHot,      // the thermistor reads hot: charging suspended
};

struct Bq25798Supply {
  bool usb_present = true;
  bool battery_present = true;
  uint32_t charge_permille = 800;  // of the capacity
  uint32_t capacity_mah = 2000;
  uint32_t load_ma = 250;       // the system's draw from VSYS
  uint32_t vbus_mv = 5000;      // what the USB source supplies
  int32_t die_celsius_x2 = 70;  // half degrees (35 C)
};

struct Bq25798Model;
struct HostBoardChip;

// The board's charger (host_board.h) or one of a test's own.
Bq25798Model* bq25798_model_alloc();
void bq25798_model_free(Bq25798Model* model);
// Puts it on the bus, address and interrupt line of its board row
// (host_board_chip.h; the board's is on I2C1 at 0x6B with PC0) in its
// power-on state, with `supply`; null takes it off: nothing answers.
void bq25798_model_attach(Bq25798Model* model, const HostBoardChip* chip);
void bq25798_model_set_supply(Bq25798Model* model, const Bq25798Supply& supply);
Bq25798Supply bq25798_model_supply(Bq25798Model* model);

// Run-time changes, in clock time from now.
void bq25798_model_set_usb(Bq25798Model* model, bool present);
void bq25798_model_set_vbus_mv(Bq25798Model* model, uint32_t mv);
void bq25798_model_set_battery_fault(Bq25798Model* model, Bq25798BatteryFault fault);
void bq25798_model_set_charge_permille(Bq25798Model* model, uint32_t permille);
void bq25798_model_set_load_ma(Bq25798Model* model, uint32_t ma);
void bq25798_model_set_die_celsius_x2(Bq25798Model* model, int32_t half_degrees);

// One line of a script of such changes: "usb plug", "usb unplug",
// "battery fault none|removed|hot", "battery charge PERCENT", "load MA".
// False for anything else.
bool bq25798_model_line(Bq25798Model* model, std::string_view line);

// The register as the chip holds it (no clear on read).
uint8_t bq25798_model_register(Bq25798Model* model, uint8_t reg);
uint32_t bq25798_model_charge_permille(Bq25798Model* model);
uint32_t bq25798_model_battery_mv(Bq25798Model* model);
int32_t bq25798_model_battery_ma(Bq25798Model* model);
// Writes to read-only or unknown registers.
uint32_t bq25798_model_bad_writes(Bq25798Model* model);
// Interrupt pulses since attach.
uint32_t bq25798_model_interrupts(Bq25798Model* model);
