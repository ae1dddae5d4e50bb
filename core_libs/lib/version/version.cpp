/*
 * Holds one constant build record and reads fields from it or from a record the caller supplies.
 * The build header may define the texts; each one it leaves out becomes "unknown", so the text
 * fields are never null in the built-in record.
 */
#include "version/version.h"

#include "version_build.h"

#ifndef TAVO_GIT_HASH
#define TAVO_GIT_HASH "unknown"
#endif
#ifndef TAVO_VERSION
#define TAVO_VERSION "unknown"
#endif
#ifndef TAVO_GIT_BRANCH
#define TAVO_GIT_BRANCH "unknown"
#endif
#ifndef TAVO_BUILD_DATE
#define TAVO_BUILD_DATE "unknown"
#endif
#ifndef TAVO_GIT_ORIGIN
#define TAVO_GIT_ORIGIN "unknown"
#endif

namespace {
// Positional, so the values must follow the field order of Version: magic, major, minor, four
// texts, target 52, the dirty flag, then the two origins.
constexpr Version kFirmware = {kVersionMagic, 1,  1,     TAVO_GIT_HASH, TAVO_GIT_BRANCH, TAVO_BUILD_DATE,
                               TAVO_VERSION,  52, false, "Official",    TAVO_GIT_ORIGIN};
}

const Version* version_get(void) { return &kFirmware; }
const char* version_get_githash(const Version* v) { return v ? v->git_hash : kFirmware.git_hash; }
const char* version_get_gitbranch(const Version* v) { return v ? v->git_branch : kFirmware.git_branch; }
// Version has no field for this, so the answer is "0" whatever record is passed.
const char* version_get_gitbranchnum(const Version*) { return "0"; }
const char* version_get_builddate(const Version* v) { return v ? v->build_date : kFirmware.build_date; }
const char* version_get_version(const Version* v) { return v ? v->version : kFirmware.version; }
const char* version_get_firmware_origin(const Version* v) { return v ? v->firmware_origin : kFirmware.firmware_origin; }
const char* version_get_git_origin(const Version* v) { return v ? v->git_origin : kFirmware.git_origin; }
uint8_t version_get_target(const Version* v) { return v ? v->target : kFirmware.target; }
bool version_get_dirty_flag(const Version* v) { return v ? v->build_is_dirty : kFirmware.build_is_dirty; }
