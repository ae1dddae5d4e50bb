// The storage service: one thread takes requests from its queue and does all
// file-system work, so the file-system library is never entered twice.
#include <strings.h>

#include <cstring>
#include <string>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_rtc.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "storage_i.h"
#include "storage_posix.h"

// Runs the storage service: a single loop takes one request at a time, carries it out and wakes
// the sender. A request by path passes through the alias rule, the choice of storage and, in most
// commands, a check that the storage is mounted, before the path is rewritten for the back end. A
// request by handle is matched against the per-storage lists of open files and folders, which also
// keep an open path from being opened again, removed or renamed. Two string buffers in the app are
// shared by all requests, so a pointer into them lasts only until the next path is resolved.
#define TAG "Storage"

namespace {

// Goes up by one with each open and starts at 1. A handle is matched by this number as well as by
// its address, so an old entry is not taken for a new one when a File object is used again.
uint32_t g_next_file_id = 1;

// Keeps the time of the last change, which the timestamp command hands out. File changes are
// stamped before the back end is called, so a write that then fails moves the time as well.
void stamp(StorageData* storage) { storage->timestamp = kova_hal_rtc_get_timestamp(); }

// A path names a storage by its first four characters, followed by "/" or
// nothing.
bool prefix_then_separator(const char* path, const char* prefix) {
  // The character at n is read only once the first n have matched, so the read stays within the
  // string. With "/ext", n is 4: "/ext" and "/ext/a" pass, "/extra" does not.
  size_t n = std::strlen(prefix);
  return std::strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Expects a path whose alias is already replaced: "/data/x" belongs to no storage here and gives
// null.
StorageData* storage_of(StorageApp* app, const char* path) {
  StorageType type = storage_get_type_by_path(path);
  return type == ST_MAX ? nullptr : &app->storage[type];
}

// The back end's form: the kind's prefix and the rest of the path.
const char* backend_path(StorageApp* app, StorageData* storage, const char* path) {
  // The result lives in the shared path_storage buffer, so a second call overwrites the first;
  // do_rename copies its old path for this reason. Skipping four characters drops "/ext" or
  // "/bkp", so "/ext/a/b" becomes the prefix followed by "/a/b". The path must therefore have
  // passed storage_of first.
  kova_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
  kova_string_cat_str(app->path_storage, path + 4);
  return kova_string_get_cstr(app->path_storage);
}

// Finds the storage for a request's path after the alias rule, or gives the
// gate's answer.
FS_Error gate(StorageApp* app, const char* path, KovaThreadId thread_id, bool create_folders, StorageData** out) {
  // The resolved path stays in path_aliased after the return, and callers read it through
  // aliased().
  kova_string_set_str(app->path_aliased, path);
  storage_process_alias(app, app->path_aliased, thread_id, create_folders);
  StorageData* storage = storage_of(app, kova_string_get_cstr(app->path_aliased));
  if (storage == nullptr) {
    return FSE_INVALID_NAME;
  }
  *out = storage;
  // The storage is handed out even when the answer is FSE_NOT_READY; only an unknown name leaves
  // the caller's pointer untouched.
  return storage->status == StorageStatusOK ? FSE_OK : FSE_NOT_READY;
}

const char* aliased(StorageApp* app) { return kova_string_get_cstr(app->path_aliased); }

// Looks through the lists of both storages, since a handle does not say which one it belongs to.
// The owner is written only on a match.
StorageFile* registry_find(StorageApp* app, File* file, StorageData** owner) {
  for (StorageData& storage : app->storage) {
    for (StorageFile& entry : *storage.files) {
      if (entry.id == file->file_id && entry.file == file) {
        *owner = &storage;
        return &entry;
      }
    }
  }
  return nullptr;
}

// The file system ignores letter case, so the registry does too: one file
// cannot be open twice under two spellings.
StorageFile* registry_find_path(StorageData* storage, const char* path) {
  // Compares full paths after the alias rule, so an application's "/data/a" and another's
  // "/ext/apps_data/<id>/a" are seen as the same file. Folders that are open are in the list too
  // and hold their paths in the same way.
  for (StorageFile& entry : *storage->files) {
    if (strcasecmp(entry.path.c_str(), path) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// Pointers that registry_find gave for this entry are dead after this call. The list does not own
// the back end's object, so the back end must have closed it before.
void registry_remove(StorageData* storage, File* file) {
  storage->files->remove_if([file](const StorageFile& e) { return e.file == file && e.id == file->file_id; });
}

// Opens that may change the file: the write bit, and the modes that create,
// empty or extend it.
bool open_may_write(FS_AccessMode access, FS_OpenMode mode) {
  // A mode that may create a file counts as a write even with read access alone: opening with
  // FSOM_OPEN_ALWAYS can leave a new file behind, so it is denied on a read-only storage.
  return (access & FSAM_WRITE) != 0 ||
         (mode & (FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS)) != 0;
}

// Returns false so that a caller can set the error and give up in one statement. The internal
// error is cleared, or the value of an earlier failure would still be there.
bool refuse(File* file, FS_Error error) {
  file->error_id = error;
  file->internal_error_id = 0;
  return false;
}

bool close_common(StorageApp* app, File* file, bool is_dir);

bool open_common(StorageApp* app, File* file, const char* path, KovaThreadId thread, bool is_dir, FS_AccessMode access,
                 FS_OpenMode mode) {
  // A handle opened again without a close lets go of what it held (a failed
  // open holds its path), so that no entry is left that nothing can close.
  StorageData* owner = nullptr;
  // This must come before the path check below, or a handle that reopens its own path would find
  // itself as the holder. The entry's own kind is used for the close, as the new open may be of
  // the other kind.
  if (StorageFile* stale = registry_find(app, file, &owner); stale != nullptr) {
    close_common(app, file, stale->is_dir);
  }
  StorageData* storage = nullptr;
  // Folders are created here even for a read: an application that opens something under "/data"
  // gets its folder on first use.
  FS_Error error = gate(app, path, thread, true, &storage);
  if (error != FSE_OK) {
    return refuse(file, error);
  }
  if (StorageFile* held = registry_find_path(storage, aliased(app)); held != nullptr) {
    refuse(file, FSE_ALREADY_OPEN);
    // Held by the caller itself: waiting for a close would never end.
    file->internal_error_id = held->owner == thread ? -1 : 0;
    return false;
  }
  // Opening a folder changes nothing, so the access and mode arguments are ignored for folders
  // here and at the stamp below.
  if (!is_dir && storage->read_only && open_may_write(access, mode)) {
    return refuse(file, FSE_DENIED);
  }
  if (!is_dir && open_may_write(access, mode)) {
    stamp(storage);
  }
  // The entry and the handle's number must both be in place before the back end runs, because
  // storage_set_storage_file_data finds the handle by them and crashes when it is not registered.
  // The back end's object starts as null.
  storage->files->push_back(StorageFile{file, nullptr, aliased(app), g_next_file_id++, thread, is_dir});
  StorageFile& entry = storage->files->back();
  file->file_id = entry.id;
  const char* back = backend_path(app, storage, aliased(app));
  // A failed open keeps its entry, and so the path, until the client closes
  // the handle; the close also frees the kind's object.
  return is_dir ? storage->fs_api->dir.open(storage, file, back)
                : storage->fs_api->file.open(storage, file, back, access, mode);
}

bool close_common(StorageApp* app, File* file, bool is_dir) {
  StorageData* storage = nullptr;
  StorageFile* entry = registry_find(app, file, &storage);
  if (entry == nullptr) {
    return refuse(file, FSE_INVALID_PARAMETER);
  }
  // The back end closes first, since it can look up its object only while the entry exists. The
  // entry then goes whatever the result, so a failed close does not keep the path held.
  bool ok = is_dir ? storage->fs_api->dir.close(storage, file) : storage->fs_api->file.close(storage, file);
  registry_remove(storage, file);
  // Sent after the entry is gone and also when the back end reported an error, so a listener that
  // hears of it can count on the path being free.
  StorageEvent event{is_dir ? StorageEventTypeDirClose : StorageEventTypeFileClose};
  kova_pubsub_publish(app->client.pubsub, &event);
  return ok;
}

// Handle commands: the storage whose registry holds the handle.
template <typename F>
auto with_handle(StorageApp* app, File* file, F&& f, decltype(f(nullptr)) failed) {
  // The callback gets only the storage and captures the rest of the request. The type of the
  // failure value follows the callback's return type, which is why the callers pass uint16_t{0},
  // uint64_t{0} or false.
  StorageData* storage = nullptr;
  if (registry_find(app, file, &storage) == nullptr) {
    refuse(file, FSE_INVALID_PARAMETER);
    return failed;
  }
  return f(storage);
}

// Adds the read-only test to gate for commands that change a storage. On FSE_DENIED the storage
// has already been written to the caller's pointer.
FS_Error path_command(StorageApp* app, const char* path, KovaThreadId thread, bool create, bool write,
                      StorageData** out) {
  FS_Error error = gate(app, path, thread, create, out);
  if (error != FSE_OK) {
    return error;
  }
  if (write && (*out)->read_only) {
    return FSE_DENIED;
  }
  return FSE_OK;
}

FS_Error do_mkdir(StorageApp* app, const char* path, KovaThreadId thread) {
  StorageData* storage = nullptr;
  // Folder creation is on, so an application's first mkdir of "/data/logs" makes its own data
  // folder before "logs" is made inside it.
  FS_Error error = path_command(app, path, thread, true, true, &storage);
  if (error != FSE_OK) {
    return error;
  }
  stamp(storage);
  return storage->fs_api->common.mkdir(storage, backend_path(app, storage, aliased(app)));
}

// A file moved in one step on its own storage: both paths resolved for the
// sender, neither open. FSE_NOT_IMPLEMENTED when they lie on two storages.
FS_Error do_rename(StorageApp* app, const SADataCRename& d) {
  StorageData* from = nullptr;
  FS_Error error = gate(app, d.old_path, d.thread_id, false, &from);
  if (error != FSE_OK) return error;
  // Both forms of the old path are copied because resolving the new path reuses the two shared
  // buffers. Without the copies the back end would be asked to rename the new path to itself.
  const std::string old_aliased = aliased(app);
  const std::string old_backend = backend_path(app, from, aliased(app));
  StorageData* to = nullptr;
  error = gate(app, d.new_path, d.thread_id, false, &to);
  if (error != FSE_OK) return error;
  // The back end is given one storage for both paths, so a move between /ext and /bkp ends here,
  // before anything is stamped or changed.
  if (to != from) return FSE_NOT_IMPLEMENTED;
  if (from->read_only) return FSE_DENIED;
  if (registry_find_path(from, old_aliased.c_str()) != nullptr || registry_find_path(to, aliased(app)) != nullptr) {
    return FSE_ALREADY_OPEN;
  }
  stamp(from);
  return from->fs_api->common.rename(from, old_backend.c_str(), backend_path(app, to, aliased(app)));
}

bool equivalent(StorageApp* app, const SADataCEquivPath& d) {
  // Works on strings of its own because two resolved paths are needed at once. Trailing slashes
  // are cut so that "/ext/a/" and "/ext/a" compare alike; the caller must free the result.
  auto prepare = [&](const char* path) {
    KovaString* s = kova_string_alloc_set_str(path);
    while (kova_string_size(s) > 0 && kova_string_end_with_str(s, "/")) {
      kova_string_left(s, kova_string_size(s) - 1);
    }
    storage_process_alias(app, s, d.thread_id, false);
    return s;
  };
  KovaString* a = prepare(d.path1);
  KovaString* b = prepare(d.path2);
  // Asks whether the second path lies in the first, or is the same, by cutting it to the first
  // one's length. With "/ext/a" the first becomes "/ext/a/", 7 characters: "/ext/a/x/" is cut to
  // "/ext/a/" and matches, while "/ext/ab/" is cut to "/ext/ab" and does not. The added slash
  // makes that difference.
  if (d.check_subdir) {
    kova_string_push_back(a, '/');
    kova_string_push_back(b, '/');
    kova_string_left(b, kova_string_size(a));
  }
  StorageType ta = storage_get_type_by_path(kova_string_get_cstr(a));
  StorageType tb = storage_get_type_by_path(kova_string_get_cstr(b));
  bool result = false;
  // Paths on different storages, on none, or on one that is not mounted count as not equivalent.
  // The comparison itself is left to the back end, which here gets the paths with their "/ext" or
  // "/bkp" names.
  if (ta != ST_MAX && ta == tb && app->storage[ta].status == StorageStatusOK) {
    result = app->storage[ta].fs_api->common.equivalent_path(kova_string_get_cstr(a), kova_string_get_cstr(b));
  }
  kova_string_free(a);
  kova_string_free(b);
  return result;
}

}  // namespace

const char* storage_data_status_text(StorageStatus status) {
  switch (status) {
    case StorageStatusOK: return "ok";
    case StorageStatusNotReady: return "not ready";
    case StorageStatusNotMounted: return "not mounted";
    case StorageStatusNoFS: return "no filesystem";
    case StorageStatusNotAccessible: return "not accessible";
    case StorageStatusErrorInternal: return "internal";
  }
  return "unknown";
}

StorageType storage_get_type_by_path(const char* path) {
  if (prefix_then_separator(path, "/ext")) return ST_EXT;
  if (prefix_then_separator(path, "/bkp")) return ST_BKP;
  return ST_MAX;
}

// Rewrites the string in place: for an application "foo", "/data/x" becomes "/ext/apps_data/foo/x"
// and "/assets/x" becomes "/ext/apps_assets/foo/x". Other paths stay as they are. The app may be
// null, and then no folder is created.
void storage_process_alias(StorageApp* app, KovaString* path, KovaThreadId thread_id, bool create_folders) {
  const char* appid = kova_thread_get_appid(thread_id);
  const char* text = kova_string_get_cstr(path);
  // "/data" must end there or be followed by "/": "/datax" is no alias, or
  // it would reach another application's folder.
  if (prefix_then_separator(text, "/data")) {
    KovaString* folder = kova_string_alloc_printf("/ext/apps_data/%s", appid);
    // The 5 is the length of "/data", as the 7 further down is that of "/assets"; what follows the
    // alias is kept.
    kova_string_replace_at(path, 0, 5, kova_string_get_cstr(folder));
    if (create_folders && app != nullptr) {
      StorageData* ext = &app->storage[ST_EXT];
      if (ext->status == StorageStatusOK) {
        KovaString* back = kova_string_alloc_printf("%s/apps_data/%s", ext->fs_api->storage.prefix(ext), appid);
        // The folders are made only when the application's own one is missing and /ext may be
        // written. The parent goes first because the second folder lies inside it. The results are
        // not looked at: the parent often exists already, and a real failure shows in the command
        // that follows.
        if (ext->fs_api->common.stat(ext, kova_string_get_cstr(back), nullptr) != FSE_OK && !ext->read_only) {
          KovaString* parent = kova_string_alloc_printf("%s/apps_data", ext->fs_api->storage.prefix(ext));
          ext->fs_api->common.mkdir(ext, kova_string_get_cstr(parent));
          ext->fs_api->common.mkdir(ext, kova_string_get_cstr(back));
          kova_string_free(parent);
        }
        kova_string_free(back);
      }
    }
    kova_string_free(folder);
  } else if (prefix_then_separator(text, "/assets")) {
    KovaString* folder = kova_string_alloc_printf("/ext/apps_assets/%s", appid);
    kova_string_replace_at(path, 0, 7, kova_string_get_cstr(folder));
    kova_string_free(folder);
  }
}

// Starts the card and mounts the backup (read-only once checked) and then
// the external partition; what fails keeps its status for storage_sd_status.
void storage_mount_card(StorageApp* app) {
  // The steps are chained: when the card's start, the backup's mount or its check fails, the
  // external partition is not mounted at all.
  StorageData* bkp = &app->storage[ST_BKP];
  StorageData* ext = &app->storage[ST_EXT];
  int bsp = storage_ext_init_bsp();
  if (bsp != 0) {
    KOVA_LOG_E(TAG, "Storage bsp init failed: %d", bsp);
  } else if (storage_ext_mount(bkp) != FSE_OK) {
    KOVA_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(bkp->status));
  } else {
    uint64_t total = 0;
    uint64_t free_space = 0;
    // Reading the space shows that the file system answers, and also gives the size for the next
    // test.
    if (bkp->fs_api->common.fs_info(bkp, bkp->fs_api->storage.prefix(bkp), &total, &free_space) != FSE_OK) {
      KOVA_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(bkp->status));
      storage_ext_unmount(bkp);
    } else if (total > 0x200FFFFFull) {
      KOVA_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
                 static_cast<unsigned long long>(total >> 20));
      storage_ext_unmount(bkp);
    } else {
      // Set only after the checks, and before /ext is tried, so the backup is protected even when
      // /ext fails. From here on writes, removes, renames, new folders and formatting on /bkp are
      // denied until the flag is cleared.
      bkp->read_only = true;
      if (storage_ext_mount(ext) != FSE_OK) {
        KOVA_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext->status));
      }
    }
  }
}

