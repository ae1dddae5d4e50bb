#include "board/host_board.h"

#include "soc/host_chip_model.h"

using namespace host_chip_detail;

namespace {

constexpr HostPin kCoprocessorReset{0, 4};  // PA4, active low
constexpr HostPin kBootPin{2, 7};           // PC7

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
  std::string boots;
  bool in_reset = false;
  HostBoardCoprocessorBoot boot_listener = nullptr;
};

// Never destroyed: peers' host threads may reach the board at exit.
Board& board() {
  static auto* b = new Board;
  return *b;
}

void on_coprocessor_reset(HostPin, bool level, void*) {
  Board& b = board();
  if (!level) {
    b.in_reset = true;
    return;
  }
  if (!b.in_reset) return;  // the line rising from its idle level: no reset
  b.in_reset = false;
  if (!b.boots.empty()) b.boots += ' ';
  const bool bootloader = !host_chip_pin_level(kBootPin);
  b.boots += bootloader ? "bootloader" : "app";
  if (b.boot_listener != nullptr) b.boot_listener(bootloader);
}

void on_vbus(void*, uint32_t mv) { bq25798_model_set_vbus_mv(board().charger, mv); }

}  // namespace

namespace host_chip_detail {

void board_configure() {
  Board& b = board();
  b.boots.clear();
  b.in_reset = false;
  host_chip_pin_watch(kCoprocessorReset, on_coprocessor_reset, nullptr);
  bh1730_model_attach(b.light_sensor, true);
  ns4168_model_attach(b.amplifier, true);
  ssd1320_model_attach(b.back_display, true);
  led_matrix_model_attach(b.front_display, true);
  bq25798_model_set_supply(b.charger, b.supply);
  bq25798_model_attach(b.charger, b.charger_present);
  usb_pd_source_model_reset(b.usb_pd_source);
  usb_pd_source_model_set_listener(b.usb_pd_source, on_vbus, nullptr);
  UsbPdSourceConfig none;
  none.kind = UsbPdSourceNone;
  usb_pd_source_model_plug(b.usb_pd_source, b.supply.usb_present ? b.source : none);
}

}  // namespace host_chip_detail

Bh1730Model* host_board_light_sensor() { return board().light_sensor; }
Ns4168Model* host_board_amplifier() { return board().amplifier; }
Ssd1320Model* host_board_back_display() { return board().back_display; }
LedMatrixModel* host_board_front_display() { return board().front_display; }
Bq25798Model* host_board_charger() { return board().charger; }
UsbPdSourceModel* host_board_usb_pd_source() { return board().usb_pd_source; }

void host_board_set_power(const Bq25798Supply& supply, bool charger, const UsbPdSourceConfig& source) {
  ChipLock lock(chip_mutex());
  board().supply = supply;
  board().charger_present = charger;
  board().source = source;
}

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

std::string host_board_coprocessor_boots() {
  ChipLock lock(chip_mutex());
  return board().boots;
}
