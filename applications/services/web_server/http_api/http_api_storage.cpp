#include "web_server/http_api/http_api_storage.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "mongoose_glue.h"
#include "storage/client/storage.h"
#include "toolbox/trust_files/trust_files.h"
#include "web_server/http_api/http_api_area.h"
#include "web_server/http_api/http_api_storage_path.h"
#include "web_server/http_api/http_api_text.h"
#include "web_server/web_server.h"

#define TAG "HttpStorage"
#define TAG_ASSETS "HttpAssets"

namespace {

constexpr size_t kPathBuffer = 64;   // "path": at most 63 characters
constexpr size_t kAssetBuffer = 32;  // "app_id" and "file": at most 31
constexpr size_t kNameBuffer = 256;  // a listed name, whole
constexpr const char* kAssetsRoot = "/ext/assets";
constexpr const char* kOpenFailed = "Failed to open file for writing";
constexpr const char* kChunkFailed = "Failed to write file chunk";
constexpr const char* kNoRoom = "Insufficient Storage";

// What differs between a storage write and an asset upload.
struct StreamKind {
  const char* tag;
  const char* start;  // "%u" the length, "%s" the path
  const char* closing;
};
constexpr StreamKind kWrite{TAG, "Write len = %u path = %s", "Closing file after write data"};
constexpr StreamKind kUpload{TAG_ASSETS, "Upload len = %u path = %s", "Closing file after upload data"};

// One connection's streamed body (WriteClientCtx and UploadClientCtx alike).
struct UploadClientCtx {
  size_t len_remain;
  void* file;  // the temporary file; null once closed or when it never opened
  std::string temp;
  std::string target;
  const StreamKind* kind;
};

struct StorageRecord {
  Storage* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  ~StorageRecord() { kova_record_close(RECORD_STORAGE); }
};

mg_fs* fs() { return http_fs_get(); }

// The query variable in a buffer of `size` bytes; absent when missing,
// empty, undecodable or too long.
bool query_text(mg_http_message* hm, const char* name, size_t size, std::string* out) {
  std::string buffer(size, '\0');
  const int n = hm->query.len > 0 ? mg_http_get_var(&hm->query, name, buffer.data(), size) : 0;
  if (n <= 0) return false;
  out->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

// The "path" variable under the path rule; answers 400 when it breaks it.
bool storage_path(mg_connection* c, mg_http_message* hm, std::string* path) {
  std::string text;
  if (query_text(hm, "path", kPathBuffer, &text) && http_storage_path_parse(mg_str_n(text.data(), text.size()), path)) {
    return true;
  }
  http_reply_error(c, 400, "Bad Request");
  return false;
}

TrustFilesKind trust_kind(const std::string& path) {
  return trust_files_kind(path, kova_thread_get_appid(kova_thread_get_current_id()));
}

// A path that the trust list keeps from remote peers is answered 403: for
// a read, a write or a new folder the listed entries, for a removal also the
// folders that hold them.
bool trust_refuses(mg_connection* c, const std::string& path, bool removal) {
  if (!trust_files_keeps(path, kova_thread_get_appid(kova_thread_get_current_id()),
                         removal ? TrustFilesUseTree : TrustFilesUseContent)) {
    return false;
  }
  KOVA_LOG_W(TAG, "Refused: %s is on the trust list", path.c_str());
  http_reply_error(c, 403, "Forbidden");
  return true;
}

bool storage_path_open(mg_connection* c, mg_http_message* hm, std::string* path) {
  return storage_path(c, hm, path) && !trust_refuses(c, *path, false);
}

std::string dirname_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Ends the streamed body: the temporary file goes, the connection closes
// once the answer has gone.
void stream_finish(mg_connection* c, UploadClientCtx* ctx) {
  KOVA_LOG_I(ctx->kind->tag, "%s", ctx->kind->closing);
  if (ctx->file != nullptr) fs()->cl(ctx->file);
  ctx->file = nullptr;
  fs()->rm(ctx->temp.c_str());
  c->is_draining = 1;
}

// The finished body takes the old file's place in one step on the card: a
// failure, or a cut at any moment, leaves the old file or the new one whole.
bool stream_replace(UploadClientCtx* ctx) {
  fs()->cl(ctx->file);
  ctx->file = nullptr;
  StorageRecord rec;
  const FS_Error error = storage_common_rename(rec.storage, ctx->temp.c_str(), ctx->target.c_str());
  if (error == FSE_OK) return true;
  KOVA_LOG_E(ctx->kind->tag, "Cannot replace %s: %s", ctx->target.c_str(), storage_error_get_desc(error));
  return false;
}

// Free bytes on the card; without figures (no card) it is not taken as full.
uint64_t card_free() {
  StorageRecord rec;
  uint64_t free = 0;
  return storage_common_fs_info(rec.storage, "/ext", nullptr, &free, nullptr) == FSE_OK ? free : UINT64_MAX;
}

void stream_data(mg_connection* c, mg_iobuf* recv) {
  auto* ctx = static_cast<UploadClientCtx*>(http_connection_context(c)->context);
  if (ctx == nullptr || ctx->file == nullptr) {
    recv->len = 0;  // answered already: whatever follows is dropped
    return;
  }
  const size_t n = std::min(recv->len, ctx->len_remain);
  recv->len = 0;  // bytes beyond the length are dropped
  if (n > 0) {
    if (fs()->wr(ctx->file, recv->buf, n) < n) {
      KOVA_LOG_E(ctx->kind->tag, "%s", kChunkFailed);
      // A full card is told apart: the client may free room and try again.
      if (card_free() < ctx->len_remain) {
        http_reply_error(c, 507, kNoRoom);
      } else {
        http_reply_error(c, 500, kChunkFailed);
      }
      stream_finish(c, ctx);
      return;
    }
    ctx->len_remain -= n;
    KOVA_LOG_T(ctx->kind->tag, "Wrote %zu bytes to file, remaining %zu bytes", n, ctx->len_remain);
  }
  if (ctx->len_remain > 0) return;
  if (stream_replace(ctx)) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, 500, kOpenFailed);
  }
  stream_finish(c, ctx);
}