namespace {

constexpr uint32_t kCardRetryMs = 1000;

// The card has no detect line: a pulled card shows as one that stopped
// answering. Then the next request starts it again and mounts both
// partitions, and while it stays out this is tried at most once a second;
// what it answers meanwhile is FSE_NOT_READY. Handles of the lost mount
// fail until they are closed.
void card_recover(StorageApp* app) {
  if (kova_hal_sd_alive()) return;
  const bool mounted = app->storage[ST_BKP].status == StorageStatusOK || app->storage[ST_EXT].status == StorageStatusOK;
  if (!mounted && !app->card_lost) return;  // it never mounted: the supervisor sees to that
  const uint32_t now = kova_get_tick();
  // The unsigned difference stays right when the tick counter wraps: a last try at 0xFFFFFFFB and
  // a present tick of 5 give 10.
  if (app->card_lost && now - app->card_retry_tick < kova_ms_to_ticks(kCardRetryMs)) return;
  if (!app->card_lost) KOVA_LOG_W(TAG, "Card lost, starting it again");
  app->card_lost = true;
  app->card_retry_tick = now;
  // Both storages go back to not ready first, because the mount may stop at the backup and would
  // otherwise leave /ext with its old status. The lists of open handles are kept, so clients can
  // still close them.
  for (StorageData& data : app->storage) {
    if (data.status == StorageStatusOK) storage_ext_unmount(&data);
    data.read_only = false;
    data.status = StorageStatusNotReady;
  }
  storage_mount_card(app);
  // One partition is not enough: card_lost stays set until both are mounted.
  if (app->storage[ST_BKP].status == StorageStatusOK && app->storage[ST_EXT].status == StorageStatusOK) {
    app->card_lost = false;
    KOVA_LOG_I(TAG, "Card mounted again");
  }
}

}  // namespace

