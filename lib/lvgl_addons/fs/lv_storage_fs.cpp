/*
 * Connects the graphics library's file calls to the storage client. Initialisation fills one
 * static driver with callbacks and registers it; the library then hands back to them the File
 * pointers that the two open callbacks returned. An open keeps its File only if the storage
 * accepts the path, and otherwise frees it and returns null. The matching close frees it whatever
 * the storage answers, so a handle is dead after one close. The storage record travels in
 * user_data, which only the open callbacks need.
 */
#include "lv_storage_fs.h"

#include "kova/core/record.h"
#include "storage/client/storage.h"

lv_fs_drv_t lv_storage_fs_driver;

void lv_storage_driver_init(void) {
  lv_fs_drv_t* drv = &lv_storage_fs_driver;
  lv_fs_drv_init(drv);
  drv->letter = 'C';
  // With no cache in the library, reads go straight to the storage.
  drv->cache_size = 0;
  drv->ready_cb = nullptr;
  drv->open_cb = lv_storage_fs_open;
  drv->close_cb = lv_storage_fs_close;
  drv->read_cb = lv_storage_fs_read;
  drv->write_cb = lv_storage_fs_write;
  drv->seek_cb = lv_storage_fs_seek;
  drv->tell_cb = lv_storage_fs_tell;
  drv->dir_open_cb = lv_storage_fs_dir_open;
  drv->dir_read_cb = lv_storage_fs_dir_read;
  drv->dir_close_cb = lv_storage_fs_dir_close;
  // Set before registration, because the open callbacks take the storage from here.
  drv->user_data = kova_record_open(RECORD_STORAGE);
  lv_fs_drv_register(drv);
}

lv_fs_res_t lv_storage_fs_convert_res(bool storage_ok) { return storage_ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR; }

static Storage* storage_of(lv_fs_drv_t* drv) { return static_cast<Storage*>(drv->user_data); }

void* lv_storage_fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
  File* file = storage_file_alloc(storage_of(drv));
  // Any mode other than plain reading, write-only included, opens the file for both reading and
  // writing.
  FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
  if (!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
    storage_file_free(file);
    return nullptr;
  }
  return file;
}

lv_fs_res_t lv_storage_fs_close(lv_fs_drv_t*, void* file) {
  // The result is kept first, since the File is gone by the time it is converted.
  bool ok = storage_file_close(static_cast<File*>(file));
  storage_file_free(static_cast<File*>(file));
  return lv_storage_fs_convert_res(ok);
}

lv_fs_res_t lv_storage_fs_read(lv_fs_drv_t*, void* file, void* buffer, uint32_t count, uint32_t* read_count) {
  *read_count = uint32_t(storage_file_read(static_cast<File*>(file), buffer, count));
  return LV_FS_RES_OK;
}

lv_fs_res_t lv_storage_fs_write(lv_fs_drv_t*, void* file, const void* buffer, uint32_t count, uint32_t* written_count) {
  *written_count = uint32_t(storage_file_write(static_cast<File*>(file), buffer, count));
  return LV_FS_RES_OK;
}

lv_fs_res_t lv_storage_fs_seek(lv_fs_drv_t*, void* file, uint32_t pos, lv_fs_whence_t whence) {
  auto* f = static_cast<File*>(file);
  uint64_t target = 0;
  switch (whence) {
    case LV_FS_SEEK_SET: target = pos; break;
    case LV_FS_SEEK_CUR: target = storage_file_tell(f) + pos; break;
    // Here pos counts back from the end: in a file of 100 bytes, 30 gives 70, and 130 stops at 0.
    case LV_FS_SEEK_END: {
      uint64_t size = storage_file_size(f);
      target = pos <= size ? size - pos : 0;
      break;
    }
    default: target = 0; break;
  }
  // The storage seeks within 32 bits; beyond is an error, not a wrap.
  if (target > UINT32_MAX) return LV_FS_RES_HW_ERR;
  return lv_storage_fs_convert_res(storage_file_seek(f, uint32_t(target), true));
}

lv_fs_res_t lv_storage_fs_tell(lv_fs_drv_t*, void* file, uint32_t* pos) {
  *pos = uint32_t(storage_file_tell(static_cast<File*>(file)));
  return LV_FS_RES_OK;
}

void* lv_storage_fs_dir_open(lv_fs_drv_t* drv, const char* path) {
  File* dir = storage_file_alloc(storage_of(drv));
  if (!storage_dir_open(dir, path)) {
    storage_file_free(dir);
    return nullptr;
  }
  return dir;
}

lv_fs_res_t lv_storage_fs_dir_read(lv_fs_drv_t*, void* dir, char* name, uint32_t name_length) {
  // Clamped because a bare cast would wrap: a buffer of 65536 bytes would be passed on as length
  // 0.
  uint16_t length = name_length > UINT16_MAX ? UINT16_MAX : uint16_t(name_length);
  return lv_storage_fs_convert_res(storage_dir_read(static_cast<File*>(dir), nullptr, name, length));
}

lv_fs_res_t lv_storage_fs_dir_close(lv_fs_drv_t*, void* dir) {
  bool ok = storage_dir_close(static_cast<File*>(dir));
  storage_file_free(static_cast<File*>(dir));
  return lv_storage_fs_convert_res(ok);
}
