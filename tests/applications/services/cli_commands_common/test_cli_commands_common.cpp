/*
 * Types the common shell commands into a simulated terminal and checks the text they print, from
 * echo and uptime to the heap figures, top and log. Test bodies run in a kernel thread on a
 * console whose first prompt has already been read. Commands that end by themselves go through
 * `run`, which returns their output; those that keep printing are typed, read up to a known mark,
 * then ended by Ctrl+C or a hang-up. The log level is global, so the tests that check it set it
 * before typing the command.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli_t52/cli_t52.h"
#include "core_fixture.h"
#include "firmware_applications_t52/applications.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "pipe_terminal.h"

namespace {

class CliCommandsCommonTest : public CoreTest {
 protected:
  // The start-up's table, as at a boot.
  void SetUp() override {
    // Set ahead of the base set-up, and so before with_console calls cli_on_system_start.
    cli_commands_set_table(TESSAND_CLI_COMMANDS, TESSAND_CLI_COMMANDS_COUNT);
    CoreTest::SetUp();
  }
  // A console on the system registry, as a connection gets it.
  void with_console(std::function<void(PipeTerminal&)> body, uint64_t max_ms = 60'000) {
    run_thread(
        [&] {
          cli_on_system_start();
          auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
          {
            // The terminal uses the registry, so this inner scope ends it before the record is
            // closed.
            PipeTerminal terminal(registry);
            // Takes the greeting and first prompt out of the pipe, so that the body's first read
            // starts with its own command.
            terminal.read_until(">: ");
            body(terminal);
          }
          kova_record_close(RECORD_CLI);
        },
        max_ms);
  }
};

// The order matters: the help test joins these lines and compares the result with the whole
// output.
const std::vector<std::string> kLogHelp = {
    "<log> — start logging using the current level from the system settings\r\n",
    "<log error> — only critical errors and other important messages\r\n",
    "<log warn> — non-critical errors and warnings including <log error>\r\n",
    "<log info> — non-critical information including <log warn>\r\n",
    "<log default> — the default system log level (equivalent to <log info>)\r\n",
    "<log debug> — debug information including <log info> (may impact system performance)\r\n",
    "<log trace> — system traces including <log debug> (may impact system performance)\r\n",
};

TEST_F(CliCommandsCommonTest, EchoPrintsItsArgumentText) {
  with_console([](PipeTerminal& terminal) {
    // The two spaces survive because the command gets its argument text as typed, not split into
    // words.
    EXPECT_EQ(terminal.run("echo hello  world"), "hello  world\r\n");
    EXPECT_EQ(terminal.run("echo"), "\r\n");
  });
}

TEST_F(CliCommandsCommonTest, UptimeShowsDaysHoursMinutesSeconds) {
  // `at_s` is the kernel time, in seconds, at which the command is typed. 25 * 3600 is 90000 s,
  // which is one day of 86400 s and one hour.
  struct Case {
    uint32_t at_s;
    const char* text;
  };
  const Case cases[] = {
      {59, "Uptime: 00d 00h 00m 59s"},
      {25 * 3600, "Uptime: 01d 01h 00m 00s"},
      {86400 + 3600 + 60 + 1, "Uptime: 01d 01h 01m 01s"},
      {10 * 86400 + 23 * 3600 + 59 * 60 + 59, "Uptime: 10d 23h 59m 59s"},
  };
  with_console(
      [&](PipeTerminal& terminal) {
        for (const Case& c : cases) {
          // Waits for the rest of the time up to the target. The cases must be in rising order,
          // since the subtraction is unsigned and a target already past would wrap to a huge
          // delay. The last one, 950399 s, stays below the limit of 1'000'000'000 ms given to
          // with_console.
          kova_delay_ms(c.at_s * 1000 - kova_get_tick());
          // No line end: the prompt's own "\r\n" follows at once.
          EXPECT_EQ(terminal.run("uptime"), c.text);
        }
      },
      1'000'000'000);
}

TEST_F(CliCommandsCommonTest, FreeShowsTheHeapFigures) {
  with_console([](PipeTerminal& terminal) {
    const std::string out = terminal.run("free");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("Free heap size: (\\d+)\r\nTotal heap size: (\\d+)\r\n"
                                            "Minimum heap size: (\\d+)\r\nMaximum heap block: (\\d+)\r\n"
                                            "Pool free: (\\d+)\r\nMaximum pool block: (\\d+)\r\n")))
        << PipeTerminal::escaped(out);
    // Only the total is fixed and can be compared exactly. The other figures move as threads
    // allocate, so they are checked against each other: neither the minimum nor the largest block
    // may exceed the free size.
    EXPECT_EQ(std::stoul(m[2]), memmgr_get_total_heap());
    EXPECT_LE(std::stoul(m[3]), std::stoul(m[1]));
    EXPECT_LE(std::stoul(m[4]), std::stoul(m[1]));
  });
}

TEST_F(CliCommandsCommonTest, FreeBlocksListsTheHeapsFreeBlocks) {
  with_console([](PipeTerminal& terminal) {
    const std::string out = terminal.run("free_blocks");
    // The whole output must consist of such lines, and at least one is required.
    EXPECT_TRUE(std::regex_match(out, std::regex("(A 0x[0-9a-f]+ S \\d+\r\n)+"))) << PipeTerminal::escaped(out);
  });
}

TEST_F(CliCommandsCommonTest, TopZeroPrintsOneTableInPlace) {
  with_console(
      [](PipeTerminal& terminal) {
        kova_delay_ms(3723 * 1000);  // 1 h 2 min 3 s
        const std::string out = terminal.run("top 0");
        // Without the cursor-home sequence the table is printed where the cursor stands; the
        // repeating form in the next test does send it.
        EXPECT_EQ(out.find("\033[1;1H"), std::string::npos);
        EXPECT_TRUE(
            std::regex_search(out, std::regex("^Threads: \\d+, ISR Time: 0\\.00%, Uptime: 1h2m3s\033\\[0K\r\n")))
            << PipeTerminal::escaped(out);
        EXPECT_TRUE(std::regex_search(out, std::regex("Heap: total \\d+, free \\d+, minimum \\d+, max block \\d+"
                                                      "\033\\[0K\r\n\033\\[0K\r\n")));
        // Built with the column widths the table must have. The line comes to 106 characters, well
        // within the buffer.
        char header[200];
        snprintf(header, sizeof header, "%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name",
                 "State", "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
        EXPECT_NE(out.find(header), std::string::npos);
        // The command's own thread, running, with its 2048 bytes of stack.
        EXPECT_TRUE(std::regex_search(out, std::regex("\r\n\\S+ +top +Running +16   0x[0-9a-f]{8,}   2048 +\\d+ +\\d+ +"
                                                      "[0-9.]+\033\\[0K\r\n")))
            << PipeTerminal::escaped(out);
        EXPECT_NE(out.find(" CliShell "), std::string::npos);
        // The output ends with the four characters of the sequence that erases the rest of the
        // screen.
        EXPECT_EQ(out.substr(out.size() - 4), "\033[0J");
      },
      10'000'000);
}

TEST_F(CliCommandsCommonTest, TopRefreshesUntilCtrlCOrHangUp) {
  with_console([](PipeTerminal& terminal) {
    terminal.type("top 100\r");
    const std::string first = terminal.read_until("\033[0J");
    EXPECT_NE(first.find("\033[1;1HThreads: "), std::string::npos);
    terminal.read_until("\033[1;1HThreads: ");  // a second table, 100 ms later
    terminal.type("\x03");
    terminal.read_until("\r\n>: ");
    // 300 ms is three refresh intervals, so a top that was still running would have printed again.
    EXPECT_EQ(terminal.read_for(300), "");
    terminal.type("top\r");  // the default interval: 1000 ms
    terminal.read_until("\033[0J");
    terminal.hang_up();
    EXPECT_TRUE(terminal.wait_shell_end());
  });
}

TEST_F(CliCommandsCommonTest, LogHelpForAnythingButALevel) {
  with_console([](PipeTerminal& terminal) {
    // A level other than the ones named in the help's default lines, so that a command which
    // changed it by mistake would show.
    kova_log_set_level(KovaLogLevelWarn);
    std::string help;
    for (const std::string& line : kLogHelp) help += line;
    for (const char* line : {"log ?", "log loud"}) {
      EXPECT_EQ(terminal.run(line), help) << line;
      EXPECT_EQ(kova_log_get_level(), KovaLogLevelWarn) << line;
    }
  });
}

TEST_F(CliCommandsCommonTest, LogFollowsTheLogAtTheChosenLevelUntilCtrlC) {
  with_console([](PipeTerminal& terminal) {
    kova_log_set_level(KovaLogLevelInfo);
    terminal.type("log debug\r");
    // The text read starts with the echo of the typed line, ahead of the command's own output.
    EXPECT_EQ(terminal.read_until("stop...\r\n"),
              "log debug\r\nCurrent log level: debug\r\n"
              "Use <log ?> to list available log levels\r\nPress CTRL+C to stop...\r\n");
    EXPECT_EQ(kova_log_get_level(), KovaLogLevelDebug);
    KOVA_LOG_D("Test", "seen on the console");
    EXPECT_NE(terminal.read_until("seen on the console\r\n").find("[D][Test]"), std::string::npos);
    terminal.type("\x03");
    terminal.read_until("\r\n>: ");
    EXPECT_EQ(kova_log_get_level(), KovaLogLevelInfo);
    // Info passes the restored level, so silence on the console means that the command's log
    // handler is gone, not that the level filtered the message.
    KOVA_LOG_I("Test", "not on the console");
    EXPECT_EQ(terminal.read_for(200), "");
  });
}

TEST_F(CliCommandsCommonTest, LogWithoutLevelKeepsTheLevelAndEndsOnHangUp) {
  with_console([](PipeTerminal& terminal) {
    kova_log_set_level(KovaLogLevelWarn);
    terminal.type("log\r");
    EXPECT_NE(terminal.read_until("stop...\r\n").find("Current log level: warn\r\n"), std::string::npos);
    KOVA_LOG_W("Test", "warned");
    terminal.read_until("warned\r\n");
    terminal.hang_up();
    EXPECT_TRUE(terminal.wait_shell_end());
    EXPECT_EQ(kova_log_get_level(), KovaLogLevelWarn);
  });
  // The handler went with the command: logging goes on without the console.
  run_thread([] { KOVA_LOG_W("Test", "after the console"); });
  // Logging after the hang-up must still reach the test's own log and not block on the closed
  // console.
  EXPECT_NE(log().find("after the console"), std::string::npos);
}

// The crash report never waits for a console that stopped reading.
TEST_F(CliCommandsCommonTest, ACrashWhileLoggingToAFullConsoleStillEnds) {
  // The statement runs in a child process, which has to end with exit code 86. The log goes to
  // stderr there because that is where the crash text is matched.
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_console([](PipeTerminal& terminal) {
          terminal.type("log\r");
          terminal.read_until("stop...\r\n");
          // 200 lines of at least 100 digits make over 20000 characters, and nobody reads the
          // console after "stop...".
          KovaThread* flood = kova_thread_alloc_ex(
              "flood", 2048,
              [](void*) -> int32_t {
                for (int i = 0; i < 200; i++) KOVA_LOG_I("Flood", "%0100d", i);
                return 0;
              },
              nullptr);
          kova_thread_start(flood);
          kova_delay_ms(1000);  // the flood now waits on the full pipe
          // Crashes from this thread while the flood thread is stuck inside a log call; the report
          // must come out without waiting for that call.
          kova_crash("crashed while logging");
        });
      },
      ::testing::ExitedWithCode(86), "crashed while logging");
}

}  // namespace
