// The board around the simulated chip: the chips on its buses and pins, one
// row of one table each (host_board_chip.h), put in place in their power-on
// state at every host_chip_configure, so that the simulator and tests see
// the same board. Tests and the simulator reach the models through these
// calls (the models' own headers say what they offer).
//
// The amplifier's CTRL pin is also the radio co-processor's boot-mode pin.
// The board samples that pin when the co-processor's reset line (active
// low) rises after a reset, as the co-processor does: high boots its
// application, low its boot loader.
#pragma once

#include <string>

#include "board/bh1730_model.h"
#include "board/bq25798_model.h"
#include "board/host_board_chip.h"
#include "board/led_matrix_model.h"
#include "board/ns4168_model.h"
#include "board/ssd1320_model.h"
#include "board/usb_pd_source_model.h"

Bh1730Model* host_board_light_sensor();
Ns4168Model* host_board_amplifier();
Ssd1320Model* host_board_back_display();
LedMatrixModel* host_board_front_display();
Bq25798Model* host_board_charger();
UsbPdSourceModel* host_board_usb_pd_source();
// The battery and USB supply of every board configured from now on (the
// simulator's options); without `charger` no charger answers on the bus.
// While USB power is present the cable's source is `source`.
void host_board_set_power(const Bq25798Supply& supply, bool charger, const UsbPdSourceConfig& source);
// The USB cable plugged (with the configured source) or pulled: VBUS at the
// charger and the source on the CC lines together.
void host_board_set_usb(bool present);
// One word for each release of the co-processor's reset: "app" or
// "bootloader", separated by spaces.
std::string host_board_coprocessor_boots();
// Told of each release of the co-processor's reset, with the chip locked
// (do not block): true when it boots its boot loader. Null: nobody.
using HostBoardCoprocessorBoot = void (*)(bool bootloader);
void host_board_set_coprocessor_boot_listener(HostBoardCoprocessorBoot listener);