StorageApp* storage_app_alloc(void) {
  auto* app = static_cast<StorageApp*>(malloc(sizeof(StorageApp)));
  app->client.message_queue = kova_message_queue_alloc(8, sizeof(StorageMessage));
  app->client.pubsub = kova_pubsub_alloc();
  app->path_aliased = kova_string_alloc();
  kova_string_reserve(app->path_aliased, 256);
  app->path_storage = kova_string_alloc();
  kova_string_reserve(app->path_storage, 256);
  app->card_lost = false;
  app->card_retry_tick = 0;
  for (StorageData& storage : app->storage) {
    storage.status = StorageStatusNotReady;
    // The app comes from malloc, which runs no constructors, so the lists are held by pointer and
    // made with new.
    storage.files = new std::list<StorageFile>;
    stamp(&storage);
  }
  // The mount works through each storage's fs_api, so this setup has to come before it.
  storage_ext_init(&app->storage[ST_BKP], 0);
  storage_ext_init(&app->storage[ST_EXT], 1);

  // A failed mount does not stop the service. It starts all the same, answers FSE_NOT_READY and
  // lets clients ask for the status or a new start.
  storage_mount_card(app);
  storage_posix_api_init(&app->client);
  return app;
}

int32_t storage_srv(void*) {
  StorageApp* app = storage_app_alloc();
  // The record appears only after the first mount attempt, so a client that gets it sees the
  // outcome of that attempt and not a half-built service.
  kova_record_create(RECORD_STORAGE, &app->client);
  for (;;) {
    StorageMessage message;
    kova_check(kova_message_queue_get(app->client.message_queue, &message, KovaWaitForever) == KovaStatusOk);
    storage_process_message(app, &message);
  }
}

