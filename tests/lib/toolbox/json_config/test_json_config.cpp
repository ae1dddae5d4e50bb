#include <cjson/cJSON.h>

#include <string>

#include "board/sd_card.h"
#include "kova/core/kernel.h"
#include "storage_fixture.h"
#include "toolbox/json_config/json_config.h"

namespace {

class JsonConfigTest : public StorageTest {};

void put(Storage* s, const char* path, const std::string& text) {
  File* f = storage_file_alloc(s);
  ASSERT_TRUE(storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
  EXPECT_EQ(storage_file_write(f, text.data(), text.size()), text.size()) << path;
  storage_file_free(f);
}

std::string get(Storage* s, const char* path) {
  File* f = storage_file_alloc(s);
  std::string out;
  if (storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    out.resize(storage_file_size(f));
    out.resize(storage_file_read(f, out.data(), out.size()));
  }
  storage_file_free(f);
  return out;
}

std::string formatted(const char* json) {
  cJSON* tree = cJSON_Parse(json);
  char* text = cJSON_Print(tree);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(tree);
  return out;
}

TEST_F(JsonConfigTest, MissingEmptyBrokenFilesBecomeEmptyObject) {
  with_storage([](Storage* s) {
    // clang-format off
    struct { const char* content; JsonConfigStatus status; } cases[] = {
        {nullptr, JsonConfigStatusMissing}, {"", JsonConfigStatusMissing},
        {"{\"a\":", JsonConfigStatusMissing}, {"[1,2]", JsonConfigStatusMissing},
    };
    // clang-format on
    for (auto& c : cases) {
      storage_simply_remove(s, "/ext/c.json");
      if (c.content) put(s, "/ext/c.json", c.content);
      JsonConfig* j = json_config_alloc();
      EXPECT_EQ(json_config_open(j, "/ext/c.json"), c.status);
      EXPECT_EQ(json_config_free(j), JsonConfigStatusOk);
      EXPECT_EQ(get(s, "/ext/c.json"), formatted("{}"));
    }
  });
}

// A file from the card larger than any settings file is broken, not a
// reason to take the heap: 3 MiB once crashed the open, 1 MiB the write-back.
// (The test's own texts come from the firmware heap too, so it stays smaller.)
// The card loses its power after each number of blocks in turn while the
// settings are written back: the file holds the old settings or the new
// ones, whole, and a temporary the cut left beside it is not read.
TEST_F(JsonConfigTest, APowerCutDuringAWriteBackLeavesTheOldOrTheNewSettings) {
  with_storage([](Storage* s) {
    const std::string old_text = formatted(R"({"name":"old"})");
    const std::string new_text = formatted(R"({"name":"old","more":"new"})");
    bool completed = false;
    for (long cut = 0; !completed; cut++) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " blocks");
      ASSERT_LT(cut, 64);
      put(s, "/ext/c.json", old_text);
      JsonConfig* j = json_config_alloc();
      ASSERT_EQ(json_config_open(j, "/ext/c.json"), JsonConfigStatusOk);
      json_config_write_str(j, "more", "new");
      host_sd_card_cut_after_writes(cut);
      const JsonConfigStatus status = json_config_free(j);
      host_sd_card_cut_after_writes(-1);
      completed = host_sd_card_inserted();
      host_sd_card_set_inserted(true);
      kova_delay_ms(1100);  // the card is started again at the next request
      const std::string now = get(s, "/ext/c.json");
      if (completed) {
        EXPECT_EQ(status, JsonConfigStatusOk);
        EXPECT_EQ(now, new_text);
      } else {
        EXPECT_EQ(status, JsonConfigStatusError);
        EXPECT_TRUE(now == old_text || now == new_text) << now;
      }
      KovaString* name = kova_string_alloc();
      EXPECT_EQ(json_config_read_single_str("/ext/c.json", "name", name, "default"), JsonConfigStatusOk);
      EXPECT_STREQ(kova_string_get_cstr(name), "old");
      kova_string_free(name);
    }
    EXPECT_FALSE(storage_common_exists(s, "/ext/c.json.tmp"));
  });
  EXPECT_EQ(partition_fsck(1), "");
}

