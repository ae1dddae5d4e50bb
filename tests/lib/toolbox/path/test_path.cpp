/*
 * Checks the path helpers by running them over tables of input and expected text. Each row gets a
 * fresh string, so rows do not affect one another, and a failure message quotes the row's input.
 * One test departs from this and chains calls on a single string, where each result is the next
 * call's input. The last test expects bad arguments to end the process, so each of its calls runs
 * in a child process.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "toolbox/path/path.h"

namespace {

// A KovaString that frees itself, for short tests.
struct Text {
  // Owned by this object and freed exactly once in the destructor, so pass a Text by reference and
  // do not copy it.
  KovaString* s;
  explicit Text(const char* text = "") : s(kova_string_alloc_set_str(text)) {}
  ~Text() { kova_string_free(s); }
  std::string str() const { return kova_string_get_cstr(s); }
};

struct Case {
  const char* input;
  const char* expected;
};

}  // namespace

TEST(PathTest, Cleanup) {
  for (const Case& c : std::initializer_list<Case>{
           {"/ext/a// \n", "/ext/a"},
           {"/", ""},
           {"\t /ext\r\n", "/ext"},
           {"///", ""},
           {"", ""},
           {"/ext/a b", "/ext/a b"},
       }) {
    // Whitespace and trailing slashes go together, in whatever order they are mixed: "/ext/a// \n"
    // ends as "/ext/a". A path of slashes alone ends up empty, not "/".
    Text path(c.input);
    path_cleanup(path.s);
    EXPECT_EQ(path.str(), c.expected) << "input '" << c.input << "'";
  }
}

TEST(PathTest, AppendAndConcat) {
  struct Join {
    const char* path;
    const char* suffix;
    const char* expected;
  };
  for (const Join& c : std::initializer_list<Join>{
           {"/ext/", " /b/ ", "/ext/b"},
           {"/ext", "a/b", "/ext/a/b"},
           {"/ext\n", "\t//c.txt//\r", "/ext/c.txt"},
           {"", "ext", "/ext"},
           {"/", "x", "/x"},
       }) {
    // Both sides are trimmed before exactly one slash joins them: "/ext\n" and "\t//c.txt//\r"
    // give "/ext/c.txt". An empty path still gets the slash, so "ext" becomes "/ext".
    Text path(c.path);
    path_append(path.s, c.suffix);
    EXPECT_EQ(path.str(), c.expected) << c.path << " + " << c.suffix;
    // Starts non-empty to show that the result replaces the old text and is not added to it.
    Text out("old text");
    path_concat(c.path, c.suffix, out.s);
    EXPECT_EQ(out.str(), c.expected) << c.path << " + " << c.suffix;
  }
}

TEST(PathTest, ArgumentsMayBeTextOfTheOutputItself) {
  Text path("/ext/a");
  // The suffix points into the buffer being changed, so the helper must take what it needs from it
  // before it writes or reallocates.
  path_append(path.s, kova_string_get_cstr(path.s) + 5);  // "a"
  EXPECT_EQ(path.str(), "/ext/a/a");
  path_concat("/bkp", kova_string_get_cstr(path.s), path.s);
  EXPECT_EQ(path.str(), "/bkp/ext/a/a");
  path_extract_dirname(kova_string_get_cstr(path.s), path.s);
  EXPECT_EQ(path.str(), "/bkp/ext/a");
  // Input and output are the same string object here, not just shared text.
  path_extract_filename(path.s, path.s, false);
  EXPECT_EQ(path.str(), "a");
  Text sound("/ext/sounds/beep.snd");
  path_extract_filename_no_ext(kova_string_get_cstr(sound.s), sound.s);
  EXPECT_EQ(sound.str(), "beep");
}

TEST(PathTest, Dirname) {
  for (const Case& c : std::initializer_list<Case>{
           {"/ext", ""},
           {"/ext/a/", "/ext"},
           {"/ext/a/b", "/ext/a"},
           {"/ext/a/b \n", "/ext/a"},
           {"name", "name"},
           {"/", ""},
       }) {
    // The input is cleaned first, so "/ext/a/" gives "/ext". A name without a slash comes back
    // whole.
    Text dirname("old");
    path_extract_dirname(c.input, dirname.s);
    EXPECT_EQ(dirname.str(), c.expected) << "input '" << c.input << "'";
  }
}

TEST(PathTest, Filename) {
  struct NameCase {
    const char* path;
    bool trim_ext;
    const char* expected;
  };
  for (const NameCase& c : std::initializer_list<NameCase>{
           {"/ext/a/b.tar", false, "b.tar"},
           {"/ext/a/b.tar", true, "b"},
           {"/x", false, "x"},
           {"x", false, "x"},
           {".hidden", true, ".hidden"},
           {"/ext/.hidden", true, ".hidden"},
           {"/ext/a.b.c", true, "a.b"},
           {"/ext/a.d/file", true, "file"},
           {"/ext/a/", false, ""},
       }) {
    // Unlike the dirname case, a trailing slash is not cleaned off, so "/ext/a/" has an empty
    // name. A leading dot does not start an extension.
    Text path(c.path);
    Text name("old");
    path_extract_filename(path.s, name.s, c.trim_ext);
    EXPECT_EQ(name.str(), c.expected) << c.path << (c.trim_ext ? " (trimmed)" : "");
  }
}

TEST(PathTest, FilenameWithoutExtension) {
  for (const Case& c : std::initializer_list<Case>{
           {"/ext/sounds/beep.snd", "beep"},
           {"/ext/sounds/beep", "beep"},
           {"beep.v2.snd", "beep.v2"},
           // A dot in a directory name is not the name's extension.
           {"/ext/a.b/c", "c"},
           {"/ext/", ""},
       }) {
    Text name("old");
    path_extract_filename_no_ext(c.input, name.s);
    EXPECT_EQ(name.str(), c.expected) << "input '" << c.input << "'";
  }
}

TEST(PathTest, Extension) {
  struct ExtCase {
    const char* path;
    size_t max;
    const char* expected;
  };
  for (const ExtCase& c : std::initializer_list<ExtCase>{
           {"/ext/u.ths", 8, ".ths"},
           {"/ext/a.b/c", 8, "unset"},
           {"/ext/a", 8, "unset"},
           {"u.tar.ths", 8, ".ths"},
           {"/ext/a.longext", 8, ".longex"},
           {"/ext/a.ths", 1, ""},
           {"/ext/a.", 8, "."},
       }) {
    Text path(c.path);
    // "unset" surviving the call shows that the buffer is left untouched when the name has no
    // extension. The maximum counts the terminator: with 8, ".longext" is cut to seven characters,
    // and with 1 only the terminator fits.
    char ext[8] = "unset";
    path_extract_extension(path.s, ext, c.max);
    EXPECT_STREQ(ext, c.expected) << c.path << " max " << c.max;
  }
}

using PathDeathTest = CoreTest;

TEST_F(PathDeathTest, NullArgumentsAndAZeroExtensionBufferAreFailedChecks) {
  Text path("/ext/a.b");
  char ext[4];
  EXPECT_EXIT(
      {
        log_to_stderr();
        path_cleanup(nullptr);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        path_append(path.s, nullptr);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        path_extract_dirname(nullptr, path.s);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        path_extract_extension(path.s, ext, 0);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}
