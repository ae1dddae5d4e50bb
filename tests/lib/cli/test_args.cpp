/*
 * Checks the readers that take one argument at a time off the front of a command's argument
 * string. A successful read stores the value and leaves the trimmed remainder in the same string,
 * so calls can be chained. A failed read changes neither the string nor the output. The tables run
 * each reader over single inputs, and the last test chains them as a command would.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/args.h"
#include "core_fixture.h"

namespace {

class ArgsTest : public CoreTest {};

struct WordCase {
  std::string args;
  bool ok;
  std::string word;  // when ok
  std::string rest;  // what is left either way
};

// Takes the reader as a function pointer, so the plain and the quoted reader share one check. The
// word starts as "untouched", which shows whether a failed read wrote to it.
void check_words(bool (*read)(KovaString*, KovaString*), const std::vector<WordCase>& cases) {
  for (const WordCase& c : cases) {
    KovaString* args = kova_string_alloc_set_str(c.args.c_str());
    KovaString* word = kova_string_alloc_set_str("untouched");
    EXPECT_EQ(read(args, word), c.ok) << c.args;
    EXPECT_STREQ(kova_string_get_cstr(word), c.ok ? c.word.c_str() : "untouched") << c.args;
    EXPECT_STREQ(kova_string_get_cstr(args), c.rest.c_str()) << c.args;
    kova_string_free(word);
    kova_string_free(args);
  }
}

TEST_F(ArgsTest, WordsAreTakenOffTheFront) {
  run_thread([] {
    // A leading blank makes the first word empty, and the read fails instead of skipping it. The
    // remainder loses its blanks at both ends: "list   /ext  " leaves "/ext".
    check_words(args_read_string_and_trim, {
                                               {"list /ext", true, "list", "/ext"},
                                               {"list   /ext  ", true, "list", "/ext"},
                                               {"last", true, "last", ""},
                                               {"a\tb c", true, "a\tb", "c"},  // only the space ends a word
                                               {" list", false, "", " list"},
                                               {"", false, "", ""},
                                           });
  });
}

TEST_F(ArgsTest, QuotedWordsKeepTheirSpaces) {
  run_thread([] {
    // True may come with an empty word, as for a pair of quotes with nothing inside. The closing
    // quote ends the word even without a blank after it, so "b c" is left from the fourth case. An
    // opening quote without its partner fails and is not read as a plain word.
    check_words(args_read_probably_quoted_string_and_trim,
                {
                    {"\"my file\" rest", true, "my file", "rest"},
                    {"\"my file\"", true, "my file", ""},
                    {"\"\" rest", true, "", "rest"},
                    {"\"a\"b c", true, "a", "b c"},
                    {"\"a\\\" b\"", true, "a\\", "b\""},  // a backslash escapes nothing
                    {"\"open ended", false, "", "\"open ended"},
                    {"plain rest", true, "plain", "rest"},
                    {"\"", true, "\"", ""},  // too short to be quoted
                    {" \"x\"", false, "", " \"x\""},
                });
  });
}

TEST_F(ArgsTest, NumbersAreReadInBaseTen) {
  struct Case {
    std::string args;
    bool ok;
    int32_t value;
    std::string rest;
  };
  // The number ends at the first character that is no digit, but the whole first word is taken
  // off: "12ab cd" gives 12 and leaves "cd". 017 is 17, not octal 15, and 0b11 is 11, not 3. A
  // prefix or sign with no digit after it fails, and so does a value outside the range of int32_t.
  const std::vector<Case> cases = {
      {"-12 abc", true, -12, "abc"},
      {"+7", true, 7, ""},
      {"0x10", true, 10, ""},  // the prefix is skipped, the digits stay base 10
      {"017 x", true, 17, "x"},
      {"0b11", true, 11, ""},
      {"0", true, 0, ""},
      {"0 next", true, 0, "next"},
      {"12ab cd", true, 12, "cd"},
      {"2147483647", true, 2147483647, ""},
      {"-2147483648", true, INT32_MIN, ""},
      {"2147483648", false, 0, "2147483648"},
      {"-2147483649 x", false, 0, "-2147483649 x"},
      {"--1", false, 0, "--1"},
      {"abc", false, 0, "abc"},
      {"0x", false, 0, "0x"},
      {"-", false, 0, "-"},
      {" 5", false, 0, " 5"},
      {"", false, 0, ""},
  };
  run_thread([&] {
    for (const Case& c : cases) {
      KovaString* args = kova_string_alloc_set_str(c.args.c_str());
      // A value that no case expects, so a failed read that still writes a number is noticed.
      int32_t value = 4242;
      EXPECT_EQ(args_read_int_and_trim(args, &value), c.ok) << c.args;
      EXPECT_EQ(value, c.ok ? c.value : 4242) << c.args;
      EXPECT_STREQ(kova_string_get_cstr(args), c.rest.c_str()) << c.args;
      kova_string_free(args);
    }
  });
}

TEST_F(ArgsTest, ACommandReadsItsArgumentsInOrder) {
  run_thread([] {
    KovaString* args = kova_string_alloc_set_str("write \"/ext/my notes.txt\" 42 tail");
    KovaString* word = kova_string_alloc();
    int32_t size = 0;
    // Measures the word without taking it: the read that follows still gets "write".
    EXPECT_EQ(args_get_first_word_length(args), 5u);
    ASSERT_TRUE(args_read_string_and_trim(args, word));
    EXPECT_STREQ(kova_string_get_cstr(word), "write");
    // The same string is used for each word, and a read replaces what the one before left in it.
    ASSERT_TRUE(args_read_probably_quoted_string_and_trim(args, word));
    EXPECT_STREQ(kova_string_get_cstr(word), "/ext/my notes.txt");
    ASSERT_TRUE(args_read_int_and_trim(args, &size));
    EXPECT_EQ(size, 42);
    EXPECT_EQ(args_get_first_word_length(args), 4u);
    ASSERT_TRUE(args_read_string_and_trim(args, word));
    // "tail" was the last word, so the argument string is now empty and there is nothing to take.
    EXPECT_FALSE(args_read_string_and_trim(args, word));
    EXPECT_EQ(args_get_first_word_length(args), 0u);
    kova_string_free(word);
    kova_string_free(args);
  });
}

}  // namespace