TEST_F(JsonConfigTest, OversizedFilesAreBrokenAndGetDefaults) {
  with_storage([](Storage* s) {
    struct {
      size_t size;
      JsonConfigStatus status;
    } cases[] = {{JSON_CONFIG_MAX_FILE_SIZE, JsonConfigStatusOk},
                 {JSON_CONFIG_MAX_FILE_SIZE + 1, JsonConfigStatusMissing},
                 {256u << 10, JsonConfigStatusMissing}};
    for (auto& c : cases) {
      // {"v":1,"pad":"xxx..."} of exactly the size.
      std::string text = R"({"v":1,"pad":")";
      text += std::string(c.size - text.size() - 2, 'x') + "\"}";
      ASSERT_EQ(text.size(), c.size);
      put(s, "/ext/big.json", text);
      JsonConfig* j = json_config_alloc();
      EXPECT_EQ(json_config_open(j, "/ext/big.json"), c.status) << c.size;
      int v = 0;
      const int d = 5;
      json_config_read_int(j, "v", &v, &d);
      EXPECT_EQ(v, c.status == JsonConfigStatusOk ? 1 : 5) << c.size;
      EXPECT_EQ(json_config_free(j), JsonConfigStatusOk);
    }
    EXPECT_EQ(get(s, "/ext/big.json"), formatted(R"({"v":5})"));
  });
}

// Readers and writers match keys alike: a written value reads back even
// when the file holds the key in two letter cases.
TEST_F(JsonConfigTest, WrittenValueReadsBackWhateverTheLetterCase) {
  with_storage([](Storage* s) {
    put(s, "/ext/c.json", R"({"k1":1,"K1":"x","other":2})");
    EXPECT_EQ(json_config_write_single_int("/ext/c.json", "K1", 7), JsonConfigStatusOk);
    int v = 0;
    EXPECT_EQ(json_config_read_single_int("/ext/c.json", "k1", &v, nullptr), JsonConfigStatusOk);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(get(s, "/ext/c.json"), formatted(R"({"other":2,"K1":7})"));
    JsonConfig* j = json_config_alloc();
    ASSERT_EQ(json_config_open(j, "/ext/c.json"), JsonConfigStatusOk);
    json_config_write_str(j, "k1", "a");
    json_config_write_str(j, "K1", "b");
    KovaString* str = kova_string_alloc();
    EXPECT_EQ(json_config_read_str(j, "k1", str, nullptr), JsonConfigStatusOk);
    EXPECT_STREQ(kova_string_get_cstr(str), "b");
    json_config_delete(j, "k1");
    EXPECT_EQ(json_config_read_str(j, "K1", str, nullptr), JsonConfigStatusMissing);
    kova_string_free(str);
    EXPECT_EQ(json_config_free(j), JsonConfigStatusOk);
    EXPECT_EQ(get(s, "/ext/c.json"), formatted(R"({"other":2})"));
  });
}

