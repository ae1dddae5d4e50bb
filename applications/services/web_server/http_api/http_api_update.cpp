/*
 * Takes an update bundle as a raw request body and ends in a device reset. The header callback
 * checks the request, takes the update hold, opens the temporary archive and detaches the
 * connection from the HTTP parser, so that the body goes straight to the data callback. That one
 * appends to the file and, on the last byte, stages the package and sets the boot mode. Success
 * and failure both end in the close callback, which removes what the connection made, gives back
 * the hold and resets the device only after a successful staging. One heap context per request,
 * hung on the connection, carries the state.
 */
#include "web_server/http_api/http_api_update.h"

#include <string>

#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_power.h"
#include "storage/client/storage.h"
#include "toolbox/update_lib/update_fw_tar.h"
#include "web_server/http_api/http_api_update_name.h"
#include "web_server/web_server.h"

#define TAG "HttpApiUpdate"

namespace {

constexpr size_t kMaxBundleSize = 41943040;  // 40 MiB
constexpr uint32_t kResetDelayMs = 100;
constexpr const char* kUpdateRoot = "/ext/update";

// Creating the context opens the storage record, so it has to be released through
// free_raw_update_context, which closes the record again; a plain delete would leave it open.
struct HttpUpdateHandlerCtx {
  Storage* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  std::string package_name_param;
  std::string temp_tar_path = std::string(kUpdateRoot) + "/" + HTTP_UPDATE_UPLOAD_NAME;
  std::string final_staging_path;
  File* temp_tar_file_handle = nullptr;
  size_t total_file_size = 0;
  size_t received_file_size = 0;
  bool file_fully_received = false;
  // Set once the package is staged: it keeps the staging folder from being removed at close and
  // asks for the reset.
  bool reboot_initiated = false;
  bool staging_dir_created = false;
  // What this connection holds and made: it removes only that.
  bool holds_update = false;
  bool temp_tar_created = false;
};

HttpUpdateHandlerCtx* context_of(mg_connection* c) {
  return static_cast<HttpUpdateHandlerCtx*>(http_connection_context(c)->context);
}

// Can be called repeatedly: the null handle marks the file as closed, and the data callback takes
// the same null as the sign to drop whatever still arrives.
void close_temp(HttpUpdateHandlerCtx* ctx) {
  if (ctx->temp_tar_file_handle == nullptr) return;
  storage_file_close(ctx->temp_tar_file_handle);
  storage_file_free(ctx->temp_tar_file_handle);
  ctx->temp_tar_file_handle = nullptr;
}

// The order matters: the file is closed before it is removed, and the hold is given back only
// after both removals, since the next upload uses the same archive path and could otherwise lose
// its file to this cleanup.
void free_raw_update_context(HttpUpdateHandlerCtx* ctx) {
  close_temp(ctx);
  if (ctx->temp_tar_created && storage_file_exists(ctx->storage, ctx->temp_tar_path.c_str())) {
    KOVA_LOG_I(TAG, "Cleaning up temp file: %s", ctx->temp_tar_path.c_str());
    storage_simply_remove(ctx->storage, ctx->temp_tar_path.c_str());
  }
  // A staged package must outlive the connection, as the update boot reads it; only a failed one
  // is removed.
  if (ctx->staging_dir_created && !ctx->reboot_initiated) {
    KOVA_LOG_I(TAG, "Cleaning up staging directory: %s", ctx->final_staging_path.c_str());
    storage_simply_remove_recursive(ctx->storage, ctx->final_staging_path.c_str());
  }
  if (ctx->holds_update) update_hold_give();
  kova_record_close(RECORD_STORAGE);
  delete ctx;
}

void http_api_update_on_close_cb(mg_connection* c) {
  KOVA_LOG_D(TAG, "on_close");
  ConnectionContext* connection = http_connection_context(c);
  auto* ctx = static_cast<HttpUpdateHandlerCtx*>(connection->context);
  // Read before the context is freed, because the decision to reset is needed after the cleanup.
  const bool reboot = ctx != nullptr && ctx->reboot_initiated;
  if (ctx != nullptr) free_raw_update_context(ctx);
  connection->context = nullptr;
  connection->raw.on_data = nullptr;
  connection->on_close = nullptr;
  // The reset comes last, so the archive is already gone and the record closed when the device
  // goes down.
  if (reboot) {
    KOVA_LOG_I(TAG, "Rebooting device now after response sent and connection closed.");
    kova_delay_ms(kResetDelayMs);
    kova_hal_power_reset();
  }
}

// The answer of a failed stage, by what failed.
void reply_stage_error(mg_connection* c, UpdateFwTarStatus status, UpdateConfigValidation validation) {
  const char* text = update_fw_tar_status_get_error_str(status);
  // The status code tells whose fault it was: 400 for a package without a manifest or with one
  // that fails its check, 503 for no card, 500 for the rest.
  switch (status) {
    case UpdateFwTarStatusErrorManifestNotFound: http_reply_error(c, 400, "Bad Request"); break;
    case UpdateFwTarStatusErrorValidateManifest: {
      const char* check = update_config_validation_get_error_str(validation);
      KOVA_LOG_E(TAG, "Update package validation failed: %s (Code: %d)", check, static_cast<int>(validation));
      http_reply_error(c, 400, (std::string(text) + ": " + check).c_str());
      break;
    }
    case UpdateFwTarStatusErrorNoCard: http_reply_error(c, 503, text); break;
    default: http_reply_error(c, 500, text); break;
  }
}

// Has answered the request on both returns; the caller only logs a false and lets the connection
// drain.
bool handle_completed_upload_and_reboot(mg_connection* c, HttpUpdateHandlerCtx* ctx) {
  KOVA_LOG_I(TAG, "File upload complete. Processing update package.");
  KOVA_LOG_I(TAG, "Final staging path: %s", ctx->final_staging_path.c_str());
  UpdateConfigValidation validation = UpdateConfigValidationOK;
  const UpdateFwTarStatus status =
      update_fw_tar_stage(ctx->temp_tar_path.c_str(), ctx->final_staging_path.c_str(), &validation);
  // Set before the failure return below, so that a folder left half filled by a failed unpack or
  // check is removed at close. Only the failure to create the folder leaves nothing to remove.
  ctx->staging_dir_created = status != UpdateFwTarStatusErrorCreateStagingDir;
  if (status != UpdateFwTarStatusSuccess) {
    reply_stage_error(c, status, validation);
    return false;
  }
  KOVA_LOG_I(TAG, "Update package validation successful.");
  KOVA_LOG_I(TAG, "Update pointer file written successfully.");
  // Reached only with a staged and checked package: an earlier switch of the boot mode would send
  // the device into the update path without one.
  kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate);
  ctx->reboot_initiated = true;
  KOVA_LOG_I(TAG, "Reboot pending");
  http_reply_raw(c, 200, "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
  return true;
}

// Runs for each piece of the body, and once directly from the header callback, possibly with an
// empty buffer. Except when it just waits for more data, it leaves the connection draining, which
// leads to the close callback.
void http_api_update_on_data_cb(mg_connection* c, mg_iobuf* recv) {
  HttpUpdateHandlerCtx* ctx = context_of(c);
  if (ctx == nullptr || ctx->temp_tar_file_handle == nullptr) {
    if (recv->len > 0) KOVA_LOG_E(TAG, "on_data: Context or file handle invalid/closed. Draining.");
    recv->len = 0;
    c->is_draining = 1;
    return;
  }
  const size_t n = recv->len;
  KOVA_LOG_D(TAG, "on_data: Received %zu bytes. Total received: %zu / %zu", n, ctx->received_file_size + n,
             ctx->total_file_size);
  // The received count never passes the announced size, so the subtraction cannot wrap. With 1000
  // bytes announced and 900 received, a piece of 150 exceeds the remaining 100 and is refused
  // whole, before any of it is written.
  if (n > ctx->total_file_size - ctx->received_file_size) {
    KOVA_LOG_E(TAG, "on_data: Received more data than expected. Expected %zu, got %zu more.", ctx->total_file_size,
               n - (ctx->total_file_size - ctx->received_file_size));
    http_reply_error(c, 413, "Payload Too Large");
    close_temp(ctx);
    c->is_draining = 1;
    recv->len = 0;
    return;
  }
  if (n > 0) {
    const size_t written = storage_file_write(ctx->temp_tar_file_handle, recv->buf, n);
    if (written != n) {
      KOVA_LOG_E(TAG, "on_data: Failed to write data to temp TAR file. Wrote %zu of %zu.", written, n);
      // A short write has two likely causes, so the card is asked: if it does not report itself as
      // fine the answer is 503, otherwise 500.
      if (storage_sd_status(ctx->storage, kUpdateRoot) != FSE_OK) {
        http_reply_error(c, 503, update_fw_tar_status_get_error_str(UpdateFwTarStatusErrorNoCard));
      } else {
        http_reply_error(c, 500, "Failed to save update package (write error).");
      }
      close_temp(ctx);
      c->is_draining = 1;
      recv->len = 0;
      return;
    }
    ctx->received_file_size += n;
    // Marks the bytes as consumed; left in the buffer, they would be seen again with the next read
    // and written twice.
    recv->len = 0;
  }
  if (ctx->received_file_size < ctx->total_file_size) return;
  KOVA_LOG_I(TAG, "on_data: All data received (%zu bytes)", ctx->received_file_size);
  // The archive must be closed before staging, which opens it again by its path. The null handle
  // also makes later bytes go to the drain branch above.
  close_temp(ctx);
  ctx->file_fully_received = true;
  if (!handle_completed_upload_and_reboot(c, ctx)) KOVA_LOG_E(TAG, "on_data: package handling failed.");
  c->is_draining = 1;
}

// The checks of the request's head; false when it was answered.
bool take_request(mg_connection* c, mg_http_message* hm, HttpUpdateHandlerCtx* ctx) {
  switch (http_update_name_parse(hm->query, &ctx->package_name_param)) {
    case HttpUpdateNameGiven:
      KOVA_LOG_I(TAG, "on_headers: Update package name from query: '%s'", ctx->package_name_param.c_str());
      break;
    case HttpUpdateNameDefault:
      KOVA_LOG_I(TAG, "on_headers: Update package name not provided, using default: '%s'",
                 ctx->package_name_param.c_str());
      break;
    case HttpUpdateNameInvalid:
      KOVA_LOG_W(TAG, "on_headers: Refused package name");
      http_reply_error(c, 400, "Bad Request");
      return false;
  }
  ctx->final_staging_path = std::string(kUpdateRoot) + "/" + ctx->package_name_param;
  const long long length = mg_http_content_length(hm);
  // Zero and negative lengths stop here, so the conversion to size_t below sees positive values
  // only.
  if (length <= 0) {
    KOVA_LOG_W(TAG, "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
    http_reply_error(c, 400, "Bad Request");
    return false;
  }
  ctx->total_file_size = static_cast<size_t>(length);
  // Compares the wide value and not total_file_size: where size_t has 32 bits, a length of
  // 4294967297 would have become 1 and passed.
  if (static_cast<unsigned long long>(length) > kMaxBundleSize) {
    KOVA_LOG_E(TAG, "on_headers: File size %zu exceeds max %u.", ctx->total_file_size,
               static_cast<unsigned>(kMaxBundleSize));
    http_reply_error(c, 413, "Payload Too Large");
    return false;
  }
  KOVA_LOG_I(TAG, "on_headers: Expecting file of size: %zu bytes", ctx->total_file_size);
  // An upload, a download or an install in progress owns /ext/update.
  if (!update_hold_take()) {
    KOVA_LOG_W(TAG, "on_headers: Another update is in progress");
    http_reply_error(c, 409, "Another update is in progress");
    return false;
  }
  // From here on the close callback gives the hold back. The 409 answer above leaves the flag
  // false, so a refused request cannot release the hold of the update in progress.
  ctx->holds_update = true;
  if (!storage_dir_exists(ctx->storage, kUpdateRoot) && !storage_simply_mkdir(ctx->storage, kUpdateRoot)) {
    KOVA_LOG_E(TAG, "on_headers: Failed to create staging root directory: %s", kUpdateRoot);
    http_reply_error(c, 500, "Failed to create update staging directory.");
    return false;
  }
  // Clears an archive left by an earlier run. The result is not checked, since usually there is
  // none, and it has to wait for the hold, because the path is shared by all uploads.
  storage_simply_remove(ctx->storage, ctx->temp_tar_path.c_str());
  ctx->temp_tar_file_handle = storage_file_alloc(ctx->storage);
  // Set before the open, so that a file left by a failed open is removed too; the cleanup tests
  // for its existence first.
  ctx->temp_tar_created = true;
  if (!storage_file_open(ctx->temp_tar_file_handle, ctx->temp_tar_path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
    KOVA_LOG_E(TAG, "on_headers: Failed to open temp TAR file for writing: %s", ctx->temp_tar_path.c_str());
    http_reply_error(c, 500, "Failed to save update package (file open error).");
    storage_file_free(ctx->temp_tar_file_handle);
    ctx->temp_tar_file_handle = nullptr;
    return false;
  }
  KOVA_LOG_I(TAG, "on_headers: Opened temp TAR file for writing: %s", ctx->temp_tar_path.c_str());
  return true;
}

}  // namespace

// Returns true once it has taken the request, even when it refused it with an error; false, for a
// longer path, lets the search for a handler go on.
bool http_api_update_hdr_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  KOVA_LOG_I(TAG, "on_headers: Received update request for URI: %.*s", static_cast<int>(hm->uri.len), hm->uri.buf);
  auto* ctx = new HttpUpdateHandlerCtx();
  ConnectionContext* connection = http_connection_context(c);
  connection->context = ctx;
  connection->on_close = http_api_update_on_close_cb;
  // The context and the close callback are already attached, so a refusal at any step of
  // take_request is cleaned up when the connection closes.
  if (!take_request(c, hm, ctx)) {
    http_finish_at_headers(c);
    return true;
  }
  connection->raw.on_data = http_api_update_on_data_cb;
  // Drops the request head so that the buffer starts with the body. The texts in hm point into
  // this buffer and must not be used from here on; take_request has copied what is needed.
  mg_iobuf_del(&c->recv, 0, hm->head.len);
  // Without its protocol handler the connection is no longer parsed as HTTP, and the body is not
  // collected in memory to its full size.
  c->pfn = nullptr;
  // Body bytes that came together with the head are already in the buffer and may have no read
  // event of their own, so they are handled now.
  http_api_update_on_data_cb(c, &c->recv);
  return true;
}
