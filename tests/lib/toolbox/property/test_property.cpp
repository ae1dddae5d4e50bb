/*
 * Calls property_value_out with key parts and printf-style values and compares what its callback
 * receives. A Collector supplies the context and stores each delivery as a Line, so a test can
 * make several calls and then check the whole list. The number after the format says how many of
 * the following arguments are key parts; the rest feed the format.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "toolbox/property/property.h"

namespace {

struct Line {
  std::string key, value;
  bool last;
  bool operator==(const Line&) const = default;
};

// The context points back to this object, so a copied Collector would still deliver into the old
// one, and both would free the same two strings.
struct Collector {
  std::vector<Line> lines;
  PropertyValueContext context;
  Collector(char sep) {
    context = PropertyValueContext{kova_string_alloc(),
                                   kova_string_alloc(),
                                   [](const char* k, const char* v, bool last, void* c) {
                                     static_cast<Collector*>(c)->lines.push_back({k, v, last});
                                   },
                                   sep,
                                   false,
                                   this};
  }
  ~Collector() {
    kova_string_free(context.key);
    kova_string_free(context.value);
  }
};

}  // namespace

TEST(PropertyTest, JoinsKeyPartsAndFormatsTheValue) {
  Collector out('.');
  property_value_out(&out.context, "%d", 3, "hardware", "uid", "low", 42);
  property_value_out(&out.context, "%s-%02X", 1, "name", "tb", 0xA);
  out.context.last = true;
  // Without a format, the argument after the key parts is the value itself: two parts make
  // firmware.branch and main is left over.
  property_value_out(&out.context, nullptr, 2, "firmware", "branch", "main");
  // No key parts give an empty key, and last is still true from the assignment above.
  property_value_out(&out.context, "none", 0);
  EXPECT_EQ(out.lines, (std::vector<Line>{{"hardware.uid.low", "42", false},
                                          {"name", "tb-0A", false},
                                          {"firmware.branch", "main", true},
                                          {"", "none", true}}));
}

TEST(PropertyTest, SeparatorIsTheContextsOwn) {
  Collector out(':');
  property_value_out(&out.context, "%u", 2, "power", "battery", 87u);
  EXPECT_EQ(out.lines, (std::vector<Line>{{"power:battery", "87", false}}));
}

using PropertyDeathTest = CoreTest;

TEST_F(PropertyDeathTest, NullContextIsAFailedCheck) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        property_value_out(nullptr, "%d", 0, 1);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}