void stream_close(mg_connection* c) {
  ConnectionContext* connection = http_connection_context(c);
  auto* ctx = static_cast<UploadClientCtx*>(connection->context);
  if (ctx != nullptr && ctx->file != nullptr) {
    KOVA_LOG_W(ctx->kind->tag, "Body cut short: %s left as it was", ctx->target.c_str());
    fs()->cl(ctx->file);
    fs()->rm(ctx->temp.c_str());
  }
  delete ctx;
  connection->raw.on_data = nullptr;
  connection->on_close = nullptr;
  connection->context = nullptr;
}

// Opens the temporary file for a body bound for `target`; null when the
// target cannot be written (a directory, or no parent folder).
void* stream_open(const std::string& temp, const std::string& target) {
  StorageRecord rec;
  FileInfo info{};
  if (storage_common_stat(rec.storage, target.c_str(), &info) == FSE_OK && file_info_is_dir(&info)) return nullptr;
  const std::string parent = dirname_of(target);
  fs()->mkd(parent.c_str());  // one level; it may be there already
  if (parent != "/ext" && !storage_dir_exists(rec.storage, parent.c_str())) return nullptr;  // the root has no entry
  for (const char* folder : {"/ext/apps_data", "/data", HTTP_STORAGE_TEMP_DIR}) fs()->mkd(folder);  // gone with a wipe
  fs()->rm(temp.c_str());  // a stale one of an earlier connection
  return fs()->op(temp.c_str(), MG_FS_WRITE);
}

