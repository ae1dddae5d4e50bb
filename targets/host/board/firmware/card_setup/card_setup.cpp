#include "card_setup/card_setup.h"

#include <string>
#include <vector>

#include "hal_host/hal_host.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "loader/loader.h"
#include "storage.h"

namespace {
constexpr const char* TAG = "CardSetup";
constexpr size_t kChunk = 32768;

// Makes the folders on the way to `path`.
void make_parents(Storage* storage, const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    storage_simply_mkdir(storage, path.substr(0, at).c_str());
  }
}

bool copy_file(Storage* storage, File* file, size_t index, const std::string& path, size_t size,
               std::vector<uint8_t>& chunk) {
  make_parents(storage, path);
  bool ok = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS);
  for (size_t at = 0; ok && at < size;) {
    size_t n = hal_host_card_file_read(index, at, chunk.data(), chunk.size());
    ok = n > 0 && storage_file_write(file, chunk.data(), n) == n;
    at += n;
  }
  return storage_file_close(file) && ok;
}

// The files the host gives the new card; the first that cannot be written
// fails the setup (a card with half its files is no card to start from).
bool write_files(Storage* storage, std::string* failed) {
  File* file = storage_file_alloc(storage);
  std::vector<uint8_t> chunk(kChunk);
  char path[256];
  size_t size = 0, index = 0;
  bool ok = true;
  for (; ok && hal_host_card_file_info(index, path, sizeof path, &size); ++index) {
    ok = copy_file(storage, file, index, path, size, chunk);
    if (!ok) *failed = path;
  }
  storage_file_free(file);
  if (ok && index > 0) KOVA_LOG_I(TAG, "Wrote %u files to the card", unsigned(index));
  return ok;
}

}  // namespace

void card_setup_attach(void) {
  // Added at every boot, so that every boot runs the same hooks.
  loader_add_start_hook(card_setup_on_system_start);
  if (hal_host_card_setup_requested()) kova_hal_sdmmc_setup_begin();
}

void card_setup_on_system_start(void) {
  if (!hal_host_card_setup_requested()) return;
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  FS_Error error = FSE_OK;
  if (hal_host_card_setup_formats()) {
    KOVA_LOG_I(TAG, "Partitioning and formatting the new card");
    error = storage_sd_make_filesystem(storage, "/");
    // The new partitions are mounted for the files, as at the next boot.
    if (error == FSE_OK) error = storage_sd_remount(storage);
  }
  std::string failed;
  const bool written = error == FSE_OK && write_files(storage, &failed);
  kova_record_close(RECORD_STORAGE);
  kova_hal_sdmmc_setup_end();
  if (error != FSE_OK) hal_host_card_setup_done(false, storage_error_get_desc(error));
  if (!written) {
    KOVA_LOG_E(TAG, "Cannot write %s", failed.c_str());
    hal_host_card_setup_done(false, ("cannot write " + failed).c_str());
  }
  hal_host_card_setup_done(true, storage_error_get_desc(error));
}
