// The loader service over test applications registered as the build's are.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "cli_t52/cli_t52.h"
#include "core_fixture.h"
#include "firmware_applications_t52/applications.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova_hal/kova_hal_power.h"
#include "loader/loader.h"
#include "log_line.h"
#include "pipe_terminal.h"

namespace {

// What the test applications saw, and the semaphores they talk through.
struct Probe {
  // Atomic, like `ended`, because the application's thread writes it while another thread reads
  // it: the loader's in an event check, the test body's in a polling loop.
  std::atomic<bool> entered{false};
  std::atomic<bool> ended{false};
  bool args_null = true;
  std::string args;
  // Compared as an address and not read through: by then the application has ended.
  const void* args_at = nullptr;
  void* custom_arg = nullptr;
  // Set before the signal callback is registered, since the callback uses it to wake the
  // application.
  KovaThreadId id = nullptr;
  KovaSemaphore* ready = nullptr;    // released once the app can take signals
  KovaSemaphore* release = nullptr;  // ends the app without signals
};
Probe probe;

// Exit sets flag 1 on the stored thread id, so the wake-up does not depend on which thread runs
// the callback. The return value says whether the signal was taken: KovaSignalCustom + 1 falls
// through to false, and loader_send_signal() reports that false to its caller.
bool signal_app_callback(uint32_t signal, void* arg, void*) {
  if (signal == KovaSignalExit) {
    kova_thread_flags_set(probe.id, 1);
    return true;
  }
  if (signal == KovaSignalCustom) {
    probe.custom_arg = arg;
    return true;
  }
  return false;
}

// Runs until told to exit; returns 7.
int32_t signal_app(void* args) {
  probe.entered = true;
  probe.args_null = args == nullptr;
  probe.args_at = args;
  // Copied as text, so the test can still compare it after the application has returned.
  probe.args = args != nullptr ? static_cast<const char*>(args) : "";
  probe.id = kova_thread_get_current_id();
  kova_thread_set_signal_callback(kova_thread_get_current(), signal_app_callback, nullptr);
  // Comes last of the set-up: once wait_ready() returns, the plain fields above are filled in and
  // a stop request finds the callback in place.
  kova_semaphore_release(probe.ready);
  // Waits for the same bit, 1, that the callback sets on exit.
  kova_thread_flags_wait(1, KovaFlagWaitAny, KovaWaitForever);
  return 7;
}

// Has no signal callback: it ends when the test releases it.
int32_t deaf_app(void*) {
  kova_semaphore_release(probe.ready);
  // Stays here through a refused stop, so the test can look at a loader that is still locked
  // before it lets the application go.
  kova_semaphore_acquire(probe.release, KovaWaitForever);
  return 0;
}

// Does not release `ready`, so a test that starts it must not call wait_ready(). `ended` is set
// just before the return, and 42 is the value the log check looks for.
int32_t quick_app(void*) {
  probe.ended = true;
  return 42;
}

constexpr auto kDefault = TessandInternalApplicationFlagDefault;
// "clash" is a row's appid here and another row's name in the next table.
const TessandInternalApplication kSystemApps[] = {
    {signal_app, "Shared", "clash", 2048, kDefault},
    {signal_app, "Safe", "safe", 2048, TessandInternalApplicationFlagInsomniaSafe},
};
// The name equals the appid of "Shared" one table earlier. A request for "clash" must stop at that
// appid and not go on to this name; this row is reached through "debug_clash".
const TessandInternalApplication kDebugApps[] = {
    {signal_app, "clash", "debug_clash", 2048, kDefault},
};
const TessandInternalApplication kApps[] = {
    {signal_app, "Tavo", "tavo", 4096, kDefault},
    {deaf_app, "Deaf", "deaf", 2048, kDefault},
    {quick_app, "Quick", "quick", 2048, kDefault},
};
// Listed in search order. The counts are written by hand and must change with the rows of each
// table.
const LoaderAppTable kAppTables[] = {{kSystemApps, 2}, {kDebugApps, 1}, {kApps, 3}};

struct Events {
  std::vector<LoaderEventType> seen;
  KovaSemaphore* stopped;
  // Called after the event is added to `seen` and before `stopped` is released, so a body woken by
  // wait_stopped() finds the check for that event finished.
  std::function<void(LoaderEventType)> check;  // runs in the loader's thread
};
Events events;

// Boots the kernel with the loader as a service over the tables above. Each test passes its body
// to with_loader(), which runs it in a kernel thread; the body then paces itself by the `ready`
// and `stopped` semaphores.
class LoaderTest : public CoreTest {
 protected:
  // SetUp() boots by itself, because the tables have to be in place before the loader's thread
  // starts.
  bool boot_in_setup() override { return false; }
  void SetUp() override {
    CoreTest::SetUp();
    // Static because the loader is given its address, which must stay valid after SetUp() returns.
    // It is filled again for each test, since the hooks belong to that test's fixture object.
    static LoaderTables tables;
    tables = LoaderTables{kAppTables, std::size(kAppTables), hooks_.data(), hooks_.size(), ""};
    loader_set_tables_for_tests(&tables);
    cli_commands_set_table(TESSAND_CLI_COMMANDS, TESSAND_CLI_COMMANDS_COUNT);
    boot(nullptr, [] {
      KovaThread* thread = kova_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
      kova_thread_set_appid(thread, "loader");
      kova_thread_start(thread);
    });
  }