// At header time: takes the body of the request into `target`.
void stream_begin(mg_connection* c, mg_http_message* hm, const std::string& target, const StreamKind& kind) {
  const long long length = std::max(mg_http_content_length(hm), 0LL);
  KOVA_LOG_I(kind.tag, kind.start, static_cast<unsigned>(length), target.c_str());
  auto* ctx =
      new UploadClientCtx{static_cast<size_t>(length), nullptr,
                          std::string(HTTP_STORAGE_TEMP_DIR "/") + std::to_string(c->id) + ".part", target, &kind};
  ConnectionContext* connection = http_connection_context(c);
  connection->raw.on_data = stream_data;
  connection->on_close = stream_close;
  connection->context = ctx;
  // The old file stays until the new one is whole, so the body needs room
  // of its own.
  const uint64_t free = card_free();
  if (static_cast<uint64_t>(length) > free) {
    KOVA_LOG_W(kind.tag, "Refused: %s needs %llu bytes, %llu free", target.c_str(),
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(free));
    http_reply_error(c, 507, kNoRoom);
    c->is_draining = 1;
  } else {
    ctx->file = stream_open(ctx->temp, target);
    if (ctx->file == nullptr) {
      http_reply_error(c, 500, kOpenFailed);
      c->is_draining = 1;
    }
  }
  mg_iobuf_del(&c->recv, 0, hm->head.len);
  c->pfn = nullptr;
  stream_data(c, &c->recv);
}

bool api_storage_write_headers_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string path;
  if (!storage_path_open(c, hm, &path)) {
    http_finish_at_headers(c);
    return true;
  }
  stream_begin(c, hm, path, kWrite);
  return true;
}

bool api_storage_read_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string path;
  if (!storage_path_open(c, hm, &path)) return true;
  {
    StorageRecord rec;
    if (!storage_file_exists(rec.storage, path.c_str())) {
      http_reply_error(c, 400, "Bad Request");
      return true;
    }
  }
  const std::string headers =
      "Content-Disposition: attachment; filename=\"" + path.substr(path.rfind('/') + 1) + "\"\r\n";
  mg_http_serve_opts opts{};
  opts.extra_headers = headers.c_str();
  opts.mime_types = "*=application/octet-stream";
  opts.fs = fs();
  mg_http_serve_file(c, hm, path.c_str(), &opts);
  return true;
}

// Everything in a folder that can go, the folder itself staying (the root
// of a partition cannot go); the trust list's entries stay too, and the
// folders that hold them are emptied of the rest. True when nothing else is
// left.
bool remove_children(Storage* storage, const std::string& path) {
  std::vector<std::string> names;
  File* dir = storage_file_alloc(storage);
  if (storage_dir_open(dir, path.c_str())) {
    std::string name(kNameBuffer, '\0');
    FileInfo info{};
    while (storage_dir_read(dir, &info, name.data(), kNameBuffer)) names.emplace_back(name.c_str());
  }
  storage_dir_close(dir);
  storage_file_free(dir);
  bool all = true;
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    switch (trust_kind(child)) {
      case TrustFilesNone: all = storage_simply_remove_recursive(storage, child.c_str()) && all; break;
      case TrustFilesHolder: all = remove_children(storage, child) && all; break;
      case TrustFilesListed: break;
    }
  }
  return all;
}

bool api_storage_delete_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string path;
  // Removing "/ext" keeps the listed entries.
  if (!storage_path(c, hm, &path) || (path != "/ext" && trust_refuses(c, path, true))) return true;
  std::string confirm;
  if (path == "/ext" && !(query_text(hm, "confirm", 8, &confirm) && confirm == "yes")) {
    http_reply_error(c, 400, "Removing /ext needs confirm=yes");
    return true;
  }
  StorageRecord rec;
  if (path == "/ext" ? remove_children(rec.storage, path)
                     : storage_simply_remove_recursive(rec.storage, path.c_str())) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, 400, "Bad Request");
  }
  return true;
}

bool api_storage_mkdir_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string path;
  if (!storage_path_open(c, hm, &path)) return true;
  if (fs()->mkd(path.c_str())) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, 400, "Bad Request");
  }
  return true;
}

