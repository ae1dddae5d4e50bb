#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kova/core/record.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "toolbox/update_lib/update_config.h"
#include "update_bundle.h"

namespace {

namespace fs = std::filesystem;

class UpdateConfigTest : public StorageTest {
 protected:
  fs::path host(const std::string& name) const { return fs::path(dir_) / "host" / name; }

  // zlib's CRC32 of `bytes`, by way of a host file.
  uint32_t crc_of(const std::string& bytes) {
    update_host_put(host("crc.bin"), bytes);
    return update_zlib_crc32(host("crc.bin"));
  }

  struct Case {
    const char* what;
    std::string folder;
    std::string manifest;  // "" for none
    std::string stage;
    UpdateConfigValidation result;
    const char* line;  // an Error line it logs, or ""
  };

  void expect(const Case& c) {
    const size_t from = log().size();
    UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
    with_storage([&](Storage* s) {
      storage_simply_remove_recursive(s, "/ext/d");
      storage_simply_remove_recursive(s, "/ext/u");
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/d"));
      ASSERT_TRUE(c.folder == "/ext/d" || storage_simply_mkdir(s, c.folder.c_str())) << c.what;
      if (!c.manifest.empty()) {
        ASSERT_TRUE(storage_test_put(s, c.folder + "/update.json", c.manifest));
      }
      ASSERT_TRUE(storage_test_put(s, c.folder + "/stage.bin", c.stage));
      UpdateConfig* config = update_config_alloc();
      result = update_config_load(config, (c.folder + "/update.json").c_str());
      update_config_free(config);
    });
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << c.what << "\n" << log().substr(from);
    if (*c.line != 0) {
      EXPECT_NE(log().find(c.line, from), std::string::npos) << c.what << "\n" << log().substr(from);
    }
  }
};

TEST_F(UpdateConfigTest, ValidationHoldsToWhatTheBootPathReads) {
  const std::string stage = update_stage_image(4096);
  const uint32_t crc = crc_of(stage);
  const std::string good = update_manifest_json(crc);
  // Padded with spaces after the object: still one JSON text.
  auto padded = [](const std::string& json, size_t size) { return json + std::string(size - json.size(), ' '); };
  // A folder name that brings the manifest's path to `size` bytes.
  auto folder_of = [](size_t size) {
    const std::string tail = "/update.json";
    const std::string head = "/ext/d/";
    return head + std::string(size - head.size() - tail.size(), 'p');
  };
  // clang-format off
  const Case cases[] = {
      {"good", "/ext/u", good, stage, UpdateConfigValidationOK, ""},
      {"version 2 before the target", "/ext/u", update_manifest_json(crc, "stage.bin", 308, 2), stage,
       UpdateConfigValidationOutdatedManifestVersion, "Manifest version mismatch: expected 1, got 2"},
      {"target 308 is not 52", "/ext/u", update_manifest_json(crc, "stage.bin", 308), stage,
       UpdateConfigValidationTargetMismatch, "Target mismatch: manifest for '308', device is '52'"},
      {"no stage named", "/ext/u", R"({"version":1,"target":52})", stage, UpdateConfigValidationStageMissing,
       "Stage path is empty in manifest"},
      {"stage not on the card", "/ext/u", update_manifest_json(crc, "other.bin"), stage,
       UpdateConfigValidationStageMissing, "Failed to open stage file /ext/u/other.bin"},
      {"stage one bit off", "/ext/u", update_manifest_json(crc ^ 1), stage, UpdateConfigValidationStageIntegrityError,
       "CRC mismatch"},
      {"manifest of 2047 bytes", "/ext/u", padded(good, 2047), stage, UpdateConfigValidationOK, ""},
      {"manifest of 2048 bytes", "/ext/u", padded(good, 2048), stage, UpdateConfigValidationManifestInvalid,
       "Manifest '/ext/u/update.json' is 2048 bytes; the boot reads at most 2047"},
      {"empty stage", "/ext/u", update_manifest_json(0), "", UpdateConfigValidationStageIntegrityError,
       "is 0 bytes"},
      {"path of 255 bytes", folder_of(255), good, stage, UpdateConfigValidationOK, ""},
      {"path of 256 bytes", folder_of(256), good, stage, UpdateConfigValidationManifestPathInvalid,
       "cannot be read at boot"},
      {"no manifest", "/ext/u", "", stage, UpdateConfigValidationManifestPathInvalid,
       "Failed to open manifest '/ext/u/update.json'"},
      {"not JSON", "/ext/u", "{\"version\":1,", stage, UpdateConfigValidationManifestInvalid,
       "Failed to read manifest '/ext/u/update.json'"},
      {"stage outside the folder", "/ext/u", update_manifest_json(crc, "../stage.bin"), stage,
       UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
  };
  // clang-format on
  for (const Case& c : cases) expect(c);
}

// One stage a card: the test card's small "/ext" holds one at a time.
TEST_F(UpdateConfigTest, AStageOfTwoMebibytesIsTheLargest) {
  const std::string stage = update_stage_image(kUpdateStageMaxSize, 2);
  expect({"stage of 2 MiB", "/ext/u", update_manifest_json(crc_of(stage)), stage, UpdateConfigValidationOK, ""});
}

TEST_F(UpdateConfigTest, AStageOverTwoMebibytesIsRefused) {
  const std::string stage = update_stage_image(kUpdateStageMaxSize + 1, 2);
  expect({"stage over 2 MiB", "/ext/u", update_manifest_json(crc_of(stage)), stage,
          UpdateConfigValidationStageIntegrityError, "is 2097153 bytes; the boot loads 1 to 2097152"});
}

TEST_F(UpdateConfigTest, ThePathMustBeOnTheCardsPartitions) {
  for (const char* path : {"/extra/update.json", "/data/update.json", "ext/update.json", "/ext", ""}) {
    UpdateConfigValidation result = UpdateConfigValidationOK;
    with_storage([&](Storage*) {
      UpdateConfig* config = update_config_alloc();
      result = update_config_load(config, path);
      update_config_free(config);
    });
    EXPECT_EQ(result, UpdateConfigValidationManifestPathInvalid) << path;
  }
}

TEST_F(UpdateConfigTest, TheStageIsLookedForInTheManifestsFolder) {
  const std::string stage = update_stage_image(1000, 3);
  const uint32_t crc = crc_of(stage);
  UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/a"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/a/b"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/a/b/bin"));
    ASSERT_TRUE(storage_test_put(s, "/ext/a/b/update.json", update_manifest_json(crc, "bin/s.bin")));
    ASSERT_TRUE(storage_test_put(s, "/ext/a/s.bin", stage));  // not this one
    ASSERT_TRUE(storage_test_put(s, "/ext/a/b/bin/s.bin", stage));
    UpdateConfig* config = update_config_alloc();
    result = update_config_load(config, "/ext/a/b/update.json");
    update_config_free(config);
  });
  EXPECT_EQ(result, UpdateConfigValidationOK) << log();
  EXPECT_NE(log().find("Updater stage from manifest: /ext/a/b/bin/s.bin"), std::string::npos) << log();
}

