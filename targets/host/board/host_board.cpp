/*
 * Holds the simulated board as one long-lived set of chip models and a constant table that pairs
 * each chip's wiring with the function that fits its model. board_reset walks the table, and the
 * fitting functions attach the models and apply the stored power, cable and card settings. Between
 * resets, the co-processor's reset line calls back here to record each boot, and the USB source's
 * VBUS is passed on to the charger. The setters change the same shared state under the chip's
 * lock.
 */
#include "board/host_board.h"

#include "board/sd_card.h"
#include "soc/host_chip_model.h"
#include "soc/host_chip_reset.h"
#include "soc/host_soc_i2c.h"
#include "soc/host_soc_octospi.h"
#include "soc/host_soc_sai.h"
#include "soc/host_soc_sdmmc.h"
#include "soc/host_soc_spi.h"
#include "soc/host_soc_tim.h"
#include "soc/host_soc_ucpd.h"
#include "soc/host_soc_usart.h"

using namespace host_chip_detail;

namespace {

// The models are allocated once and attached again at each board_reset, so pointers handed out
// earlier stay good.
struct Board {
  Bh1730Model* light_sensor = bh1730_model_alloc();
  Ns4168Model* amplifier = ns4168_model_alloc();
  Ssd1320Model* back_display = ssd1320_model_alloc();
  LedMatrixModel* front_display = led_matrix_model_alloc();
  Bq25798Model* charger = bq25798_model_alloc();
  Bq25798Supply supply;
  bool charger_present = true;
  UsbPdSourceModel* usb_pd_source = usb_pd_source_model_alloc();
  UsbPdSourceConfig source;
  // Null until fit_coprocessor runs, which sets it before watching the reset line that leads to
  // its use.
  const HostBoardChip* coprocessor = nullptr;
  std::string boots;
  bool in_reset = false;
  HostBoardCoprocessorBoot boot_listener = nullptr;
};

// Never destroyed: peers' host threads may reach the board at exit.
Board& board() {
  static auto* b = new Board;
  return *b;
}

// A low level followed by a high one counts as one boot, with the boot pin sampled at the rise.
// Two resets, the first with the pin high and the second with it low, leave "app bootloader".
void on_coprocessor_reset(HostPin, bool level, void*) {
  Board& b = board();
  if (!level) {
    b.in_reset = true;
    return;
  }
  if (!b.in_reset) return;  // the line rising from its idle level: no reset
  b.in_reset = false;
  if (!b.boots.empty()) b.boots += ' ';
  const bool bootloader = !host_chip_pin_level(b.coprocessor->boot);
  b.boots += bootloader ? "bootloader" : "app";
  if (b.boot_listener != nullptr) b.boot_listener(bootloader);
}

void on_vbus(void*, uint32_t mv) { bq25798_model_set_vbus_mv(board().charger, mv); }

// The co-processor's model is put on its link by whoever runs one
// (host_coprocessor_attach); the board only watches its reset line.
void fit_coprocessor(Board& b, const HostBoardChip& chip, const HostChipConfig*) {
  b.coprocessor = &chip;
  // The record starts over with the chip, while the boot listener stays set.
  b.boots.clear();
  b.in_reset = false;
  host_chip_pin_watch(chip.reset, on_coprocessor_reset, nullptr);
}

// An absent charger keeps its model and supply but is attached with a null row.
void fit_charger(Board& b, const HostBoardChip& chip, const HostChipConfig*) {
  bq25798_model_set_supply(b.charger, b.supply);
  bq25798_model_attach(b.charger, b.charger_present ? &chip : nullptr);
}

// The charger's row comes earlier in the table, so a voltage reported from here meets a charger
// already fitted for this reset.
void fit_usb_pd_source(Board& b, const HostBoardChip& chip, const HostChipConfig*) {
  usb_pd_source_model_attach(b.usb_pd_source, &chip);
  usb_pd_source_model_set_listener(b.usb_pd_source, on_vbus, nullptr);
  UsbPdSourceConfig none;
  none.kind = UsbPdSourceNone;
  // Without USB power a source of kind none is plugged; b.source keeps the real one for a later
  // host_board_set_usb(true).
  usb_pd_source_model_plug(b.usb_pd_source, b.supply.usb_present ? b.source : none);
}

// The one fitting that reads the config. A null config gives an SDHC card with size 0.
void fit_card(Board&, const HostBoardChip& chip, const HostChipConfig* config) {
  host_sd_card_attach(&chip, config != nullptr ? config->card : HostCardSdhc,
                      config != nullptr ? config->card_size_mib : 0);
}

// Models are given the address of a row's chip, which holds for the whole run because the table is
// static.
struct Fitting {
  HostBoardChip chip;
  // Puts the chip's model on its bus and pins in its power-on state.
  void (*fit)(Board& board, const HostBoardChip& chip, const HostChipConfig* config);
};

// PC7 is both the amplifier's CTRL pin and the co-processor's boot-mode
// pin. Walked in this order at every reset of the chip.
constexpr Fitting kBoard[] = {
    {{.id = HostBoardCoprocessor,
      .name = "radio co-processor",
      .bus = &host_chip_usart1,
      .aux_bus = &host_chip_usart2,  // its boot loader's port
      .reset = host_pin('A', 4),
      .boot = host_pin('C', 7),
      .interrupt = host_pin('C', 6)},  // the request line, open drain both ways
     fit_coprocessor},
    {{.id = HostBoardLightSensor, .name = "light sensor", .bus = &host_chip_i2c1, .address = 0x29},
     [](Board& b, const HostBoardChip& chip, const HostChipConfig*) { bh1730_model_attach(b.light_sensor, &chip); }},
    {{.id = HostBoardAmplifier,
      .name = "amplifier",
      .bus = &host_chip_sai1,  // its samples
      .control = host_pin('C', 7)},
     [](Board& b, const HostBoardChip& chip, const HostChipConfig*) { ns4168_model_attach(b.amplifier, &chip); }},
    {{.id = HostBoardBackDisplay,
      .name = "back display",
      .bus = &host_chip_spi1,
      .select = host_pin('A', 6),
      .data_command = host_pin('C', 4),
      .supply = host_pin('A', 0),
      .interrupt = host_pin('C', 5)},  // FR, once a frame
     [](Board& b, const HostBoardChip& chip, const HostChipConfig*) { ssd1320_model_attach(b.back_display, &chip); }},
    {{.id = HostBoardFrontDisplay,
      .name = "front matrix",
      .bus = &host_chip_octospi1,         // the column drivers
      .aux_bus = &host_chip_front_scan},  // the row shift registers
     [](Board& b, const HostBoardChip& chip, const HostChipConfig*) {
       led_matrix_model_attach(b.front_display, &chip);
     }},
    {{.id = HostBoardCharger,
      .name = "charger",
      .bus = &host_chip_i2c1,
      .address = 0x6B,
      .interrupt = host_pin('C', 0)},  // open drain, active low
     fit_charger},
    {{.id = HostBoardUsbPdSource, .name = "USB PD source", .bus = &host_chip_ucpd1}, fit_usb_pd_source},
    {{.id = HostBoardCard, .name = "memory card", .bus = &host_chip_sdmmc1}, fit_card},
};

}  // namespace

