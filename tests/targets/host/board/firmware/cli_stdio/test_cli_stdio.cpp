// The stdio console service over the host's console model, driven as the
// model's reader thread drives it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli_stdio/cli_stdio.h"
#include "cli_t52/cli_t52.h"
#include "console/host_console.h"
#include "core_fixture.h"
#include "firmware_applications_t52/applications.h"
#include "loader/loader.h"
#include "log_line.h"

namespace {

constexpr TessandInternalOnStartHook kHooks[] = {cli_on_system_start, cli_stdio_on_system_start};
constexpr LoaderTables kTables{nullptr, 0, kHooks, 2, ""};

class CliStdioTest : public CoreTest {
 protected:
  // The loader's start hooks make the console's registry and start the
  // console, as at a boot.
  bool boot_in_setup() override { return false; }
  void SetUp() override {
    CoreTest::SetUp();
    loader_set_tables_for_tests(&kTables);
    cli_commands_set_table(TESSAND_CLI_COMMANDS, TESSAND_CLI_COMMANDS_COUNT);
    host_console_open(-1, -1, nullptr);  // the connection is there from reset
    boot(nullptr, [] {
      KovaThread* loader = kova_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
      kova_thread_set_appid(loader, "loader");
      kova_thread_start(loader);
    });
  }

  // Runs virtual time until the console's output since the last call holds
  // `text`; returns that output.
  std::string until(std::string_view text, uint64_t max_ms = 10'000) {
    struct Wait {
      std::string* out;
      std::string_view text;
    } wait{&out_, text};
    const bool seen = kernel_run_until(
        [](void* context) {
          auto* w = static_cast<Wait*>(context);
          *w->out += host_console_take_output();
          return w->out->find(w->text) != std::string::npos;
        },
        &wait, max_ms);
    EXPECT_TRUE(seen) << "no \"" << text << "\" in the console's output";
    std::string taken;
    taken.swap(out_);
    return taken;
  }

  std::string out_;
};

// One test: the console and its thread exist once per process (so it is
// long: every step of the shell, one after another).
TEST_F(CliStdioTest, AShellOnTheConsoleFromGreetingToExit) {
  const std::string greeting = until("\r\n>: ");
  EXPECT_NE(greeting.find("Welcome to TAVO Bar"), std::string::npos);

  host_console_feed("echo hi\r", 8);
  EXPECT_EQ(until("\r\n>: "), "echo hi\r\nhi\r\n\r\n>: ");

  // Far more than the pipe holds, both ways at once: typed, echoed, printed.
  const std::string xs(3000, 'x');
  const std::string line = "echo " + xs + "\r";
  host_console_feed(line.data(), line.size());
  EXPECT_EQ(until(xs + "\r\n\r\n>: "), "echo " + xs + "\r\n" + xs + "\r\n\r\n>: ");

  // The line editor's completion and history, as a terminal gets them: the
  // name replaces the typed part from where it stands (back over it).
  host_console_feed("upt\t\r", 5);
  EXPECT_NE(until("\r\n>: ").find("upt\033[3Duptime\033[0K\r\nUptime: 00d 00h 00m "), std::string::npos);
  host_console_feed("\033[A\r", 4);
  EXPECT_NE(until("\r\n>: ").find("Uptime: "), std::string::npos);

  // A line past the limit: told once, never run, and the shell goes on.
  const std::string flood = "echo " + std::string(3 * 1024 * 1024, 'y') + "\r";
  host_console_feed(flood.data(), flood.size());
  const std::string refused = until("line not run: longer than 4096 characters\033[0m\r\n>: ", 600'000);
  EXPECT_NE(refused.find("line too long: at most 4096 characters"), std::string::npos);
  EXPECT_EQ(refused.find(std::string(4097, 'y')), std::string::npos);
  host_console_feed("echo still here\r", 16);
  EXPECT_EQ(until("\r\n>: "), "echo still here\r\nstill here\r\n\r\n>: ");

  // The end of the input: what came before it runs, then the shell ends.
  host_console_feed("echo last\r", 10);
  host_console_feed_end();
  EXPECT_TRUE(kernel_run_until([](void*) { return host_console_is_closed(); }, nullptr, 10'000));
  const std::string last = host_console_take_output();
  EXPECT_NE(last.find("echo last\r\nlast\r\n\r\n>: ^D"), std::string::npos) << last;
  EXPECT_NE(log().find(log_line("CliStdio", "Console closed")), std::string::npos);
}

}  // namespace