void storage_process_message(StorageApp* app, StorageMessage* message) {
  SAData& d = *message->data;
  SAReturn& r = *message->return_data;
  StorageData* storage = nullptr;
  // The remount command starts the card itself, so recovery is left out for it; otherwise one
  // request could start the card twice.
  if (message->command != StorageCommandSDRemount) card_recover(app);
  switch (message->command) {
    case StorageCommandFileOpen:
      r.bool_value = open_common(app, d.fopen.file, d.fopen.path, d.fopen.thread_id, false, d.fopen.access_mode,
                                 d.fopen.open_mode);
      break;
    case StorageCommandFileClose: r.bool_value = close_common(app, d.file.file, false); break;
    case StorageCommandFileRead:
      r.uint16_value = with_handle(
          app, d.fread.file,
          [&](StorageData* s) {
            return static_cast<uint16_t>(s->fs_api->file.read(s, d.fread.file, d.fread.buff, d.fread.bytes_to_read));
          },
          uint16_t{0});
      break;
    case StorageCommandFileWrite:
      r.uint16_value = with_handle(
          app, d.fwrite.file,
          [&](StorageData* s) -> uint16_t {
            // Tested on each write as well as at the open, because StorageCommandBackupReadOnly
            // can turn the flag on while a file is open for writing.
            if (s->read_only) {
              refuse(d.fwrite.file, FSE_DENIED);
              return 0;
            }
            stamp(s);
            return static_cast<uint16_t>(
                s->fs_api->file.write(s, d.fwrite.file, d.fwrite.buff, d.fwrite.bytes_to_write));
          },
          uint16_t{0});
      break;
    case StorageCommandFileSeek:
      r.bool_value = with_handle(
          app, d.fseek.file,
          [&](StorageData* s) { return s->fs_api->file.seek(s, d.fseek.file, d.fseek.offset, d.fseek.from_start); },
          false);
      break;
    case StorageCommandFileTell:
      r.uint64_value = with_handle(
          app, d.file.file, [&](StorageData* s) { return s->fs_api->file.tell(s, d.file.file); }, uint64_t{0});
      break;
    case StorageCommandFileTruncate:
    case StorageCommandFileSync: {
      bool truncate = message->command == StorageCommandFileTruncate;
      r.bool_value = with_handle(
          app, d.file.file,
          [&](StorageData* s) {
            // The same holds for truncate and sync: once the storage is read-only, both are denied
            // even on a handle opened before.
            if (s->read_only) return refuse(d.file.file, FSE_DENIED);
            stamp(s);
            return truncate ? s->fs_api->file.truncate(s, d.file.file) : s->fs_api->file.sync(s, d.file.file);
          },
          false);
      break;
    }
    case StorageCommandFileSize:
      r.uint64_value = with_handle(
          app, d.file.file, [&](StorageData* s) { return s->fs_api->file.size(s, d.file.file); }, uint64_t{0});
      break;
    case StorageCommandFileEof:
      r.bool_value = with_handle(
          app, d.file.file, [&](StorageData* s) { return s->fs_api->file.eof(s, d.file.file); }, false);
      break;
    case StorageCommandDirOpen:
      // The access and mode only fill the argument list; open_common does not use them for
      // folders.
      r.bool_value =
          open_common(app, d.dopen.file, d.dopen.path, d.dopen.thread_id, true, FSAM_READ, FSOM_OPEN_EXISTING);
      break;
    case StorageCommandDirClose: r.bool_value = close_common(app, d.file.file, true); break;
    case StorageCommandDirRead:
      r.bool_value = with_handle(
          app, d.dread.file,
          [&](StorageData* s) {
            return s->fs_api->dir.read(s, d.dread.file, d.dread.fileinfo, d.dread.name, d.dread.name_length);
          },
          false);
      break;
    case StorageCommandDirRewind:
      r.bool_value = with_handle(
          app, d.file.file, [&](StorageData* s) { return s->fs_api->dir.rewind(s, d.file.file); }, false);
      break;
    case StorageCommandCommonTimestamp:
      r.error_value = gate(app, d.ctimestamp.path, d.ctimestamp.thread_id, false, &storage);
      if (r.error_value == FSE_OK) *d.ctimestamp.timestamp = storage->timestamp;
      break;
    case StorageCommandCommonStat:
      // Folder creation is off for questions such as this one, so asking about a path under
      // "/data" does not change the card.
      r.error_value = gate(app, d.cstat.path, d.cstat.thread_id, false, &storage);
      if (r.error_value == FSE_OK) {
        r.error_value =
            storage->fs_api->common.stat(storage, backend_path(app, storage, aliased(app)), d.cstat.fileinfo);
      }
      break;
    case StorageCommandCommonRemove:
      r.error_value = gate(app, d.path.path, d.path.thread_id, false, &storage);
      if (r.error_value == FSE_OK) {
        // The open test comes first, so an open file on a read-only storage is reported as
        // FSE_ALREADY_OPEN and not as FSE_DENIED.
        if (registry_find_path(storage, aliased(app)) != nullptr) {
          r.error_value = FSE_ALREADY_OPEN;
        } else if (storage->read_only) {
          r.error_value = FSE_DENIED;
        } else {
          stamp(storage);
          r.error_value = storage->fs_api->common.remove(storage, backend_path(app, storage, aliased(app)));
        }
      }
      break;
    case StorageCommandCommonMkDir: r.error_value = do_mkdir(app, d.path.path, d.path.thread_id); break;
    case StorageCommandCommonRename: r.error_value = do_rename(app, d.crename); break;
    case StorageCommandCommonFSInfo:
      r.error_value = gate(app, d.cfsinfo.fs_path, d.cfsinfo.thread_id, false, &storage);
      if (r.error_value == FSE_OK) {
        if (d.cfsinfo.is_read_only != nullptr) *d.cfsinfo.is_read_only = storage->read_only;
        r.error_value = storage->fs_api->common.fs_info(storage, backend_path(app, storage, aliased(app)),
                                                        d.cfsinfo.total_space, d.cfsinfo.free_space);
      }
      break;
    case StorageCommandSDFormat: {
      // Resolves the path without gate, which would answer FSE_NOT_READY for a storage that did
      // not mount, and that is the one a format is needed for.
      kova_string_set_str(app->path_aliased, d.path.path);
      storage_process_alias(app, app->path_aliased, d.path.thread_id, false);
      storage = storage_of(app, aliased(app));
      if (storage == nullptr) {
        r.error_value = FSE_INVALID_NAME;
      } else if (storage->read_only) {
        r.error_value = FSE_DENIED;
      } else {
        r.error_value = storage->fs_api->storage.format(storage);
        stamp(storage);
      }
      break;
    }
    case StorageCommandSDMakePartitions:
      // Partitions concern the whole card, so exactly "/" is accepted and no alias or storage is
      // looked up.
      if (std::strcmp(d.path.path, "/") != 0) {
        r.error_value = FSE_INVALID_NAME;
      } else if (app->storage[ST_EXT].read_only ||
                 (app->storage[ST_BKP].read_only && app->storage[ST_EXT].status == StorageStatusOK)) {
        // The backup is kept from a working card; a card whose /ext never got
        // its file system (a setup that broke off) may be made again.
        r.error_value = FSE_DENIED;
      } else {
        r.error_value = storage_ext_mk_partititons();
        // Both storages lie on the card that was just repartitioned, so both are stamped, whatever
        // the result.
        stamp(&app->storage[ST_BKP]);
        stamp(&app->storage[ST_EXT]);
      }
      break;
    case StorageCommandSDUnmount:
    case StorageCommandSDMount: {
      bool mount = message->command == StorageCommandSDMount;
      r.error_value = path_command(app, d.path.path, d.path.thread_id, false, true, &storage);
      if (r.error_value == FSE_OK) {
        r.error_value = mount ? storage->fs_api->storage.mount(storage) : storage->fs_api->storage.unmount(storage);
        stamp(storage);
      }
      break;
    }
    case StorageCommandSDRemount:
      // Only a card without open files on a failed storage is started again.
      if (app->storage[ST_BKP].status == StorageStatusOK && app->storage[ST_EXT].status == StorageStatusOK) {
        // A working card is left alone, so the command may be sent again and again without
        // disturbing it.
        r.error_value = FSE_OK;
      } else if (!app->storage[ST_BKP].files->empty() || !app->storage[ST_EXT].files->empty()) {
        r.error_value = FSE_DENIED;
      } else {
        // The same reset as in card_recover: a storage the mount does not reach must not keep an
        // old status or read-only flag.
        for (StorageData& data : app->storage) {
          if (data.status == StorageStatusOK) storage_ext_unmount(&data);
          data.read_only = false;
          data.status = StorageStatusNotReady;
        }
        storage_mount_card(app);
        const bool ok =
            app->storage[ST_BKP].status == StorageStatusOK && app->storage[ST_EXT].status == StorageStatusOK;
        r.error_value = ok ? FSE_OK : FSE_NOT_READY;
      }
      break;
    case StorageCommandSDInfo:
      r.error_value = gate(app, d.sdinfo.path, d.sdinfo.thread_id, false, &storage);
      if (r.error_value == FSE_OK) {
        r.error_value = storage->fs_api->storage.info(storage, d.sdinfo.info);
        stamp(storage);
      }
      break;
    case StorageCommandSDStatus: r.error_value = gate(app, d.path.path, d.path.thread_id, false, &storage); break;
    case StorageCommandCommonResolvePath:
      // The answer is the caller's own string, changed in place. Folders are created here, so the
      // resolved path can be used for writing straight away.
      storage_process_alias(app, d.cresolvepath.path, d.cresolvepath.thread_id, true);
      break;
    case StorageCommandCommonEquivalentPath: r.bool_value = equivalent(app, d.cequivpath); break;
    case StorageCommandBackupReadOnly:
      // Changes only the flag, with no new mount. Files already open on /bkp feel it at their next
      // write, truncate or sync.
      app->storage[ST_BKP].read_only = d.readonly.readonly;
      r.bool_value = true;
      break;
  }
  kova_string_reset(app->path_aliased);
  kova_string_reset(app->path_storage);
  // This has to be last. The sender waits on the lock and owns the data and the reply, so after
  // the unlock neither may be touched: they may be gone already.
  api_lock_unlock(message->lock);
}

// For the back end, during a call on a registered handle. An entry whose object was not set yet
// gives null, while an unknown handle crashes.
void* storage_get_storage_file_data(const File* file, StorageData* storage) {
  for (StorageFile& entry : *storage->files) {
    if (entry.file == file && entry.id == file->file_id) return entry.file_data;
  }
  kova_crash("storage file is not registered");
}

// Stores the pointer without freeing an earlier one; the object stays the back end's to free.
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
  for (StorageFile& entry : *storage->files) {
    if (entry.file == file && entry.id == file->file_id) {
      entry.file_data = file_data;
      return;
    }
  }
  kova_crash("storage file is not registered");
}