TEST_F(JsonConfigTest, ReadersTakeRightTypeOrFillDefault) {
  with_storage([](Storage* s) {
    put(s, "/ext/c.json", R"({"i":1.9,"f":2.5,"b":true,"s":"x","n":5})");
    JsonConfig* j = json_config_alloc();
    ASSERT_EQ(json_config_open(j, "/ext/c.json"), JsonConfigStatusOk);
    int i = 0;
    float f = 0;
    bool b = false;
    KovaString* str = kova_string_alloc();
    const int di = 7;
    EXPECT_EQ(json_config_read_int(j, "I", &i, nullptr), JsonConfigStatusOk);  // lookup ignores case
    EXPECT_EQ(i, 1);
    EXPECT_EQ(json_config_read_number(j, "f", &f, nullptr), JsonConfigStatusOk);
    EXPECT_FLOAT_EQ(f, 2.5f);
    EXPECT_EQ(json_config_read_bool(j, "b", &b, nullptr), JsonConfigStatusOk);
    EXPECT_TRUE(b);
    EXPECT_EQ(json_config_read_int(j, "s", &i, nullptr), JsonConfigStatusMissing);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(json_config_read_int(j, "missing", &i, &di), JsonConfigStatusMissing);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(json_config_read_str(j, "n", str, "dflt"), JsonConfigStatusMissing);
    EXPECT_STREQ(kova_string_get_cstr(str), "dflt");
    json_config_write_bool(j, "b", false);
    json_config_delete(j, "f");
    kova_string_free(str);
    EXPECT_EQ(json_config_free(j), JsonConfigStatusOk);
    EXPECT_EQ(get(s, "/ext/c.json"), formatted(R"({"i":1.9,"s":"x","missing":7,"n":"dflt","b":false})"));
  });
}

// Found by the fuzz target: with a key in the file twice (here in two letter
// cases, which lookups take as one), a write replaced only the first copy
// and the value read back was the stale second one.
TEST_F(JsonConfigTest, AWriteOrDeleteReplacesEveryCopyOfTheKey) {
  with_storage([](Storage* s) {
    put(s, "/ext/c.json", R"({"a": [1, 2, {"b": null}], "volume": 0.5, "A": "x", "d": 1, "D": 2})");
    JsonConfig* j = json_config_alloc();
    ASSERT_EQ(json_config_open(j, "/ext/c.json"), JsonConfigStatusOk);
    json_config_write_str(j, "a", "written text");
    json_config_delete(j, "d");
    EXPECT_EQ(json_config_free(j), JsonConfigStatusOk);
    j = json_config_alloc();
    ASSERT_EQ(json_config_open(j, "/ext/c.json"), JsonConfigStatusOk);
    KovaString* str = kova_string_alloc();
    int i = 0;
    EXPECT_EQ(json_config_read_str(j, "a", str, nullptr), JsonConfigStatusOk);
    EXPECT_STREQ(kova_string_get_cstr(str), "written text");
    EXPECT_EQ(json_config_read_int(j, "D", &i, nullptr), JsonConfigStatusMissing);
    kova_string_free(str);
    json_config_free(j);
    EXPECT_EQ(get(s, "/ext/c.json"), formatted(R"({"volume":0.5,"a":"written text"})"));
  });
}

TEST_F(JsonConfigTest, SingleForms) {
  with_storage([](Storage* s) {
    const std::string original = R"({"k":3})";
    put(s, "/ext/c.json", original);
    int v = 0;
    const int d = 9;
    EXPECT_EQ(json_config_read_single_int("/ext/c.json", "k", &v, &d), JsonConfigStatusOk);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(get(s, "/ext/c.json"), original);
    EXPECT_EQ(json_config_read_single_int("/ext/c.json", "q", &v, &d), JsonConfigStatusMissing);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(json_config_write_single_str("/ext/c.json", "k", "t"), JsonConfigStatusOk);
    EXPECT_EQ(get(s, "/ext/c.json"), formatted(R"({"q":9,"k":"t"})"));
    // A folder that does not exist: a storage failure, default still given.
    EXPECT_EQ(json_config_read_single_int("/ext/no/c.json", "k", &v, &d), JsonConfigStatusError);
    EXPECT_EQ(json_config_write_single_int("/ext/no/c.json", "k", 1), JsonConfigStatusError);
  });
}

TEST_F(JsonConfigTest, DataAliasResolvesByApplication) {
  with_storage([](Storage*) { EXPECT_EQ(json_config_write_single_int("/data/s.json", "v", 4), JsonConfigStatusOk); },
               "alpha");
  with_storage(
      [](Storage*) {
        int v = 0;
        EXPECT_EQ(json_config_read_single_int("/data/s.json", "v", &v, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(v, 4);
      },
      "alpha");
}

}  // namespace
