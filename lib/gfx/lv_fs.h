// File-system drivers and the calls over them.
#pragma once

#include <cstdint>

// Defines the table of callbacks a driver fills in and the records through which a program uses
// it. A driver is zeroed with lv_fs_drv_init, given its letter and callbacks, then registered;
// operations left null report LV_FS_RES_NOT_IMP. Opening ties a file or directory record to one
// driver, and the calls after that take the record instead of a path.
typedef enum : uint8_t {
  LV_FS_RES_OK = 0,
  LV_FS_RES_HW_ERR,
  LV_FS_RES_FS_ERR,
  LV_FS_RES_NOT_EX,
  LV_FS_RES_FULL,
  LV_FS_RES_LOCKED,
  LV_FS_RES_DENIED,
  LV_FS_RES_BUSY,
  LV_FS_RES_TOUT,
  LV_FS_RES_NOT_IMP,
  LV_FS_RES_OUT_OF_MEM,
  LV_FS_RES_INV_PARAM,
  LV_FS_RES_UNKNOWN,
} lv_fs_res_t;
// Separate bits, so both can be asked for at once: 0x01 | 0x02 is 0x03.
typedef enum : uint8_t {
  LV_FS_MODE_WR = 0x01,
  LV_FS_MODE_RD = 0x02,
} lv_fs_mode_t;
typedef enum : uint8_t {
  LV_FS_SEEK_SET = 0x00,
  LV_FS_SEEK_CUR = 0x01,
  LV_FS_SEEK_END = 0x02,
} lv_fs_whence_t;

typedef struct lv_fs_drv_t lv_fs_drv_t;
struct lv_fs_drv_t {
  char letter;
  uint32_t cache_size;
  // May be null, which means ready; asked at each open, not at registration.
  bool (*ready_cb)(lv_fs_drv_t* drv);
  // The path comes without the letter and colon; a null return means failure.
  void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
  lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
  lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
  lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw);
  lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
  lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
  void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
  lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
  lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
  void* user_data;
};
// The handle belongs to the driver and is only passed back to it; a null drv means not open.
typedef struct {
  void* file_d;
  lv_fs_drv_t* drv;
} lv_fs_file_t;
typedef struct {
  void* dir_d;
  lv_fs_drv_t* drv;
} lv_fs_dir_t;

void lv_fs_drv_init(lv_fs_drv_t* drv);
// Keeps the pointer: the record must live as long as the library uses it.
void lv_fs_drv_register(lv_fs_drv_t* drv);
// Null when the letter has no driver; ready_cb is not asked.
lv_fs_drv_t* lv_fs_get_drv(char letter);
// Paths are "<letter>:<path of the driver>".
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
// br may be null; otherwise it is set to 0 before the driver is called.
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path);
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p);