  // `body` with the loader open and its events recorded.
  void with_loader(std::function<void(Loader*)> body) {
    run_thread([&] {
      // New semaphores for each run, with nothing to take yet, so a release left from an earlier
      // run cannot satisfy a wait in this one.
      probe.ready = kova_semaphore_alloc(16, 0);
      probe.release = kova_semaphore_alloc(16, 0);
      events.stopped = kova_semaphore_alloc(16, 0);
      auto* loader = static_cast<Loader*>(kova_record_open(RECORD_LOADER));
      // Subscribed before the body runs, so the BeforeLoad event of its first application is
      // recorded too.
      KovaPubSubSubscription* subscription = kova_pubsub_subscribe(
          loader_get_pubsub(loader),
          [](const void* m, void*) {
            const LoaderEventType type = static_cast<const LoaderEvent*>(m)->type;
            events.seen.push_back(type);
            if (events.check) events.check(type);
            if (type == LoaderEventTypeApplicationStopped) kova_semaphore_release(events.stopped);
          },
          nullptr);
      body(loader);
      // The channel belongs to the loader, so the subscription goes before the record is closed.
      kova_pubsub_unsubscribe(loader_get_pubsub(loader), subscription);
      kova_record_close(RECORD_LOADER);
    });
  }

  // The wait is bounded, so an application that does not get ready fails the test instead of
  // hanging it. As in wait_stopped(), a failed ASSERT leaves just this helper and the caller goes
  // on.
  static void wait_ready() { ASSERT_EQ(kova_semaphore_acquire(probe.ready, 10'000), KovaStatusOk); }
  static void wait_stopped() { ASSERT_EQ(kova_semaphore_acquire(events.stopped, 10'000), KovaStatusOk); }
  // Starts a signal-taking app and stops it again.
  static void start_and_stop(Loader* loader, const char* name, const char* args = nullptr) {
    // Works for the signal_app rows: "deaf" would refuse the stop and "quick" would not release
    // `ready`. Both waits matter. Without the first, the exit signal could arrive before the
    // callback is registered; without the second, the caller's next start could find the slot
    // still taken, as a successful stop does not yet mean the application is gone.
    ASSERT_EQ(loader_start(loader, name, args, nullptr), LoaderStatusOk) << name;
    wait_ready();
    ASSERT_EQ(loader_stop(loader), LoaderStatusOk);
    wait_stopped();
  }

  // A derived fixture replaces this in its constructor. After SetUp() it must not be resized, as
  // the loader's tables hold its data pointer and size.
  std::vector<TessandInternalOnStartHook> hooks_ = {cli_on_system_start};
};

// "TAVO" and "tav" show that neither case is folded nor a prefix accepted. "debug_clash" matches
// an appid, yet the name reported is that row's "clash".
TEST_F(LoaderTest, LooksUpNameThenAppidExactlyEarlierTablesFirst) {
  struct Case {
    const char* request;
    const char* runs;  // null: not found
  };
  // clang-format off
  const Case cases[] = {
      {"tavo", "Tavo"}, {"Tavo", "Tavo"},          {"TAVO", nullptr},        {"tav", nullptr},
      {"clash", "Shared"}, {"debug_clash", "clash"}, {"", nullptr},
  };
  // clang-format on
  with_loader([&](Loader* loader) {
    KovaString* text = kova_string_alloc();
    KovaString* name = kova_string_alloc();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      // A marker: if it survives, loader_get_application_name() left the string alone when there
      // was no application.
      kova_string_set_str(name, "untouched");
      if (c.runs == nullptr) {
        EXPECT_EQ(loader_start(loader, c.request, nullptr, text), LoaderStatusErrorUnknownApp);
        EXPECT_STREQ(kova_string_get_cstr(text), ("Application \"" + std::string(c.request) + "\" not found").c_str());
        EXPECT_NE(log().find(log_line('E', "Loader", "Status [3]: ") + std::string(kova_string_get_cstr(text))),
                  std::string::npos);
        EXPECT_FALSE(loader_get_application_name(loader, name));
        EXPECT_STREQ(kova_string_get_cstr(name), "untouched");
        continue;
      }
      ASSERT_EQ(loader_start(loader, c.request, nullptr, text), LoaderStatusOk);
      EXPECT_STREQ(kova_string_get_cstr(text), "App started");
      wait_ready();
      EXPECT_TRUE(loader_get_application_name(loader, name));
      EXPECT_STREQ(kova_string_get_cstr(name), c.runs);
      ASSERT_EQ(loader_stop(loader), LoaderStatusOk);
      wait_stopped();
    }
    // Without an error text only the status is logged.
    EXPECT_EQ(loader_start(loader, "nothing", nullptr, nullptr), LoaderStatusErrorUnknownApp);
    // The line break directly after "[3]" tells this entry from those of the loop above, which go
    // on with a colon and the text.
    EXPECT_NE(log().find(log_line('E', "Loader", "Status [3]\r\n")), std::string::npos);
    kova_string_free(name);
    kova_string_free(text);
  });
}

TEST_F(LoaderTest, ArgumentsAreTheLoadersCopyAndEmptyMeansNone) {
  struct Case {
    const char* args;
    bool none;
  };
  // The two spaces in "a  b" would show arguments being split or trimmed on the way.
  const Case cases[] = {{nullptr, true}, {"", true}, {"a  b", false}};
  with_loader([&](Loader* loader) {
    for (const Case& c : cases) {
      // A std::string must not be built from a null pointer, so null is compared as empty text;
      // `args_null` tells whether the application really got null.
      std::string given = c.args != nullptr ? c.args : "";
      start_and_stop(loader, "tavo", c.args);
      EXPECT_EQ(probe.args_null, c.none) << given;
      EXPECT_EQ(probe.args, given);
      if (!c.none) {
        EXPECT_NE(probe.args_at, static_cast<const void*>(c.args));
      }
    }
  });
}

TEST_F(LoaderTest, AnEndedAppHoldsTheSlotUntilItsStoppedEvent) {
  with_loader([this](Loader* loader) {
    ASSERT_EQ(loader_start(loader, "quick", nullptr, nullptr), LoaderStatusOk);
    // Yielding keeps "Init", the reaper, from running: the body has
    // returned, its thread is not yet reported Stopped.
    while (!probe.ended) kova_thread_yield();
    KovaString* text = kova_string_alloc();
    EXPECT_EQ(loader_start(loader, "tavo", nullptr, text), LoaderStatusErrorAppStarted);
    EXPECT_STREQ(kova_string_get_cstr(text), "Loader is locked, please close the \"Quick\" first");
    EXPECT_TRUE(loader_is_locked(loader));
    EXPECT_TRUE(loader_get_application_name(loader, text));
    EXPECT_STREQ(kova_string_get_cstr(text), "Quick");
    // Sleeping, unlike yielding, gives "Init" its turn to reap the thread, after which the loader
    // frees the slot and publishes the event.
    wait_stopped();
    EXPECT_FALSE(loader_is_locked(loader));
    EXPECT_NE(log().find(log_line('I', "Loader", "App returned: 42\r\n")), std::string::npos);
    start_and_stop(loader, "tavo");
    kova_string_free(text);
  });
}

TEST_F(LoaderTest, StopAndSignalsAnswerForTheRunningApp) {
  with_loader([](Loader* loader) {
    KovaString* name = kova_string_alloc();
    EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
    EXPECT_FALSE(loader_send_signal(loader, KovaSignalCustom, nullptr));
    EXPECT_FALSE(loader_is_locked(loader));

    // No signal callback: the stop is refused and the app keeps running.
    ASSERT_EQ(loader_start(loader, "deaf", nullptr, nullptr), LoaderStatusOk);
    wait_ready();
    // The refusal changes nothing in the loader: the slot stays taken and the name stays "Deaf"
    // until the application returns by itself.
    EXPECT_EQ(loader_stop(loader), LoaderStatusErrorInternal);
    EXPECT_FALSE(loader_send_signal(loader, KovaSignalCustom, nullptr));
    EXPECT_TRUE(loader_is_locked(loader));
    EXPECT_TRUE(loader_get_application_name(loader, name));
    EXPECT_STREQ(kova_string_get_cstr(name), "Deaf");
    kova_semaphore_release(probe.release);
    wait_stopped();
    EXPECT_FALSE(loader_is_locked(loader));

    ASSERT_EQ(loader_start(loader, "tavo", nullptr, nullptr), LoaderStatusOk);
    wait_ready();
    int token = 0;
    EXPECT_TRUE(loader_send_signal(loader, KovaSignalCustom, &token));
    // Can be checked at once, without a wait: the callback has already run when
    // loader_send_signal() returns, and the pointer arrives unchanged.
    EXPECT_EQ(probe.custom_arg, &token);
    EXPECT_FALSE(loader_send_signal(loader, KovaSignalCustom + 1, nullptr));
    EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
    wait_stopped();
    EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
    kova_string_free(name);
  });
}

TEST_F(LoaderTest, EventsAndLogFollowTheAppsLife) {
  with_loader([this](Loader* loader) {
    // Pins each event to its place in the sequence: BeforeLoad comes after the "Starting" line and
    // before the application runs, Stopped comes after the free heap has been logged.
    events.check = [this](LoaderEventType type) {
      if (type == LoaderEventTypeApplicationBeforeLoad) {
        EXPECT_FALSE(probe.entered);  // its thread does not exist yet
        EXPECT_NE(log().find(log_line('I', "Loader", "Starting Tavo\r\n")), std::string::npos);
      } else {
        EXPECT_NE(log().find("Application stopped. Free heap: "), std::string::npos);
      }
    };
    start_and_stop(loader, "tavo", "some args");
    // `events` outlives this test, while the function holds a pointer to its fixture. The second
    // run below is judged from the log alone.
    events.check = nullptr;
    EXPECT_EQ(events.seen,
              (std::vector<LoaderEventType>{LoaderEventTypeApplicationBeforeLoad, LoaderEventTypeApplicationStopped}));
    probe.entered = false;
    // The same application with the same arguments, so both runs need the same memory and the
    // first run's free heap can serve as the baseline for the second.
    start_and_stop(loader, "tavo", "some args");
    // One match spans one run. The dot does not match line ends, so the lazy groups skip whole
    // lines logged in between, and the leading ".*" takes whatever precedes the tag on a line.
    // Group 1 is the free heap.
    const std::regex line(
        "\\[I\\]\\[Loader\\] Starting Tavo\r\n(?:.*\r\n)*?"
        ".*\\[I\\]\\[Loader\\] App returned: 7\r\n(?:.*\r\n)*?"
        ".*\\[I\\]\\[Loader\\] Application stopped\\. Free heap: (\\d+)\r\n");
    const std::string text = log();
    std::vector<unsigned long> free_after;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      free_after.push_back(std::stoul((*it)[1]));
    }
    // Fatal, because the comparison below indexes both entries.
    ASSERT_EQ(free_after.size(), 2u) << PipeTerminal::escaped(text);
    // The thread, its stack and the copy of the arguments are all given back.
    EXPECT_EQ(free_after[0], free_after[1]);
  });
}

TEST_F(LoaderTest, AnAppThatIsNotInsomniaSafeKeepsTheSystemAwake) {
  struct Case {
    const char* app;
    bool sleep_while_running;
  };
  const Case cases[] = {{"tavo", false}, {"safe", true}};
  with_loader([&](Loader* loader) {
    for (const Case& c : cases) {
      ASSERT_EQ(loader_start(loader, c.app, nullptr, nullptr), LoaderStatusOk);
      wait_ready();
      EXPECT_EQ(kova_hal_power_sleep_available(), c.sleep_while_running) << c.app;
      ASSERT_EQ(loader_stop(loader), LoaderStatusOk);
      wait_stopped();
      // Checked after the Stopped event, when the loader has let go of the application and sleep
      // must be possible again in both cases.
      EXPECT_TRUE(kova_hal_power_sleep_available()) << c.app;
    }
  });
}

TEST_F(LoaderTest, ProgrammingErrorsStopTheSystem) {
  // Static so that the lambda, which captures nothing, can set it and the calls below can use it
  // after that thread has ended.
  static Loader* loader = nullptr;
  run_thread([] {
    loader = static_cast<Loader*>(kova_record_open(RECORD_LOADER));
    kova_record_close(RECORD_LOADER);
  });
  // Both checks come before the request is queued.
  EXPECT_EXIT((log_to_stderr(), loader_start(nullptr, "tavo", nullptr, nullptr)), ::testing::ExitedWithCode(86),
              "kova_check failed");
  // The death test runs this in a child process. The comma expression first sends the log to
  // stderr, where the expected message is searched for.
  EXPECT_EXIT((log_to_stderr(), loader_start(loader, nullptr, nullptr, nullptr)), ::testing::ExitedWithCode(86),
              "kova_check failed");
  EXPECT_EXIT((log_to_stderr(), loader_get_application_name(loader, nullptr)), ::testing::ExitedWithCode(86),
              "kova_check failed");
}

// A hook that takes its time, as one that brings up a network would.
class LoaderSlowHookTest : public LoaderTest {
 protected:
  // The constructor runs before SetUp(), which hands the hooks to the loader. The delay comes
  // first, so the hook that makes the console registry also finishes late.
  LoaderSlowHookTest() {
    hooks_ = {[] { kova_delay_ms(500); }, cli_on_system_start};
  }
};

TEST_F(LoaderSlowHookTest, RequestsWaitForEveryStartHook) {
  with_loader([this](Loader* loader) {
    // The record is there at once; the request waits for the hooks.
    EXPECT_EQ(kova_get_tick(), 0u);
    EXPECT_NE(log().find(log_line('I', "Loader", "Executing system start hooks\r\n")), std::string::npos);
    EXPECT_EQ(log().find("All start hooks returned"), std::string::npos);
    ASSERT_EQ(loader_start(loader, "quick", nullptr, nullptr), LoaderStatusOk);
    // The clock stood at 0 before the request, so the 500 ms passed inside loader_start(): the
    // caller is blocked until the hooks are done, not turned away.
    EXPECT_GE(kova_get_tick(), kova_ms_to_ticks(500));
    const size_t hooks_done = log().find(log_line('I', "Loader", "All start hooks returned\r\n"));
    ASSERT_NE(hooks_done, std::string::npos);
    EXPECT_LT(hooks_done, log().find("Starting Quick"));
    wait_stopped();
  });
}

// A console on the system registry, which the start hook made.
class LoaderConsoleTest : public LoaderTest {
 protected:
  void with_console(std::function<void(PipeTerminal&, Loader*)> body) {
    with_loader([&](Loader* loader) {
      auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
      {
        // The inner scope destroys the terminal before the record is closed, as the terminal works
        // on the registry.
        PipeTerminal terminal(registry);
        // Reads up to the first prompt, so the greeting does not end up in the first command's
        // output.
        terminal.read_until(">: ");
        body(terminal, loader);
      }
      kova_record_close(RECORD_CLI);
    });
  }
};

TEST_F(LoaderConsoleTest, UsageAndRefusals) {
  const std::string usage =
      "Usage:\r\nloader <cmd> <args>\r\nCmd list:\r\n"
      "\topen <Application Name:string>\t - Open application by name\r\n"
      "\tkill\t - Kill the current application\r\n";
  struct Case {
    const char* line;
    std::string out;
  };
  // An unknown subcommand gets the usage text just like a missing one. No case starts an
  // application, so there is nothing to wait for or stop.
  const Case cases[] = {
      {"loader", usage},
      {"loader start tavo", usage},
      {"loader open", "No application provided\r\n"},
      {"loader open Foo", "Application \"Foo\" not found\r\n"},
      {"loader kill", "No app running\r\n"},
  };
  with_console([&](PipeTerminal& terminal, Loader*) {
    for (const Case& c : cases) EXPECT_EQ(terminal.run(c.line), c.out) << c.line;
  });
}

// "open" goes through the desktop (its tests show it); "kill" is the loader's.
TEST_F(LoaderConsoleTest, Kill) {
  with_console([](PipeTerminal& terminal, Loader* loader) {
    // Started through the loader's own call, which keeps the desktop out of this test.
    ASSERT_EQ(loader_start(loader, "tavo", nullptr, nullptr), LoaderStatusOk);
    wait_ready();
    EXPECT_EQ(terminal.run("loader kill"), "App stopped successfully\r\n");
    wait_stopped();

    ASSERT_EQ(loader_start(loader, "deaf", nullptr, nullptr), LoaderStatusOk);
    wait_ready();
    EXPECT_EQ(terminal.run("loader kill"), "Failed to stop: update app to support signals\r\n");
    EXPECT_TRUE(loader_is_locked(loader));
    // The refused kill left the application running, so it is released here for the loader to be
    // free before the body returns.
    kova_semaphore_release(probe.release);
    wait_stopped();
  });
}

}  // namespace
