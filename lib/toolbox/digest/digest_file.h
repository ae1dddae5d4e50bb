// MD5 and SHA-256 of a whole storage file. `file` is a closed File; the
// path is opened on it and closed again. `file_error` (may be null)
// receives the FS_Error. The string forms write lower-case hex into
// `output`, only when the digest succeeded.
#pragma once
#include <cstdint>
#include "kova/core/string.h"
#include "storage/client/storage.h"
#include "toolbox/digest/md5_calc.h"
#include "toolbox/digest/sha256_calc.h"

bool md5_calc_file(File* file, const char* path, uint8_t output[MD5_CALC_DIGEST_SIZE], FS_Error* file_error);
bool sha256_calc_file(File* file, const char* path, uint8_t output[SHA256_CALC_DIGEST_SIZE], FS_Error* file_error);
bool md5_string_calc_file(File* file, const char* path, KovaString* output, FS_Error* file_error);
bool sha256_string_calc_file(File* file, const char* path, KovaString* output, FS_Error* file_error);
