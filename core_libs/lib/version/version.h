// The build record compiled into the firmware.
#pragma once

#include <cstdint>

typedef struct {
  uint16_t magic;
  uint8_t major;
  uint8_t minor;
  const char* git_hash;
  const char* git_branch;
  const char* build_date;
  const char* version;
  uint8_t target;
  bool build_is_dirty;
  const char* firmware_origin;
  const char* git_origin;
} Version;

constexpr uint16_t kVersionMagic = 0xBE40;

const Version* version_get(void);
// Each getter falls back to the build's default when given no record.
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
