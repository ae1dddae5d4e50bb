/*
 * Checks where stdio calls made on a firmware thread go: output waits for a newline or a stdout
 * flush, and input is pulled from a callback. Tests that need collect or feed install it inside
 * the thread, with a local object as its context. Buffer formatting and a failing assertion are
 * checked apart from the streams.
 */
#include <string>
#include <vector>

#include "core_fixture.h"
#include "firmware_side.h"

namespace {

// The thread's standard output, one entry per delivered write.
struct Output {
  std::vector<std::string> writes;
  std::string all() const {
    std::string text;
    for (const std::string& w : writes) text += w;
    return text;
  }
};

void collect(const char* data, size_t size, void* context) {
  static_cast<Output*>(context)->writes.emplace_back(data, size);
}

// The thread's standard input: hands out `text` one byte per read, then 0.
size_t feed(char* buffer, size_t size, uint32_t, void* context) {
  auto* text = static_cast<std::string*>(context);
  if (size == 0 || text->empty()) return 0;
  buffer[0] = (*text)[0];
  text->erase(0, 1);
  return 1;
}

}  // namespace

using PrintTest = CoreTest;

TEST_F(PrintTest, TextWithoutNewlineWaitsForNewlineOrFlush) {
  run_thread([] {
    Output out;
    kova_thread_set_stdout_callback(collect, &out);
    EXPECT_EQ(fw_printf_pair("a", 1), 3);
    EXPECT_EQ(fw_putchar('!'), '!');
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(fw_printf_line(" done"), 6);
    EXPECT_EQ(out.all(), "a=1! done\n");

    out.writes.clear();
    EXPECT_EQ(fw_putc('x', stderr), 'x');  // whatever the stream
    EXPECT_EQ(fw_fflush(stderr), 0);
    // Flushing stderr delivers nothing, though the 'x' was put there: it waits for the stdout
    // flush.
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(fw_fflush_stdout(), 0);
    EXPECT_EQ(out.all(), "x");

    out.writes.clear();
    EXPECT_EQ(fw_puts("line"), 5);
    EXPECT_EQ(fw_printf_padded(300), 301);
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.writes[0], "line\n");
    EXPECT_EQ(out.writes[1], std::string(299, ' ') + "7\n");
  });
}

TEST_F(PrintTest, WithoutAnOutputTheLogGetsIt) {
  run_thread([] { fw_printf_line("to the log"); });
  EXPECT_NE(log().find("to the log\n"), std::string::npos);
}

TEST_F(PrintTest, InputComesFromTheThreadsStandardInputOnly) {
  run_thread([] {
    std::string input = "hi\xff";
    kova_thread_set_stdin_callback(feed, &input);
    EXPECT_EQ(fw_getchar(), 'h');
    EXPECT_EQ(fw_fgetc_stdin(), 'i');
    // The byte must come back unsigned, as 255; sign-extended it would be -1, like the empty read
    // below.
    EXPECT_EQ(fw_fgetc_stdin(), 0xFF);  // not the end of input
    EXPECT_EQ(fw_getchar(), -1);        // nothing came
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    fputc('z', file);
    rewind(file);
    EXPECT_EQ(fw_fgetc(file), -1);
    fclose(file);
  });
}

TEST_F(PrintTest, BufferFormattingStaysTheCLibrarys) {
  char buffer[16];
  // "v1234567" has 8 characters, the result even though size 4 keeps only three and the
  // terminator.
  EXPECT_EQ(fw_snprintf(buffer, 4, 1234567), 8);
  EXPECT_STREQ(buffer, "v12");
  EXPECT_EQ(fw_sprintf(buffer, 42), 3);
  EXPECT_STREQ(buffer, "v42");
}

TEST_F(PrintTest, FailedAssertionCrashesWithItsExpression) {
  // The pattern is matched against the child process's stderr, so the log must go there before the
  // thread starts.
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { fw_assert_positive(-1); }, 1000, "Asserter");
      },
      testing::ExitedWithCode(86), "\\[CRASH\\]\\[Asserter\\] value > 0");
}
