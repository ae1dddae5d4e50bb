// The graphics library's file-system driver "C:" over the storage service:
// "C:/ext/images/a.bin" reaches the storage client as "/ext/images/a.bin".
// File and directory handles are the storage client's File handles; files
// are only opened, never created. Every call is a synchronous storage
// request from the calling thread.
#pragma once

#include "lvgl.h"

extern lv_fs_drv_t lv_storage_fs_driver;

// Opens the record "storage" (kept for ever) and registers the driver.
void lv_storage_driver_init(void);

// The driver's callbacks.
lv_fs_res_t lv_storage_fs_convert_res(bool storage_ok);
void* lv_storage_fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_storage_fs_close(lv_fs_drv_t* drv, void* file);
lv_fs_res_t lv_storage_fs_read(lv_fs_drv_t* drv, void* file, void* buffer, uint32_t count, uint32_t* read_count);
lv_fs_res_t lv_storage_fs_write(lv_fs_drv_t* drv, void* file, const void* buffer, uint32_t count,
                                uint32_t* written_count);
lv_fs_res_t lv_storage_fs_seek(lv_fs_drv_t* drv, void* file, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_storage_fs_tell(lv_fs_drv_t* drv, void* file, uint32_t* pos);
void* lv_storage_fs_dir_open(lv_fs_drv_t* drv, const char* path);
lv_fs_res_t lv_storage_fs_dir_read(lv_fs_drv_t* drv, void* dir, char* name, uint32_t name_length);
lv_fs_res_t lv_storage_fs_dir_close(lv_fs_drv_t* drv, void* dir);
