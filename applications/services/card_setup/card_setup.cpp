/*
 * At a boot where the host asks for it, makes the card's file system through the storage service
 * and tells the host how it went.
 */
#include "card_setup/card_setup.h"

#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_host.h"
#include "storage.h"

namespace {
constexpr const char* TAG = "CardSetup";
}  // namespace

void card_setup_on_system_start(void) {
  if (!kova_hal_host_card_setup_requested()) return;
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  KOVA_LOG_I(TAG, "Partitioning and formatting the new card");
  const FS_Error error = storage_sd_make_filesystem(storage, "/");
  kova_record_close(RECORD_STORAGE);
  // Reported on failure too, with the error's description.
  kova_hal_host_card_setup_done(error == FSE_OK, storage_error_get_desc(error));
}
