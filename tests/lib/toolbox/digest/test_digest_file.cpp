/*
 * Checks CRC-32, MD5 and SHA-256 of files on the storage against known values, with the progress
 * reports and the error results. One File object serves throughout, closed before the digest
 * functions open paths with it.
 */
#include <string>

#include "storage_fixture.h"
#include "toolbox/crc32_calc/crc32_calc.h"
#include "toolbox/crc32_calc/crc32_calc_file.h"
#include "toolbox/digest/digest_file.h"

namespace {

class DigestFileTest : public StorageTest {};

void progress(uint8_t percent, void* context) {
  static_cast<std::string*>(context)->append(std::to_string(percent) + " ");
}

TEST_F(DigestFileTest, KnownDigests) {
  with_storage([](Storage* s) {
    File* f = storage_file_alloc(s);
    ASSERT_TRUE(storage_file_open(f, "/ext/abc", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
    std::string data(1024, 'a');
    storage_file_write(f, data.data(), data.size());
    std::string seen;
    // Writing left the position at the end of the file, so the full CRC comes out only if the call
    // goes back to the start.
    uint32_t crc = crc32_calc_file(f, progress, &seen);
    EXPECT_EQ(crc, crc32_calc_buffer(0, data.data(), data.size()));
    // Two reports for 1024 bytes, one at each half.
    EXPECT_EQ(seen, "50 100 ");
    storage_file_close(f);
    // An empty file: CRC 0 and no progress at all.
    ASSERT_TRUE(storage_file_open(f, "/ext/empty", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
    seen.clear();
    EXPECT_EQ(crc32_calc_file(f, progress, &seen), 0u);
    EXPECT_EQ(seen, "");
    storage_file_close(f);

    KovaString* hex = kova_string_alloc();
    // Starts as an error, so FSE_OK below must come from the call.
    FS_Error error = FSE_INTERNAL;
    EXPECT_TRUE(md5_string_calc_file(f, "/ext/abc", hex, &error));
    EXPECT_EQ(error, FSE_OK);
    EXPECT_STREQ(kova_string_get_cstr(hex), "c9a34cfc85d982698c6ac89f76071abd");
    EXPECT_TRUE(sha256_string_calc_file(f, "/ext/abc", hex, nullptr));
    EXPECT_STREQ(kova_string_get_cstr(hex), "2edc986847e209b4016e141a6dc8716d3207350f416969382d431539bf292e4a");
    // A failed call must leave the caller's text as it was.
    kova_string_set_str(hex, "keep");
    EXPECT_FALSE(sha256_string_calc_file(f, "/ext/none", hex, &error));
    EXPECT_EQ(error, FSE_NOT_EXIST);
    EXPECT_STREQ(kova_string_get_cstr(hex), "keep");
    kova_string_free(hex);
    storage_file_free(f);
  });
}

}  // namespace
