// File-system drivers by drive letter, and the file calls that use them.
#include <cstring>

#include "lv_private.h"

// Routes file and directory calls to drivers that lv_global lists by letter. Opening splits the
// path, looks up the driver and stores it with the driver's own handle in the caller's record; the
// later calls work from that record alone. Closing clears both fields, so a null driver marks a
// record that is not open. A driver has to be registered before a path with its letter can be
// opened.
void lv_fs_drv_init(lv_fs_drv_t* drv) { memset(drv, 0, sizeof(*drv)); }

void lv_fs_drv_register(lv_fs_drv_t* drv) {
  // The list grows by one pointer for each driver; the count goes up as the slot is filled, so it
  // equals the entries in use.
  lv_global.fs_drvs =
      static_cast<lv_fs_drv_t**>(lv_realloc(lv_global.fs_drvs, (lv_global.fs_drv_cnt + 1) * sizeof(lv_fs_drv_t*)));
  lv_global.fs_drvs[lv_global.fs_drv_cnt++] = drv;
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
  // The newest registration of a letter wins.
  for (uint32_t i = lv_global.fs_drv_cnt; i-- > 0;) {
    if (lv_global.fs_drvs[i]->letter == letter) return lv_global.fs_drvs[i];
  }
  return nullptr;
}

// The driver of "<letter>:<path>" and the path after the colon.
static lv_fs_drv_t* drv_of(const char* path, const char** rest) {
  // The order matters: path[1] is read only once path[0] is known not to be the terminator.
  // "S:/a.bin" gives the letter S and the rest "/a.bin".
  if (path == nullptr || path[0] == '\0' || path[1] != ':') return nullptr;
  lv_fs_drv_t* drv = lv_fs_get_drv(path[0]);
  // A driver without ready_cb counts as ready. One that is not ready looks to the caller like an
  // unknown letter: LV_FS_RES_NOT_EX.
  if (drv == nullptr || (drv->ready_cb != nullptr && !drv->ready_cb(drv))) return nullptr;
  *rest = path + 2;
  return drv;
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
  // Cleared first, so that after a failed open the other calls refuse the record with
  // LV_FS_RES_INV_PARAM.
  file_p->file_d = nullptr;
  file_p->drv = nullptr;
  const char* rest = nullptr;
  lv_fs_drv_t* drv = drv_of(path, &rest);
  if (drv == nullptr) return LV_FS_RES_NOT_EX;
  if (drv->open_cb == nullptr) return LV_FS_RES_NOT_IMP;
  void* f = drv->open_cb(drv, rest, mode);
  // Null is the only failure a driver can report here, so a driver that uses numbers as handles
  // must not hand out 0.
  if (f == nullptr) return LV_FS_RES_UNKNOWN;
  file_p->file_d = f;
  file_p->drv = drv;
  return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
  if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
  lv_fs_res_t res =
      file_p->drv->close_cb != nullptr ? file_p->drv->close_cb(file_p->drv, file_p->file_d) : LV_FS_RES_NOT_IMP;
  // Cleared whatever close_cb returned: a failed close cannot be tried again through this record.
  file_p->file_d = nullptr;
  file_p->drv = nullptr;
  return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
  uint32_t dummy = 0;
  // Gives the driver a valid place for the count when the caller does not want it.
  if (br == nullptr) br = &dummy;
  *br = 0;
  if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
  if (file_p->drv->read_cb == nullptr) return LV_FS_RES_NOT_IMP;
  return file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
  uint32_t dummy = 0;
  if (bw == nullptr) bw = &dummy;
  *bw = 0;
  if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
  if (file_p->drv->write_cb == nullptr) return LV_FS_RES_NOT_IMP;
  return file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, bw);
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
  if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
  if (file_p->drv->seek_cb == nullptr) return LV_FS_RES_NOT_IMP;
  return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
  *pos = 0;
  if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
  if (file_p->drv->tell_cb == nullptr) return LV_FS_RES_NOT_IMP;
  return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path) {
  rddir_p->dir_d = nullptr;
  rddir_p->drv = nullptr;
  const char* rest = nullptr;
  lv_fs_drv_t* drv = drv_of(path, &rest);
  if (drv == nullptr) return LV_FS_RES_NOT_EX;
  if (drv->dir_open_cb == nullptr) return LV_FS_RES_NOT_IMP;
  void* d = drv->dir_open_cb(drv, rest);
  if (d == nullptr) return LV_FS_RES_UNKNOWN;
  rddir_p->dir_d = d;
  rddir_p->drv = drv;
  return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len) {
  // The name is emptied before the checks, so a refused call still leaves a valid string.
  if (fn_len > 0) fn[0] = '\0';
  if (rddir_p->drv == nullptr || fn_len == 0) return LV_FS_RES_INV_PARAM;
  if (rddir_p->drv->dir_read_cb == nullptr) return LV_FS_RES_NOT_IMP;
  return rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p) {
  if (rddir_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
  lv_fs_res_t res = rddir_p->drv->dir_close_cb != nullptr ? rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d)
                                                          : LV_FS_RES_NOT_IMP;
  rddir_p->dir_d = nullptr;
  rddir_p->drv = nullptr;
  return res;
}
