/*
 * Forwards each call unchanged to the host program's console or chip layer, so code above the HAL
 * need not include those headers. The console calls cover input, output, hang-up and closing; the
 * last two let a card set-up be asked for and its result reported with a detail text.
 */
#include "kova_hal/kova_hal_host.h"

#include "chip/host_chip.h"
#include "console/host_console.h"

bool kova_hal_host_console_present(void) { return host_console_present(); }

void kova_hal_host_console_set_callback(KovaHalHostConsoleCallback callback, void* context) {
  host_console_set_vector(callback, context);
}

size_t kova_hal_host_console_read(void* data, size_t capacity) { return host_console_read(data, capacity); }

size_t kova_hal_host_console_available(void) { return host_console_input_available(); }

bool kova_hal_host_console_hung_up(void) { return host_console_hung_up(); }

bool kova_hal_host_console_hang_up_is_final(void) { return host_console_hang_up_is_final(); }

void kova_hal_host_console_write(const void* data, size_t size) { host_console_write(data, size); }

void kova_hal_host_console_close(void) { host_console_close(); }

bool kova_hal_host_card_setup_requested(void) { return host_chip_card_setup_requested(); }

void kova_hal_host_card_setup_done(bool ok, const char* detail) { host_chip_card_setup_done(ok, detail); }
