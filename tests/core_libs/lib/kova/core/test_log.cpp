/*
 * Writes log lines from inside simulated threads and compares them with the text captured by the
 * fixture. The KOVA_LOG macros add tick, level and tag and obey the level filter, while
 * kova_log_puts and its number variants send bare text. Level and colour are settings, so a test
 * changes them before the lines they affect. The crash case runs as a death test, with the log
 * sent to stderr so that the parent process can match the message.
 */
#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/mutex.h"
#include "log_line.h"

using LogTest = CoreTest;

// On a terminal: the level's colour around the level and tag.
TEST_F(LogTest, LineHasTickColourLevelTagAndCrLf) {
  // Brings the tick to 42 before the thread starts, so the number that opens each line is known.
  kernel_run_for(42);
  run_thread([] {
    kova_log_set_colour(true);
    KOVA_LOG_I("Tessand", "Boot mode %d", 0);
    KOVA_LOG_E("HttpApi", "bad");
  });
  EXPECT_NE(log().find("42 \033[0;32m[I][Tessand] \033[0mBoot mode 0\r\n42 \033[0;31m[E][HttpApi] \033[0mbad\r\n"),
            std::string::npos)
      << log();
}

// Elsewhere (a file, a pipe): the same line without colour codes.
TEST_F(LogTest, LineWithoutColourIsPlain) {
  kernel_run_for(42);
  run_thread([] {
    KOVA_LOG_I("Tessand", "Boot mode %d", 0);
    KOVA_LOG_E("HttpApi", "bad");
  });
  EXPECT_EQ(log(), "42 " + log_line('I', "Tessand", "Boot mode 0\r\n") + "42 " + log_line('E', "HttpApi", "bad\r\n"));
}

TEST_F(LogTest, LevelFilterPassesLinesAtOrBelowTheLevel) {
  run_thread([] {
    // Warn lets Warn and Error through and stops Info. A line of level Default still passes and
    // has a blank where the level letter would be.
    kova_log_set_level(KovaLogLevelWarn);
    KOVA_LOG_I("T", "info");
    KOVA_LOG_W("T", "warn");
    KOVA_LOG_E("T", "error");
    kova_log_print_format(KovaLogLevelDefault, "T", "default");
  });
  EXPECT_EQ(log().find("info"), std::string::npos);
  EXPECT_NE(log().find(log_line('W', "T", "warn")), std::string::npos);
  EXPECT_NE(log().find(log_line('E', "T", "error")), std::string::npos);
  EXPECT_NE(log().find(log_line(' ', "T", "default")), std::string::npos);
}

TEST_F(LogTest, LevelsParseAndPrintByName) {
  // Default is not stored as such: it selects Info, which the getter then reports.
  kova_log_set_level(KovaLogLevelDefault);
  EXPECT_EQ(kova_log_get_level(), KovaLogLevelInfo);
  KovaLogLevel level;
  EXPECT_TRUE(kova_log_level_from_string("warn", &level));
  EXPECT_EQ(level, KovaLogLevelWarn);
  EXPECT_FALSE(kova_log_level_from_string("WARN", &level));
  const char* name = nullptr;
  EXPECT_TRUE(kova_log_level_to_string(KovaLogLevelTrace, &name));
  EXPECT_STREQ(name, "trace");
  EXPECT_FALSE(kova_log_level_to_string(static_cast<KovaLogLevel>(7), &name));
  EXPECT_EXIT((log_to_stderr(), kova_log_set_level(static_cast<KovaLogLevel>(7))), testing::ExitedWithCode(86),
              "kova_check failed");
}

TEST_F(LogTest, SameHandlerIsAddedOnce) {
  static int calls = 0;
  KovaLogHandler h{[](const uint8_t*, size_t, void*) { ++calls; }, &calls};
  EXPECT_TRUE(kova_log_add_handler(h));
  // The second add of an equal handler is refused, so one puts raises calls to 1 and a single
  // remove is enough.
  EXPECT_FALSE(kova_log_add_handler(h));
  kova_log_puts("x");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(kova_log_remove_handler(h));
  EXPECT_FALSE(kova_log_remove_handler(h));
  // With the handler gone the text still reaches the log. The raw writes join without separators,
  // and the hex form is lower case without prefix or leading zeros: "x", "4294967295", "be40".
  kova_log_putu32(4294967295u);
  kova_log_puthex32(0xBE40);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(log().find("x4294967295be40"), std::string::npos);
}

TEST_F(LogTest, InterruptsDropLinesButSendRawTextWhenTheMutexIsFree) {
  static KovaMutex* held_by_other = nullptr;
  run_thread([] {
    kernel_interrupt_pend(
        60, 6,
        [](void*) {
          KOVA_LOG_I("Isr", "dropped line");
          kova_log_puts("raw from isr;");
        },
        nullptr);
    kova_delay_tick(1);
  });
  EXPECT_EQ(log().find("dropped line"), std::string::npos);
  EXPECT_NE(log().find("raw from isr;"), std::string::npos);
  (void)held_by_other;
}