bool api_storage_list_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string path;
  if (!storage_path(c, hm, &path)) return true;
  StorageRecord rec;
  File* dir = storage_file_alloc(rec.storage);
  if (!storage_dir_open(dir, path.c_str())) {
    storage_dir_close(dir);
    storage_file_free(dir);
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  std::string list;
  std::string name(kNameBuffer, '\0');
  FileInfo info{};
  while (storage_dir_read(dir, &info, name.data(), kNameBuffer)) {
    if (!list.empty()) list += ",";
    const std::string text = http_api_json_escape(mg_str(name.c_str()));
    if (file_info_is_dir(&info)) {
      list += "{\"type\":\"dir\",\"name\":\"" + text + "\"}";
    } else if (trust_kind(path + "/" + name.c_str()) == TrustFilesListed) {
      list += "{\"type\":\"file\",\"name\":\"" + text + "\"}";  // its size tells of what the read refuses
    } else {
      list += "{\"type\":\"file\",\"name\":\"" + text + "\",\"size\":" + std::to_string(info.size) + "}";
    }
  }
  storage_dir_close(dir);
  storage_file_free(dir);
  http_reply_raw(c, 200, "{\"list\":[%s]}\n", list.c_str());
  return true;
}

bool api_storage_status_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  uint64_t total = 0, free = 0;
  StorageRecord rec;
  if (storage_common_fs_info(rec.storage, "/ext", &total, &free, nullptr) != FSE_OK) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  http_reply_raw(c, 200, "{\"used_bytes\":%llu,\"free_bytes\":%llu,\"total_bytes\":%llu}\n",
                 static_cast<unsigned long long>(total - free), static_cast<unsigned long long>(free),
                 static_cast<unsigned long long>(total));
  return true;
}

bool asset_app_id(mg_http_message* hm, std::string* app_id) {
  return query_text(hm, "app_id", kAssetBuffer, app_id) &&
         http_assets_app_id_is_valid(mg_str_n(app_id->data(), app_id->size()));
}

bool api_assets_upload_headers_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string app_id, file, path;
  if (!asset_app_id(hm, &app_id) || !query_text(hm, "file", kAssetBuffer, &file)) {
    http_reply_error(c, 400, "Bad Request");
    http_finish_at_headers(c);
    return true;
  }
  const std::string composed = std::string(kAssetsRoot) + "/" + app_id + "/" + file;
  if (!http_storage_path_parse(mg_str_n(composed.data(), composed.size()), &path) || path != composed) {
    http_reply_error(c, 500, kOpenFailed);
    http_finish_at_headers(c);
    return true;
  }
  stream_begin(c, hm, path, kUpload);
  return true;
}

bool api_assets_delete_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string app_id;
  StorageRecord rec;
  if (asset_app_id(hm, &app_id) &&
      storage_simply_remove_recursive(rec.storage, (std::string(kAssetsRoot) + "/" + app_id).c_str())) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, 400, "Bad Request");
  }
  return true;
}

// clang-format off
const HttpHandler handlers_storage[] = {
    {"write", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, api_storage_write_headers_callback},
    {"read", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_storage_read_callback, nullptr},
    {"remove", "DELETE", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_storage_delete_callback, nullptr},
    {"mkdir", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_storage_mkdir_callback, nullptr},
    {"list", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_storage_list_callback, nullptr},
    {"status", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_storage_status_callback, nullptr},
};
// clang-format on

// clang-format off
const HttpHandler handlers_assets[] = {
    {"upload", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, api_assets_upload_headers_callback},
    {"upload", "DELETE", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_assets_delete_callback, nullptr},
};
// clang-format on

}  // namespace

void* http_api_storage_alloc(void) {
  {
    StorageRecord rec;
    storage_simply_remove_recursive(rec.storage, HTTP_STORAGE_TEMP_DIR);
  }
  return http_api_area_alloc(handlers_storage, std::size(handlers_storage));
}

void* http_api_assets_alloc(void) {
  fs()->mkd(kAssetsRoot);
  return http_api_area_alloc(handlers_assets, std::size(handlers_assets));
}
