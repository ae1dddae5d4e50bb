/*
 * Hands the boot's console and card setup calls on to the simulator's host side and keeps no state
 * of its own. Only the two card file calls do work here: they look a file up by index and copy out
 * its path and size, or a piece of its bytes.
 */
#include "hal_host/hal_host.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "console/host_console.h"
#include "soc/host_chip.h"

bool hal_host_console_present(void) { return host_console_present(); }

void hal_host_console_set_callback(HalHostConsoleCallback callback, void* context) {
  host_console_set_vector(callback, context);
}

size_t hal_host_console_read(void* data, size_t capacity) { return host_console_read(data, capacity); }

size_t hal_host_console_available(void) { return host_console_input_available(); }

bool hal_host_console_hung_up(void) { return host_console_hung_up(); }

bool hal_host_console_hang_up_is_final(void) { return host_console_hang_up_is_final(); }

void hal_host_console_write(const void* data, size_t size) { host_console_write(data, size); }

void hal_host_console_close(void) { host_console_close(); }

bool hal_host_card_setup_requested(void) { return host_chip_card_setup_requested(); }

bool hal_host_card_setup_formats(void) { return host_chip_card_setup_formats(); }

void hal_host_card_setup_done(bool ok, const char* detail) { host_chip_card_setup_done(ok, detail); }

bool hal_host_card_file_info(size_t index, char* path, size_t path_capacity, size_t* size) {
  const HostCardFile* file = host_chip_card_file(index);
  if (file == nullptr) return false;
  // Keeps path_capacity - 1 from wrapping at zero. With 256, a path of 300 bytes is cut to 255 and
  // the terminator.
  if (path_capacity > 0) {
    size_t n = std::min(std::strlen(file->path), path_capacity - 1);
    std::memcpy(path, file->path, n);
    path[n] = '\0';
  }
  *size = file->size;
  return true;
}

size_t hal_host_card_file_read(size_t index, size_t offset, void* data, size_t capacity) {
  const HostCardFile* file = host_chip_card_file(index);
  // Keeps the subtraction below from wrapping. Read in pieces of 32768, a file of 70000 bytes
  // gives 32768, 32768, 4464 and then 0.
  if (file == nullptr || offset >= file->size) return 0;
  size_t n = std::min(file->size - offset, capacity);
  std::memcpy(data, static_cast<const uint8_t*>(file->data) + offset, n);
  return n;
}
