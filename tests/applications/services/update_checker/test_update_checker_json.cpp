// The update directory's reader: the last version of the channel with a
// file for this target of type "update_tar" is chosen; everything else is
// passed over, and a refused text leaves the previous find.
#include <gtest/gtest.h>

#include <string>

#include "update_checker/update_checker_json.h"

namespace {

std::string file(const std::string& target, const std::string& type, const std::string& url) {
  return "{\"target\":\"" + target + "\",\"type\":\"" + type + "\",\"url\":\"" + url + "\",\"sha256\":\"ab" + url +
         "\"}";
}

std::string version(const std::string& v, const std::string& files) {
  return "{\"version\":\"" + v + "\",\"files\":[" + files + "]}";
}

std::string directory(const std::string& channel, const std::string& versions) {
  return "{\"channels\":[{\"id\":\"other\",\"versions\":[" + version("9.9", file("t52", "update_tar", "o")) +
         "]},{\"id\":\"" + channel + "\",\"versions\":[" + versions + "]}]}";
}

struct Parsed {
  bool found;
  std::string version, url, sha256;
};

Parsed parse(const std::string& text, const char* channel = "development") {
  ParseUpdateJson* p = update_checker_json_alloc();
  Parsed out{update_checker_json_parse(p, text.data(), text.size(), channel, "t52"), kova_string_get_cstr(p->version),
             kova_string_get_cstr(p->url), kova_string_get_cstr(p->sha256)};
  update_checker_json_free(p);
  return out;
}

TEST(UpdateCheckerJson, TheLastVersionWithAMatchingFileIsChosen) {
  const Parsed p = parse(directory("development", version("1.0", file("t52", "update_tar", "a")) + "," +
                                                      version("1.1", file("t52", "update_tar", "b")) + "," +
                                                      version("1.2", file("t53", "update_tar", "c")) + "," +
                                                      version("1.3", file("t52", "dfu", "d"))));
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.version, "1.1");
  EXPECT_EQ(p.url, "b");
  EXPECT_EQ(p.sha256, "abb");
  EXPECT_EQ(
      parse(directory("development", version("1.0", file("t53", "x", "a") + "," + file("t52", "update_tar", "e")))).url,
      "e");
}

TEST(UpdateCheckerJson, KeysMatchWithoutRegardToCase) {
  // The JSON library's object lookup ignores letter case; the values keep theirs.
  const std::string text =
      "{\"Channels\":[{\"ID\":\"development\",\"Versions\":[{\"Version\":\"2.0\",\"Files\":[{\"Target\":"
      "\"t52\",\"TYPE\":\"update_tar\",\"URL\":\"u\",\"SHA256\":\"ab\"}]}]}]}";
  const Parsed p = parse(text);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.version, "2.0");
  EXPECT_EQ(p.url, "u");
  EXPECT_EQ(p.sha256, "ab");
}

TEST(UpdateCheckerJson, NothingMatchingIsNoFind) {
  const struct {
    const char* what;
    std::string text;
    // clang-format off
  } cases[] = {
      {"no channel", directory("beta", version("1.0", file("t52", "update_tar", "a")))},
      {"only other targets", directory("development", version("1.0", file("t53", "update_tar", "a")))},
      {"versions not an array", "{\"channels\":[{\"id\":\"development\",\"versions\":{}}]}"},
      {"version not a string", "{\"channels\":[{\"id\":\"development\",\"versions\":[{\"version\":1,\"files\":[" +
                                   file("t52", "update_tar", "a") + "]}]}]}"},
      {"url not a string", "{\"channels\":[{\"id\":\"development\",\"versions\":[{\"version\":\"1\",\"files\":["
                           "{\"target\":\"t52\",\"type\":\"update_tar\",\"url\":1,\"sha256\":\"x\"}]}]}]}"},
      {"not JSON", "{\"channels\":["},
      {"empty", ""},
      {"nested past the layout's depth",
       "{\"channels\":[{\"id\":\"development\",\"x\":" + std::string(20, '[') + std::string(20, ']') +
           ",\"versions\":[" + version("1.0", file("t52", "update_tar", "a")) + "]}]}"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_FALSE(parse(c.text).found) << c.what;
}

TEST(UpdateCheckerJson, ADirectoryOverItsCapIsRefused) {
  std::string text = directory("development", version("1.0", file("t52", "update_tar", "a")));
  text.append(UPDATE_DIRECTORY_MAX_SIZE + 1 - text.size(), ' ');
  EXPECT_FALSE(parse(text).found);
  text.pop_back();
  EXPECT_TRUE(parse(text).found);
}

}  // namespace

namespace {

// Only a version above the running one is offered: numbers compared one by
// one (missing ones are 0), a "v" before them and what follows a "-" or "+"
// set aside; a running build named by its commit is older than any version,
// and an offered text that is no version is never newer.
TEST(UpdateCheckerVersion, OnlyAHigherVersionIsNewer) {
  const struct {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"1.1", "1.0", true},
      {"1.0", "1.1", false},
      {"1.0", "1.0", false},
      {"1.0.0", "1", false},
      {"1.0.1", "1", true},
      {"1.10", "1.9", true},
      {"2", "1.99.99", true},
      {"v2.0", "1.5", true},
      {"1.2.3", "1.2.3-4-gabcdef0", false},  // a build past the tag's own
      {"1.2.4", "1.2.3-4-gabcdef0", true},
      {"1.2.3-rc1", "1.2.2", true},
      {"7.0", "a68ae82", true},  // a build without a tag
      {"7.0", "1234abc", true},  // a commit that begins with digits is no version
      {"0.1", "unknown", true},
      {"unknown", "1.0", false},
      {"", "1.0", false},
      {"1..2", "1.0", false},
      {"1.", "1.0", false},
      {"99999999999", "1.0", false},  // beyond 32 bits: no version
      {"1.0 beta", "0.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_checker_version_is_newer(c.offered, c.running), c.newer) << c.offered << " over " << c.running;
  }
}

}  // namespace
