/*
 * Checks the validation an update bundle on the card must pass, and the pointer file that names
 * its manifest. Most tests hand Case rows to expect, which builds and signs a bundle on the host,
 * copies it to the card, loads the manifest and compares the result and the logged line. Host
 * files are prepared outside with_storage and carried in as Entries; the card is touched inside
 * it. A row usually has one thing wrong and the rest in order, so its result shows which check
 * refused it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // The chip's update key, programmed as the factory would, once a test.
  fs::path key() {
    // Once key_ is set the whole block is skipped, the programming of the chip included.
    if (key_.empty()) {
      key_ = update_make_key(host("update-key.pem"));
      EXPECT_TRUE(update_program_key(dir_, key_));
    }
    return key_;
  }

  // zlib's CRC32 of `bytes`, by way of a host file.
  uint32_t crc_of(const std::string& bytes) {
    update_host_put(host("crc.bin"), bytes);
    return update_zlib_crc32(host("crc.bin"));
  }

  // Unsigned leaves the bundle without a signature; SignedByAnotherKey makes a complete signature
  // with a key the chip does not hold.
  enum Signing { Signed, Unsigned, SignedByAnotherKey };

  // One bundle and what loading it must give. The members at the end have defaults, so a row names
  // only those it needs.
  struct Case {
    const char* what;
    std::string folder;
    std::string manifest;  // "" for none; signed as the bundle tool does unless `signing` says otherwise
    std::string stage;
    UpdateConfigValidation result;
    const char* line;   // an Error line it logs, or ""
    size_t pad_to = 0;  // the signed manifest padded with spaces to this size
    Signing signing = Signed;
    // After signing: the host folder's files changed as a writer of the card would.
    std::function<void(const fs::path&)> after = nullptr;
  };

  // A card folder's contents: each entry's path and bytes (a folder: null).
  using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // A host folder's files as the card's `folder` (which exists) gets them.
  // Read here, in the test's thread: the firmware's heap is the device's.
  Entries host_entries(const fs::path& from, const std::string& folder) {
    // The iterator gives no fixed order, hence the sort below: a folder's path is a prefix of the
    // paths inside it and so comes first, "/ext/u/res" before "/ext/u/res/a.txt".
    Entries entries;
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
      const std::string name = folder + "/" + fs::relative(entry.path(), from).string();
      if (entry.is_directory()) {
        entries.emplace_back(name, std::nullopt);
      } else {
        entries.emplace_back(name, update_host_get(entry.path()));
      }
    }
    // Folders before what they hold.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
  }

  void put_entries(Storage* s, const Entries& entries) {
    for (const auto& [name, bytes] : entries) {
      // A null marks a folder. An empty file has a value, the empty string, and so is still
      // written as a file.
      if (!bytes) {
        ASSERT_TRUE(storage_simply_mkdir(s, name.c_str())) << name;
      } else {
        ASSERT_TRUE(storage_test_put(s, name, *bytes)) << name;
      }
    }
  }

  // The case's bundle on the host, signed as the bundle tool does.
  Entries case_entries(const Case& c) {
    const fs::path b = host("case");
    // Files of the previous case, such as one added after signing, would otherwise end up in this
    // bundle.
    fs::remove_all(b);
    update_host_put(b / "stage.bin", c.stage);
    update_host_put(b / "res" / "a.txt", "a resource of the update");
    // Without a manifest there is nothing to sign, so the folder then holds only the stage and the
    // resource.
    if (!c.manifest.empty()) {
      update_host_put(b / "update.json", c.manifest);
      if (c.signing != Unsigned) {
        const fs::path other = c.signing == SignedByAnotherKey ? update_make_key(host("other.pem")) : key();
        EXPECT_TRUE(update_sign_folder(b, other, c.pad_to)) << c.what;
      }
    }
    // Comes after the signing and before the files are read for the card, so the card gets the
    // changed bundle under the signature of the unchanged one.
    if (c.after) c.after(b);
    return host_entries(b, c.folder);
  }

  void expect(const Case& c) {
    // Makes sure the chip has its key even for a bundle that is unsigned or signed by another key;
    // the refusal is then due to the signature and not to a missing key.
    key();
    const Entries entries = case_entries(c);
    // The log grows from case to case, so the search for the line starts where this case begins
    // and cannot find an earlier one's.
    const size_t from = log().size();
    // No row expects this value, so if an ASSERT leaves the lambda before the load, the comparison
    // below fails too.
    UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
    with_storage([&](Storage* s) {
      storage_simply_remove_recursive(s, "/ext/d");
      storage_simply_remove_recursive(s, "/ext/u");
      // Made for each case, as the rows with long paths put their folder inside it; the check in
      // the next line avoids making it twice when it is the bundle's folder itself.
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/d"));
      ASSERT_TRUE(c.folder == "/ext/d" || storage_simply_mkdir(s, c.folder.c_str())) << c.what;
      put_entries(s, entries);
      UpdateConfig* config = update_config_alloc();
      result = update_config_load(config, (c.folder + "/update.json").c_str());
      update_config_free(config);
    });
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << c.what << "\n" << log().substr(from);
    // An empty text means that the row asks for no particular line.
    if (*c.line != 0) {
      EXPECT_NE(log().find(c.line, from), std::string::npos) << c.what << "\n" << log().substr(from);
    }
  }

  fs::path key_;
};

TEST_F(UpdateConfigTest, ValidationHoldsToWhatTheBootPathReads) {
  const std::string stage = update_stage_image(4096);
  // The empty-stage row passes 0 instead, which is the CRC32 of no bytes at all: its checksum is
  // right, and the refusal has to come from the size.
  const uint32_t crc = crc_of(stage);
  // The row with version 2 also names target 308, so two things are wrong in it; its expected
  // result requires the version to be looked at first.
  const std::string good = update_manifest_json(crc);
  // A folder name that brings the manifest's path to `size` bytes.
  auto folder_of = [](size_t size) {
    const std::string tail = "/update.json";
    const std::string head = "/ext/d/";
    // For a size of 255 this gives 255 - 7 - 12 = 236 letters, which still fits into one file
    // name.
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
      {"manifest of 2047 bytes", "/ext/u", good, stage, UpdateConfigValidationOK, "", 2047},
      {"manifest of 2048 bytes", "/ext/u", good, stage, UpdateConfigValidationManifestInvalid,
       "Manifest '/ext/u/update.json' is 2048 bytes; the boot reads at most 2047", 2048},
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

// What a signed bundle must be, each refusal with its own result and line.
TEST_F(UpdateConfigTest, OnlyABundleSignedByTheUpdateKeyAndWholePasses) {
  const std::string stage = update_stage_image(4096);
  const std::string good = update_manifest_json(crc_of(stage));
  auto flip = [](const fs::path& file, size_t at) {
    std::string bytes = update_host_get(file);
    // Inverting one bit is sure to change the byte: at position 3 of the resource 'e' (0x65)
    // becomes 'd' (0x64).
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    update_host_put(file, bytes);
  };
  // The rows for the three images made here carry the CRC of the altered bytes and are signed as
  // usual, so checksum and signature hold and the vector table is left as the reason to refuse.
  std::string no_table = stage;
  // On ARM Cortex-M the first word of a vector table is the initial stack pointer and the second
  // the reset handler; this clears both.
  no_table.replace(0, 8, std::string(8, '\0'));
  std::string stack_outside = stage;
  // Words are little-endian, so index 3 is the top byte of the stack pointer.
  stack_outside[3] = 0x30;  // 0x30270000: above SRAM
  std::string entry_outside = stage;
  // Bit 0 of a handler address marks Thumb code, so the code would start at 0x20001000, the first
  // byte after 4096 bytes counted from 0x20000000. The length is given because the text holds a
  // NUL.
  entry_outside.replace(4, 4, std::string("\x01\x10\x00\x20", 4));  // 0x20001001: past the 4096 bytes
  // clang-format off
  const Case cases[] = {
      {"unsigned", "/ext/u", good, stage, UpdateConfigValidationNotSigned,
       "Bundle not signed: no signature /ext/u/update.json.sig", 0, Unsigned},
      {"signed by another key", "/ext/u", good, stage, UpdateConfigValidationBadSignature,
       "Bad signature: /ext/u/update.json is not signed by this device's update key", 0, SignedByAnotherKey},
      {"manifest changed after signing", "/ext/u", good, stage, UpdateConfigValidationBadSignature, "Bad signature", 0,
       Signed, [](const fs::path& b) {
         std::string m = update_host_get(b / "update.json");
         // Both texts have 11 characters, so the manifest keeps its size and stays valid JSON;
         // what gives the change away is the signature.
         m.replace(m.find("test update"), 11, "evil update");
         update_host_put(b / "update.json", m);
       }},
      {"signature cut short", "/ext/u", good, stage, UpdateConfigValidationBadSignature, "Bad signature", 0, Signed,
       [](const fs::path& b) { update_host_put(b / "update.json.sig", update_host_get(b / "update.json.sig").substr(0, 40)); }},
      {"empty signature", "/ext/u", good, stage, UpdateConfigValidationBadSignature, "Bad signature", 0, Signed,
       [](const fs::path& b) { update_host_put(b / "update.json.sig", ""); }},
      {"one byte of the stage changed after signing", "/ext/u", good, stage, UpdateConfigValidationStageIntegrityError,
       "Stage /ext/u/stage.bin CRC mismatch: expected ", 0, Signed,
       [&](const fs::path& b) { flip(b / "stage.bin", 2000); }},
      {"the stage changed keeping its CRC", "/ext/u", good, stage, UpdateConfigValidationDigestMismatch,
       "Stage /ext/u/stage.bin: SHA-256 differs from the manifest's", 0, Signed,
       [&](const fs::path& b) {
         std::string bytes = update_host_get(b / "stage.bin");
         // The row before this one changes a byte and is stopped by the CRC. Here the CRC32 still
         // matches, so the refusal has to come from the SHA-256 digest.
         update_change_keeping_crc32(bytes, 2000);
         update_host_put(b / "stage.bin", bytes);
       }},
      {"one byte of a resource changed after signing", "/ext/u", good, stage, UpdateConfigValidationDigestMismatch,
       "File /ext/u/res/a.txt: SHA-256 differs from the manifest's", 0, Signed,
       [&](const fs::path& b) { flip(b / "res" / "a.txt", 3); }},
      {"a file added after signing", "/ext/u", good, stage, UpdateConfigValidationFileNotInManifest,
       "File /ext/u/added.bin is not in the manifest's file list", 0, Signed,
       [](const fs::path& b) { update_host_put(b / "added.bin", "not signed"); }},
      {"a listed file removed", "/ext/u", good, stage, UpdateConfigValidationFileMissing,
       "File /ext/u/res/a.txt named in the manifest's file list is missing", 0, Signed,
       [](const fs::path& b) { fs::remove(b / "res" / "a.txt"); }},
      {"the file list changed", "/ext/u", good, stage, UpdateConfigValidationDigestMismatch,
       "File list /ext/u/files.sha256: SHA-256 differs from the manifest's", 0, Signed,
       [](const fs::path& b) { update_host_put(b / "files.sha256", update_host_get(b / "files.sha256") + "\n"); }},
      {"a stage of zeros for its vector table", "/ext/u", update_manifest_json(crc_of(no_table)), no_table,
       UpdateConfigValidationStageNotProgram, "Stage /ext/u/stage.bin has no vector table (stack 0x00000000", 0},
      {"a stack outside SRAM", "/ext/u", update_manifest_json(crc_of(stack_outside)), stack_outside,
       UpdateConfigValidationStageNotProgram, "has no vector table (stack 0x30270000", 0},
      {"a reset handler outside the image", "/ext/u", update_manifest_json(crc_of(entry_outside)), entry_outside,
       UpdateConfigValidationStageNotProgram, "reset handler 0x20001001", 0},
      {"64 zero bytes", "/ext/u", update_manifest_json(crc_of(std::string(64, '\0'))), std::string(64, '\0'),
       UpdateConfigValidationStageNotProgram, "has no vector table", 0},
  };
  // clang-format on
  for (const Case& c : cases) expect(c);
}

TEST_F(UpdateConfigTest, AChipWithoutAnUpdateKeyTakesNoBundle) {
  const std::string stage = update_stage_image(4096);
  const uint32_t crc = crc_of(stage);
  // A key of its own, never programmed: OTP stays blank.
  key_ = update_make_key(host("unprogrammed.pem"));
  // The call to key() in expect finds key_ set and programs nothing. The bundle itself is whole
  // and properly signed, which leaves the blank OTP as the reason for the refusal.
  expect({"no key in OTP", "/ext/u", update_manifest_json(crc), stage, UpdateConfigValidationNoUpdateKey,
          "No update key in OTP: this device takes no update"});
}

// One stage a card: the test card's small "/ext" holds one at a time.
TEST_F(UpdateConfigTest, AStageOfTwoMebibytesIsTheLargest) {
  const std::string stage = update_stage_image(kUpdateStageMaxSize, 2);
  expect({"stage of 2 MiB", "/ext/u", update_manifest_json(crc_of(stage)), stage, UpdateConfigValidationOK, ""});
}

TEST_F(UpdateConfigTest, AStageOverTwoMebibytesIsRefused) {
  const std::string stage = update_stage_image(kUpdateStageMaxSize + 1, 2);
  // The manifest has the right CRC for these 2097152 + 1 bytes, so it is the size that is refused,
  // under the same result as a wrong checksum.
  expect({"stage over 2 MiB", "/ext/u", update_manifest_json(crc_of(stage)), stage,
          UpdateConfigValidationStageIntegrityError, "is 2097153 bytes; the boot loads 1 to 2097152"});
}

TEST_F(UpdateConfigTest, ThePathMustBeOnTheCardsPartitions) {
  // In turn: a name that only begins like "/ext", an alias that is no partition, a path without
  // its leading slash, a partition without a file, and nothing at all.
  for (const char* path : {"/extra/update.json", "/data/update.json", "ext/update.json", "/ext", ""}) {
    // Starts as OK so that the test fails if the load is not reached.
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
  // The stage path is relative: "bin/s.bin" in "/ext/a/b/update.json" must lead to
  // "/ext/a/b/bin/s.bin".
  update_host_put(host("b") / "update.json", update_manifest_json(crc, "bin/s.bin"));
  update_host_put(host("b") / "bin" / "s.bin", stage);
  ASSERT_TRUE(update_sign_folder(host("b"), key()));
  const Entries entries = host_entries(host("b"), "/ext/a/b");
  with_storage([&](Storage* s) {
    // The entries hold only what is inside "/ext/a/b", so the folder and its parent have to be
    // there before put_entries writes into them.
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/a"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/a/b"));
    put_entries(s, entries);
    ASSERT_TRUE(storage_test_put(s, "/ext/a/s.bin", stage));  // not this one
    UpdateConfig* config = update_config_alloc();
    result = update_config_load(config, "/ext/a/b/update.json");
    update_config_free(config);
  });
  EXPECT_EQ(result, UpdateConfigValidationOK) << log();
  // The copy in the parent folder has the same bytes and would pass the same checks, so only the
  // logged path tells which file was used.
  EXPECT_NE(log().find("Updater stage from manifest: /ext/a/b/bin/s.bin"), std::string::npos) << log();
}

TEST_F(UpdateConfigTest, ThePointerFileHoldsThePathAlone) {
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/u"));
    ASSERT_TRUE(storage_test_put(s, "/ext/u/update.json", "{}"));
    // Longer than the path written next, which has 18 characters; if the file were not cut to its
    // new length, 282 of these would remain behind it.
    ASSERT_TRUE(storage_test_put(s, UPDATE_POINTER_FILE_PATH, std::string(300, 'x')));
    EXPECT_TRUE(update_config_write_pointer_file(s, "/ext/u/update.json"));
    EXPECT_EQ(storage_test_get(s, UPDATE_POINTER_FILE_PATH), "/ext/u/update.json");
    EXPECT_FALSE(update_config_write_pointer_file(s, "/ext/u/none.json"));
    // The refused path must not touch the pointer file: it still names the manifest written
    // before.
    EXPECT_EQ(storage_test_get(s, UPDATE_POINTER_FILE_PATH), "/ext/u/update.json");
  });
  EXPECT_NE(log().find("Manifest path '/ext/u/none.json' does not exist"), std::string::npos) << log();
  // Read by its literal name, which ties the constant used above to ".sys_update.txt" on "/ext".
  EXPECT_EQ(ext_read(".sys_update.txt"), "/ext/u/update.json");
}

TEST(UpdateConfigTexts, EveryResultHasItsText) {
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationOK), "OK");
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationTargetMismatch), "Target mismatch");
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationUnspecifiedError), "Unspecified error");
  // Numbers without a text of their own, 11 here and 27 below, must still give a readable string.
  EXPECT_STREQ(update_config_validation_get_error_str(static_cast<UpdateConfigValidation>(11)), "Unknown error code");
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationNotSigned), "Bundle not signed");
  EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationStageNotProgram),
               "Stage has no vector table");
  EXPECT_STREQ(update_config_validation_get_error_str(static_cast<UpdateConfigValidation>(27)), "Unknown error code");
}

}  // namespace
