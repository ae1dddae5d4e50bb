#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "toolbox/update_lib/update_manifest.h"

namespace {

class UpdateManifestTest : public CoreTest {};

struct Parsed {
  bool ok;
  uint32_t version, target, crc;
  std::string stage, resources, name;
};

Parsed parse(const std::string& json, const char* prefix = nullptr) {
  UpdateManifest* m = updater_manifest_alloc();
  Parsed p{};
  p.ok = updater_manifest_init_from_memory(m, json.data(), json.size());
  if (prefix != nullptr) updater_manifest_prefix_paths(m, prefix);
  p.version = updater_manifest_get_version(m);
  p.target = updater_manifest_get_target(m);
  p.crc = updater_manifest_get_updater_stage_crc32(m);
  p.stage = kova_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathStage));
  p.resources = kova_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathResources));
  p.name = kova_string_get_cstr(m->update_name);
  updater_manifest_free(m);
  return p;
}

TEST_F(UpdateManifestTest, KeysTakeTheirValuesOrDefaults) {
  run_thread([] {
    Parsed p = parse(R"({"version":1,"target":52,"updater_stage_crc32":4023233417,"updater_stage":"stage.bin",
                         "updater_resources":"res","update_name":"Spring"})");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.target, 52u);
    EXPECT_EQ(p.crc, 4023233417u);  // above 2^31, read through the double
    EXPECT_EQ(p.stage, "stage.bin");
    EXPECT_EQ(p.resources, "res");
    EXPECT_EQ(p.name, "Spring");

    // Missing keys and keys of another type take the defaults.
    p = parse(R"({"version":"1","target":true,"updater_stage":5,"update_name":null})");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.target, 0u);
    EXPECT_EQ(p.stage, "");
    EXPECT_EQ(p.name, "");

    // Only the five paths get the prefix, and only when set.
    p = parse(R"({"updater_stage":"s/stage.bin","update_name":"n"})", "/ext/update/update");
    EXPECT_EQ(p.stage, "/ext/update/update/s/stage.bin");
    EXPECT_EQ(p.resources, "");
    EXPECT_EQ(p.name, "n");
  });
}

// As the JSON library's object lookup: a hand-edited "Version" is the version.
TEST_F(UpdateManifestTest, KeysMatchWithoutRegardToCase) {
  run_thread([] {
    const Parsed p = parse(R"({"Version":2,"TARGET":52,"Updater_Stage":"stage.bin","Update_Name":"Spring"})");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.version, 2u);
    EXPECT_EQ(p.target, 52u);
    EXPECT_EQ(p.stage, "stage.bin");
    EXPECT_EQ(p.name, "Spring");
  });
}

// The target is kept whole (308 is not 52), a number is taken only when it
// is a whole number that fits 32 bits, and payload paths stay inside the
// manifest's folder.
TEST_F(UpdateManifestTest, OutOfRangeNumbersAndEscapingPathsAreRefused) {
  run_thread([] {
    EXPECT_EQ(parse(R"({"target":308})").target, 308u);
    EXPECT_EQ(parse(R"({"target":4294967295})").target, 4294967295u);
    const struct {
      const char* json;
      bool ok;
    } cases[] = {
        {R"({"target":4294967296})", false},
        {R"({"target":4294967348})", false},  // 2^32 + 52
        {R"({"version":-1})", false},
        {R"({"version":1.5})", false},
        {R"({"updater_stage_crc32":1e300})", false},
        {R"({"updater_stage":"/ext/stage.bin"})", false},
        {R"({"updater_stage":"\\stage.bin"})", false},
        {R"({"updater_stage":"../stage.bin"})", false},
        {R"({"updater_resources":"a/../../b"})", false},
        {R"({"updater_dfu":"a\\..\\b"})", false},
        {R"({"updater_sil_fw":".."})", false},
        {R"({"updater_stage":"..stage/x..y/stage.bin"})", true},
        {R"({"updater_stage":"./stage.bin"})", true},
        {R"({"update_name":"../not a path"})", true},
        {"{\"version\":1", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.json).ok, c.ok) << c.json;
  });
}

// A manifest is parsed on the small stacks of a console command and of the
// boot path: nesting deeper than a manifest needs is refused before the
// recursive parser takes stack for it, however small the text.
TEST_F(UpdateManifestTest, DeepNestingIsRefusedBeforeParsing) {
  run_thread([] {
    auto nested = [](int depth) {
      return R"({"version":1,"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(parse(nested(7)).ok);
    EXPECT_FALSE(parse(nested(8)).ok);
    EXPECT_FALSE(parse(nested(1000)).ok);  // 2 KiB, as the boot path's limit allows
    EXPECT_TRUE(parse(R"({"version":1,"note":"[[[[[[[[[[[[[[[[[[[[[[[["})").ok);  // in a string: no nesting
  });
}

TEST_F(UpdateManifestTest, AnUnknownFieldHasNoPathAndNullCrashes) {
  run_thread([] {
    UpdateManifest* m = updater_manifest_alloc();
    EXPECT_EQ(updater_manifest_get_path(m, static_cast<UpdateManifestPath>(5)), nullptr);
    updater_manifest_free(m);
    updater_manifest_free(nullptr);
  });
  EXPECT_DEATH(run_thread([] { updater_manifest_get_target(nullptr); }), failed_check("manifest != nullptr"));
}

}  // namespace
