/*
 * Takes one string through a chain of edits and searches, where each step starts from the text the
 * previous one left, so the order of the lines matters. A second test runs in a kernel thread and
 * measures the free heap around a string's life.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "kova/core/memmgr.h"
#include "kova/core/string.h"

// Strings only need the heap, which works before the scheduler.
TEST(KovaStringTest, EditsSearchesAndEdges) {
  KovaString* s = kova_string_alloc_printf("%s-%d", "abc", 42);
  EXPECT_STREQ(kova_string_get_cstr(s), "abc-42");
  EXPECT_EQ(kova_string_search_char(s, '-', 0), 3u);
  EXPECT_EQ(kova_string_search_str(s, "zz", 0), KOVA_STRING_FAILURE);
  // Returns where the match began: "42" starts at index 4 of "abc-42".
  EXPECT_EQ(kova_string_replace_str(s, "42", "7", 0), 4u);
  EXPECT_STREQ(kova_string_get_cstr(s), "abc-7");
  // A number past the end leaves the text whole for left but empties it for right, which takes it
  // as the place to start from.
  kova_string_left(s, 100);
  EXPECT_STREQ(kova_string_get_cstr(s), "abc-7");
  kova_string_right(s, 100);
  EXPECT_TRUE(kova_string_empty(s));
  EXPECT_EQ(kova_string_search_char(s, 'a', 0), KOVA_STRING_FAILURE);
  kova_string_set_str(s, "  trim me \t");
  kova_string_trim(s, " \t");
  EXPECT_STREQ(kova_string_get_cstr(s), "trim me");
  // Three characters from index 2 of "trim me": i, m and the space.
  kova_string_mid(s, 2, 3);
  EXPECT_STREQ(kova_string_get_cstr(s), "im ");
  // The bytes c3 a9 form one UTF-8 character, so four bytes count as 3. Changing case touches the
  // ASCII letters alone.
  kova_string_set_str(s, "a\xc3\xa9z");
  EXPECT_EQ(kova_string_utf8_length(s), 3u);
  kova_string_to_upper_in_place(s);
  EXPECT_STREQ(kova_string_get_cstr(s), "A\xc3\xa9Z");
  EXPECT_EQ(kova_string_cmpi_str(s, "a\xc3\xa9z"), 0);
  kova_string_set_str(s, "a longer text than seven bytes");
  kova_string_reset(s);
  EXPECT_STREQ(kova_string_get_cstr(s), "");
  EXPECT_EQ(kova_string_cat_printf(s, "%03d", 5), 3);
  EXPECT_TRUE(kova_string_end_with_str(s, "05"));
  EXPECT_TRUE(kova_string_start_with_str(s, "00"));
  kova_string_free(s);
}

// A text's bytes are firmware memory, back on the heap once it is freed.
using StringHeapTest = CoreTest;
TEST_F(StringHeapTest, TextsAreOnTheHeapAndGiveItBack) {
  run_thread([] {
    size_t before = memmgr_get_free_heap();
    KovaString* text = kova_string_alloc_set_str(std::string(200, 't').c_str());
    EXPECT_GE(before - memmgr_get_free_heap(), 200u);
    kova_string_cat_str(text, std::string(500, 'u').c_str());
    EXPECT_GE(before - memmgr_get_free_heap(), 700u);
    kova_string_free(text);
    // Equality, not a bound: the block that grew from 200 to 700 characters and the string object
    // must both be returned in full.
    EXPECT_EQ(memmgr_get_free_heap(), before);
  });
}