// Searches by id instead of indexing, so the table's order is free to serve the fitting order.
const HostBoardChip* host_board_chip(HostBoardChipId id) {
  for (const Fitting& f : kBoard) {
    if (f.chip.id == id) return &f.chip;
  }
  wiring_check(false, "a chip the board does not have");
  return nullptr;
}

namespace host_chip_detail {

void board_reset(const HostChipConfig* config) {
  Board& b = board();
  for (const Fitting& f : kBoard) f.fit(b, f.chip, config);
}

}  // namespace host_chip_detail

// These take no lock: the pointers are set when the board is built and not changed afterwards.
Bh1730Model* host_board_light_sensor() { return board().light_sensor; }
Ns4168Model* host_board_amplifier() { return board().amplifier; }
Ssd1320Model* host_board_back_display() { return board().back_display; }
LedMatrixModel* host_board_front_display() { return board().front_display; }
Bq25798Model* host_board_charger() { return board().charger; }
UsbPdSourceModel* host_board_usb_pd_source() { return board().usb_pd_source; }

// Only stores the settings: fitted models keep their old supply until the next board_reset, though
// host_board_set_usb already plugs the new source.
void host_board_set_power(const Bq25798Supply& supply, bool charger, const UsbPdSourceConfig& source) {
  ChipLock lock(chip_mutex());
  board().supply = supply;
  board().charger_present = charger;
  board().source = source;
}

// Acts on the fitted models at once but leaves the stored supply alone, so the next board_reset
// returns to its usb_present.
void host_board_set_usb(bool present) {
  ChipLock lock(chip_mutex());
  Board& b = board();
  UsbPdSourceConfig none;
  none.kind = UsbPdSourceNone;
  usb_pd_source_model_plug(b.usb_pd_source, present ? b.source : none);
  bq25798_model_set_usb(b.charger, present);
}

void host_board_set_coprocessor_boot_listener(HostBoardCoprocessorBoot listener) {
  ChipLock lock(chip_mutex());
  board().boot_listener = listener;
}

// Returns a copy made under the lock, as a reset may append to the string at any moment.
std::string host_board_coprocessor_boots() {
  ChipLock lock(chip_mutex());
  return board().boots;
}