TEST_F(UpdateConfigTest, ThePointerFileHoldsThePathAlone) {
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/u"));
    ASSERT_TRUE(storage_test_put(s, "/ext/u/update.json", "{}"));
    ASSERT_TRUE(storage_test_put(s, UPDATE_POINTER_FILE_PATH, std::string(300, 'x')));
    EXPECT_TRUE(update_config_write_pointer_file(s, "/ext/u/update.json"));
    EXPECT_EQ(storage_test_get(s, UPDATE_POINTER_FILE_PATH), "/ext/u/update.json");
    EXPECT_FALSE(update_config_write_pointer_file(s, "/ext/u/none.json"));
    EXPECT_EQ(storage_test_get(s, UPDATE_POINTER_FILE_PATH), "/ext/u/update.json");
  });
  EXPECT_NE(log().find("Manifest path '/ext/u/none.json' does not exist"), std::string::npos) << log();
  EXPECT_EQ(ext_read(".sys_update.txt"), "/ext/u/update.json");
}

TEST(UpdateConfigTexts, EveryResultHasItsText) {
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationOK), "OK");
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationTargetMismatch), "Target mismatch");
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationUnspecifiedError), "Unspecified error");
  EXPECT_STREQ(update_config_validation_get_error_str(static_cast<UpdateConfigValidation>(11)), "Unknown error code");
}

}  // namespace
