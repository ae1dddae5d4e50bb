/*
 * Runs the whole shell against a simulated terminal and checks the exact bytes it sends back. The
 * test commands are put in a registry, a PipeTerminal starts a shell on it, and the test types
 * keys and reads until the next prompt. Commands leave what they saw in the shared `seen`, which
 * the test reads once the prompt or the shell's end shows that the command is over. The later
 * tests cover notifications from other threads, a broken pipe and misuse of the shell's calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_command.h"
#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "pipe_terminal.h"
#include "print/print.h"

namespace {

// What the latest command call saw of its surroundings. `calls` adds up over calls, while the
// other fields are overwritten by each one.
struct Seen {
  int calls = 0;
  std::string thread;
  std::string args;
  size_t stack = 0;
  bool loader_held = false;
};
// Shared by the commands and the test body without a lock, so read it after the prompt has come
// back or the shell has ended, not while a command may still be running.
Seen seen;

// Runs in the thread that executes the command, so the name and stack size are those the shell
// gave it. The name and arguments are kept as std::string copies, which stay valid after the
// command's thread and its argument string are gone.
void record_call(KovaString* args) {
  seen.calls++;
  seen.thread = kova_thread_get_name(kova_thread_get_current_id());
  seen.args = kova_string_get_cstr(args);
  seen.stack = kova_thread_get_current()->stack_size;
  // A holder of "loader" keeps it from being destroyed.
  seen.loader_held = kova_record_exists("loader") && !kova_record_destroy("loader");
}

// Prints without a flush. The tests expect the text ahead of the next prompt, so they also check
// that buffered output is sent when a command ends.
void cmd_say(PipeSide*, KovaString* args, void*) {
  record_call(args);
  kova_printf("said:%s\r\n", kova_string_get_cstr(args));
}

// Runs until Ctrl+C arrives or the pipe breaks, which lets tests act while a command is busy.
void cmd_wait(PipeSide* pipe, KovaString* args, void*) {
  record_call(args);
  kova_printf("waiting\r\n");
  // The command stays in its loop after this line. Without the flush the text could sit in the
  // buffer while the test waits for it.
  kova_fflush(stdout);
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kova_delay_ms(10);
  kova_printf("stopped\r\n");
}

// Writes once through stdio and once straight to the pipe, so a test can tell where each of the
// two ends up. The 8 is the length of the text: six letters, CR and LF.
void cmd_raw(PipeSide* pipe, KovaString* args, void*) {
  record_call(args);
  kova_printf("to the log\n");
  pipe_send(pipe, "direct\r\n", 8);
}

// Reads the byte count given from the pipe, as a chunk upload does.
void cmd_chunk(PipeSide* pipe, KovaString* args, void*) {
  // The argument must start with a number, since std::stoul throws otherwise. For "chunk 8" the
  // buffer gets 8 bytes.
  record_call(args);
  std::string bytes(std::stoul(kova_string_get_cstr(args)), '\0');
  kova_printf("ready\r\n");
  // Tests wait for this text before they send the rest, so it has to leave the buffer before the
  // read below blocks.
  kova_fflush(stdout);
  // Cuts the buffer to the number of bytes received, so a short read shows up as a shorter text
  // and not as padding zeros.
  bytes.resize(pipe_receive(pipe, bytes.data(), bytes.size()));
  kova_printf("got:%s\r\n", PipeTerminal::escaped(bytes).c_str());
}

void cmd_global_help(PipeSide*, KovaString* args, void*) {
  record_call(args);
  kova_printf("global help\r\n");
}

class CliShellTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // `seen` is global: without the reset, the calls counted by an earlier test in the same
    // process would add to this one's.
    seen = Seen{};
  }

  // Runs `body` with a registry holding the test commands.
  void with_registry(std::function<void(CliRegistry*)> body) {
    // The registry is freed after `body` returns. Terminals declared inside `body` are destroyed
    // before that, so no shell is left using the registry when it goes.
    run_thread([&] {
      CliRegistry* registry = cli_registry_alloc();
      // The last argument is the stack size that the first test finds again in `seen.stack`. The
      // other commands are added without one.
      cli_registry_add_command_ex(registry, "say", CliCommandFlagDefault, cmd_say, nullptr, 2048);
      cli_registry_add_command(registry, "wait", CliCommandFlagParallelSafe, cmd_wait, nullptr);
      cli_registry_add_command(registry, "raw", CliCommandFlagDontAttachStdio, cmd_raw, nullptr);
      cli_registry_add_command(registry, "here", CliCommandFlagUseShellThread, cmd_say, nullptr);
      cli_registry_add_command(registry, "chunk", CliCommandFlagDefault, cmd_chunk, nullptr);
      body(registry);
      cli_registry_free(registry);
    });
  }
};

TEST_F(CliShellTest, GreetsPromptsEchoesAndRunsTheCommandInItsOwnThread) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry, nullptr, [](void*) { kova_printf("hello\r\n"); });
    // The greeting comes first, then an empty line and the prompt.
    EXPECT_EQ(terminal.read_until(">: "), "hello\r\n\r\n>: ");
    terminal.type("say a b\r");
    // The reply holds the echo of the typed line, the command's output and an empty line before
    // the new prompt.
    EXPECT_EQ(terminal.read_until("\r\n>: "), "say a b\r\nsaid:a b\r\n\r\n>: ");
    EXPECT_EQ(seen.thread, "say");
    EXPECT_EQ(seen.stack, 2048u);
    EXPECT_EQ(seen.args, "a b");
  });
}

// One space separates the name from the arguments and the rest is passed on as typed. "say  list
// /ext" has two spaces, so the second one stays at the front of the arguments.
TEST_F(CliShellTest, CommandLinesSplitAtTheFirstSpace) {
  struct Case {
    std::string line;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"say  list /ext", " list /ext"},
      {"say", ""},
      {"   say x  ", "x"},  // the line editor trims the line
      {"say a  b", "a  b"},
  };
  with_registry([&](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    for (const Case& c : cases) {
      // Resets the count, so that the check below sees the calls of this line alone.
      seen = Seen{};
      terminal.type(c.line + "\r");
      terminal.read_until("\r\n>: ");
      EXPECT_EQ(seen.calls, 1) << c.line;
      EXPECT_EQ(seen.args, c.args) << c.line;
    }
  });
}

// Terminals end a line with CR, line-mode clients with LF, scripts and
// telnet with CR LF, whose LF may come in a later read than its CR.
TEST_F(CliShellTest, LfCrAndCrLfEachEndOneLineAndAPayloadStartsAfterIt) {
  struct Case {
    const char* what;
    std::string first;  // typed at once with the line
    std::string later;  // typed once the command or the next prompt is there
  };
  const std::vector<Case> cases = {
      {"CR", "\r", ""},
      {"LF", "\n", ""},
      {"CR LF", "\r\n", ""},
      {"CR, its LF in a later read", "\r", "\n"},
  };
  with_registry([&](CliRegistry* registry) {
    for (const Case& c : cases) {
      PipeTerminal terminal(registry);
      terminal.read_until(">: ");
      terminal.type("chunk 8" + c.first);
      // With the LF sent separately, the command must already be running when it arrives. It would
      // otherwise come in with the line and repeat the CR LF case.
      if (!c.later.empty()) terminal.read_until("ready\r\n");
      terminal.type(c.later + "ABCDEFGH");
      // If the LF counted as payload, the 8 bytes would be LF and ABCDEFG, and the H would be left
      // for the next line.
      EXPECT_NE(terminal.read_until("\r\n>: ").find("got:ABCDEFGH\r\n"), std::string::npos) << c.what;
      terminal.type("say x" + c.first);
      if (!c.later.empty()) {
        // This time the late LF arrives at the prompt, where it must not count as an empty line.
        terminal.read_until("said:x\r\n\r\n>: ");
        terminal.type(c.later);
      }
      terminal.type("say y\r");
      // Two prompts with nothing between them would mean that an empty line had been run.
      EXPECT_EQ(terminal.read_until("said:y\r\n\r\n>: ").find("\r\n>: \r\n>: "), std::string::npos) << c.what;
      EXPECT_EQ(terminal.read_for(50), "") << c.what;
      // One prompt a line: a CR LF is no empty line.
      size_t prompts = 0;
      for (size_t at = 0; (at = terminal.all.find(">: ", at)) != std::string::npos; at++) prompts++;
      // The four are the opening prompt and one after each of `chunk`, `say x` and `say y`.
      EXPECT_EQ(prompts, 4u) << c.what << ": " << PipeTerminal::escaped(terminal.all);
    }
  });
}

// A key's bytes may be split over two reads (two TCP segments) with a pause
// longer than the lone Esc's between them.
TEST_F(CliShellTest, AnEscapeSequenceSplitOverReadsIsStillOneKey) {
  // `line` and `first` are typed together, `later` after the pause, and `said` is the output that
  // shows where the cursor stood when the X was typed.
  struct Case {
    std::string line, first, later, said;
  };
  const std::vector<Case> cases = {
      {"say ab", "\033", "[D", "said:aXb"},
      {"say ab", "\033[", "D", "said:aXb"},
      {"say ab cd", "\033[1;", "5D", "said:ab Xcd"},
  };
  with_registry([&](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    for (const Case& c : cases) {
      terminal.type(c.line + c.first);
      // Reads for 100 ms, which gives the shell time to treat the unfinished key as timed out
      // before the rest is typed.
      terminal.read_for(100);
      terminal.type(c.later + "X\r");
      // In the first case Left moves from behind "ab" to between its letters, so X gives aXb.
      // Ctrl+Left in the last case jumps to the start of "cd".
      EXPECT_NE(terminal.read_until("\r\n>: ").find(c.said + "\r\n"), std::string::npos)
          << PipeTerminal::escaped(c.first) << " | " << c.later;
    }
  });
}

TEST_F(CliShellTest, UnknownCommandIsReported) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("nope x\r");
    // The message names the command without its arguments. It is followed by the prompt with no
    // empty line between, unlike the output of a command that ran.
    EXPECT_EQ(terminal.read_until("\r\n>: "),
              "nope x\r\n\033[31mcould not find command `nope`, try `help`\033[0m\r\n>: ");
  });
}

TEST_F(CliShellTest, ShellThreadCommandsRunInTheShellAndGlobalNamesWin) {
  with_registry([](CliRegistry* registry) {
    // `help` is also a built-in of the shell, so the output and the thread name below tell which
    // of the two ran.
    cli_registry_add_command(registry, "help", CliCommandFlagDefault, cmd_global_help, nullptr);
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("here now\r");
    EXPECT_EQ(terminal.read_until("\r\n>: "), "here now\r\nsaid:now\r\n\r\n>: ");
    EXPECT_EQ(seen.thread, "CliShell");
    terminal.type("help\r");
    EXPECT_NE(terminal.read_until("\r\n>: ").find("global help\r\n"), std::string::npos);
    EXPECT_EQ(seen.thread, "help");
  });
}

TEST_F(CliShellTest, DontAttachStdioKeepsTheThreadsOutputOnTheLog) {
  with_registry([this](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("raw\r");
    // An exact match: text from the command's printf would show up here if its stdio were attached
    // to the pipe.
    EXPECT_EQ(terminal.read_until("\r\n>: "), "raw\r\ndirect\r\n\r\n>: ");
    EXPECT_NE(log().find("to the log\n"), std::string::npos);
  });
}

TEST_F(CliShellTest, HelpListsBothRegistriesThreeNamesARow) {
  run_thread([] {
    CliRegistry* registry = cli_registry_alloc();
    for (const char* name : {"one", "two", "three", "four"}) {
      cli_registry_add_command(registry, name, CliCommandFlagDefault, cmd_say, nullptr);
    }
    {
      // The inner block ends the terminal and its shell before the registry is freed below.
      PipeTerminal terminal(registry);
      terminal.read_until(">: ");
      terminal.type("?\r");
      std::string out = terminal.read_until("\r\n>: ");
      const std::string head = "?\r\nAvailable commands:\r\n\033[32m";
      const std::string tail = "\033[0m\r\nFind out more: docs/console.md of the Tavobar firmware\r\n>: ";
      ASSERT_EQ(out.substr(0, head.size()), head);
      ASSERT_EQ(out.substr(out.size() - tail.size()), tail);
      // What lies between head and tail is the table: cells of 30 characters, so a full row has 90
      // and the last row, with a single name, has 30.
      std::string table = out.substr(head.size(), out.size() - head.size() - tail.size());
      std::vector<size_t> row_sizes;
      std::vector<std::string> names;
      std::stringstream rows(table);
      for (std::string row; std::getline(rows, row, '\n');) {
        // The rows are split at LF, so the CR before it is still there and would upset the width
        // check.
        if (!row.empty() && row.back() == '\r') row.pop_back();
        ASSERT_EQ(row.size() % 30, 0u) << row;
        row_sizes.push_back(row.size() / 30);
        for (size_t i = 0; i < row.size(); i += 30) {
          std::string name = row.substr(i, 30);
          names.push_back(name.substr(0, name.find(' ')));
        }
      }
      // Four registered names and the built-ins ?, exit and help make seven, laid out as 3, 3 and
      // 1.
      EXPECT_EQ(row_sizes, (std::vector<size_t>{3, 3, 1}));
      // Sorting leaves the order of the listing out of the check; what counts is that each name
      // appears once.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"?", "exit", "four", "help", "one", "three", "two"}));
    }
    cli_registry_free(registry);
  });
}

TEST_F(CliShellTest, CtrlCEndsAPollingCommandAndTheShellGoesOn) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("wait\r");
    terminal.read_until("waiting\r\n");
    EXPECT_EQ(terminal.read_for(500), "");  // it runs until told
    terminal.type("\x03");
    // No ^C and no second prompt follow: the byte that stopped the command is not handled again by
    // the line editor, which would have answered as it does below.
    EXPECT_EQ(terminal.read_until("\r\n>: "), "stopped\r\n\r\n>: ");
    // Ctrl+C at the prompt drops the line.
    terminal.type("abc\x03");
    EXPECT_EQ(terminal.read_until(">: "), "abc^C\r\n>: ");
    terminal.type("say ok\r");
    EXPECT_NE(terminal.read_until("\r\n>: ").find("said:ok"), std::string::npos);
  });
}

TEST_F(CliShellTest, KeysTypedDuringACommandWaitForTheShell) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("say 1\r");
    // Typed without waiting for the prompt, so these bytes may arrive while the first command is
    // still running. They must be kept and run as the next line.
    terminal.type("say 2\r");
    terminal.read_until("said:2\r\n\r\n>: ");
    EXPECT_EQ(seen.calls, 2);
  });
}

TEST_F(CliShellTest, HangingUpEndsTheShellAtThePromptAndInACommand) {
  with_registry([](CliRegistry* registry) {
    {
      PipeTerminal terminal(registry);
      terminal.read_until(">: ");
      terminal.hang_up();
    }  // joined: the shell ended
    {
      PipeTerminal terminal(registry);
      terminal.read_until(">: ");
      terminal.type("wait\r");
      terminal.read_until("waiting\r\n");
      // `wait` leaves its loop because the pipe is broken, no Ctrl+C being sent. If it did not,
      // the join at the end of the block would hang.
      terminal.hang_up();
    }
    // The one call is `wait`; hanging up at the prompt ran nothing.
    EXPECT_EQ(seen.calls, 1);
  });
}

TEST_F(CliShellTest, ExitAndCtrlDEndTheShell) {
  with_registry([](CliRegistry* registry) {
    // Ctrl+D is sent with "ab" on the line, so it has to end the shell even when the line is not
    // empty.
    for (const char* keys : {"exit\r", "ab\x04"}) {
      PipeTerminal terminal(registry);
      terminal.read_until(">: ");
      terminal.type(keys);
      EXPECT_TRUE(terminal.wait_shell_end()) << keys;
      // No prompt after the end.
      const std::string last = std::string(keys) == "exit\r" ? "exit\r\n" : "ab^D";
      EXPECT_EQ(terminal.all, "\r\n>: " + last) << PipeTerminal::escaped(terminal.all);
    }
  });
}

TEST_F(CliShellTest, CompletionsAndHistorySeeTheRegistries) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("sa\t");
    // A redraw has no fixed closing text to wait for, so the test reads for a short while and then
    // looks at the modelled screen.
    terminal.read_for(20);
    EXPECT_EQ(terminal.screen.row(terminal.screen.cursor_row()), ">: say");
    terminal.type(" x\r");
    terminal.read_until("\r\n>: ");
    terminal.type("\033[A");
    terminal.read_for(20);
    EXPECT_EQ(terminal.screen.row(terminal.screen.cursor_row()), ">: say x");
    terminal.type("\r");
    terminal.read_until("said:x\r\n\r\n>: ");
    // The built-ins complete too.
    terminal.type("ex\t");
    terminal.read_for(20);
    EXPECT_EQ(terminal.screen.row(terminal.screen.cursor_row()), ">: exit");
  });
}

TEST_F(CliShellTest, CommandsHoldTheLoaderRecordWhileTheyRun) {
  with_registry([](CliRegistry* registry) {
    static int loader = 0;
    // The record exists before the command runs, as the command checks it with a destroy call that
    // is refused while somebody holds it.
    kova_record_create("loader", &loader);
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    // A command without ParallelSafe runs all the same.
    terminal.type("say\r");
    terminal.read_until("\r\n>: ");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.loader_held);
    EXPECT_TRUE(kova_record_destroy("loader"));  // closed again after the command
  });
}

// Notifications from other threads.

struct Notifier {
  // Passed to the thread by pointer, so it must stay in place until the thread is joined. `done`
  // turns true when the print call has returned.
  CliShell* shell;
  const char* text;
  bool done = false;
};

// The caller must join the returned thread and then free it. The lambda captures nothing, as it
// has to convert to a plain function pointer, and gets its data through `context`.
KovaThread* start_notifier(Notifier* notifier) {
  KovaThread* thread = kova_thread_alloc_ex(
      "notifier", 2048,
      [](void* context) -> int32_t {
        auto* n = static_cast<Notifier*>(context);
        cli_shell_notification_print(n->shell, n->text);
        n->done = true;
        return 0;
      },
      notifier);
  kova_thread_start(thread);
  return thread;
}

TEST_F(CliShellTest, NotificationLinesArePrintedAboveTheRedrawnLine) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry, "matter");
    terminal.read_until("matter>: ");
    terminal.type("say pa");
    terminal.read_until("say pa");
    Notifier notifier{terminal.shell, "a\r\nb"};
    KovaThread* thread = start_notifier(&notifier);
    // The redraw ends by putting the cursor in column 16: "matter>: " takes 9 columns and "say pa"
    // 6, so the next free one is 16.
    std::string out = terminal.read_until("\033[0K\033[16G");
    // The text is split at CR LF and each part gets its own tag. The first starts at column 1,
    // over the line being edited, and each row is erased to its end so that nothing of the old
    // line shows.
    EXPECT_EQ(out,
              "\033[1G\033[96m[matter]\033[0m a\033[0m\033[0K\r\n"
              "\033[96m[matter]\033[0m b\033[0m\033[0K\r\n"
              "\033[1Gmatter>: say pa\033[0K\033[16G");
    kova_thread_join(thread);
    kova_thread_free(thread);
    EXPECT_TRUE(notifier.done);
    const int row = terminal.screen.cursor_row();
    EXPECT_EQ(terminal.screen.row(row - 2), "[matter] a");
    EXPECT_EQ(terminal.screen.row(row - 1), "[matter] b");
    EXPECT_EQ(terminal.screen.row(row), "matter>: say pa");
    // The editor still holds "say pa", so these two letters complete it to "say pass".
    terminal.type("ss\r");
    EXPECT_NE(terminal.read_until("\r\nmatter>: ").find("said:pass"), std::string::npos);
  });
}

TEST_F(CliShellTest, WithoutPromptNotificationsAreTaggedNotification) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    Notifier notifier{terminal.shell, "hi"};
    KovaThread* thread = start_notifier(&notifier);
    // The prompt is ">: " with nothing typed, so the redraw ends in column 4.
    EXPECT_NE(terminal.read_until("\033[0K\033[4G").find("[notification]\033[0m hi"), std::string::npos);
    kova_thread_join(thread);
    kova_thread_free(thread);
  });
}

// More callers than the queue holds, while the shell is busy with a
// command: they wait for room and every one is printed afterwards.
TEST_F(CliShellTest, AFullNotificationQueueMakesCallersWait) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("wait\r");
    terminal.read_until("waiting\r\n");
    const char* texts[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6"};
    std::vector<Notifier> notifiers;
    // The vector is filled before any thread starts, because growing it moves its elements and
    // would leave a running thread with a dangling pointer.
    for (const char* text : texts) notifiers.push_back(Notifier{terminal.shell, text});
    std::vector<KovaThread*> threads;
    for (Notifier& n : notifiers) threads.push_back(start_notifier(&n));
    // Nothing may be printed into the output of a running command.
    EXPECT_EQ(terminal.read_for(200), "");
    // This holds for all seven, also those whose text found room in the queue: a caller does not
    // return before the shell has dealt with its message.
    for (const Notifier& n : notifiers) EXPECT_FALSE(n.done);
    terminal.type("\x03");
    terminal.read_until("stopped\r\n");
    for (size_t i = 0; i < threads.size(); i++) {
      kova_thread_join(threads[i]);
      kova_thread_free(threads[i]);
      EXPECT_TRUE(notifiers[i].done);
    }
    terminal.read_for(50);
    for (const char* text : texts) {
      // Looks through everything received so far and not for a fixed order, since the threads may
      // reach the queue in any order.
      EXPECT_NE(terminal.all.find(std::string("[notification]\033[0m ") + text), std::string::npos) << text;
    }
  });
}

TEST_F(CliShellTest, NotificationsToAnEndedShellAreDropped) {
  with_registry([](CliRegistry* registry) {
    PipeTerminal terminal(registry);
    terminal.read_until(">: ");
    terminal.type("exit\r");
    ASSERT_TRUE(terminal.wait_shell_end());
    Notifier notifier{terminal.shell, "late"};
    KovaThread* thread = start_notifier(&notifier);
    // The join returns only if the print call does, so a notifier waiting for a shell that has
    // ended would hang the test here.
    kova_thread_join(thread);
    kova_thread_free(thread);
    EXPECT_TRUE(notifier.done);
  });
}

TEST_F(CliShellTest, ABrokenPipeBeforeTheStartEndsTheShellAndFreesTheSide) {
  run_thread([] {
    CliRegistry* registry = cli_registry_alloc();
    // Measured after the registry is allocated and before the pipe is, so the registry stays out
    // of the comparison while the pipe and the shell are in it.
    const size_t free_before = memmgr_get_free_heap();
    PipeSideBundle pipes = pipe_alloc(64, 1);
    // Freeing one side breaks the pipe before the shell has started.
    pipe_free(pipes.alices_side);
    CliShell* shell =
        cli_shell_alloc([](void*) { ADD_FAILURE() << "greeted a broken pipe"; }, nullptr, pipes.bobs_side, registry);
    // Must come before the start. It hands the pipe side to the shell, which is why the test does
    // not free it.
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    cli_shell_join(shell);
    cli_shell_free(shell);
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    cli_registry_free(registry);
  });
}

// Each misuse runs in a child process, since the failed check ends the process with code 86. The
// log goes to stderr because that is where EXPECT_EXIT looks for the message.
TEST_F(CliShellTest, MisuseStopsTheSystem) {
  struct Case {
    const char* name;
    void (*misuse)(CliShell* shell);
  };
  const Case cases[] = {
      {"prompt after start", [](CliShell* shell) { cli_shell_set_prompt(shell, "late"); }},
      {"pipe ownership after start", [](CliShell* shell) { cli_shell_free_pipe_on_exit(shell); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          log_to_stderr();
          run_thread([&] {
            CliRegistry* registry = cli_registry_alloc();
            PipeSideBundle pipes = pipe_alloc(64, 1);
            CliShell* shell = cli_shell_alloc([](void*) {}, nullptr, pipes.bobs_side, registry);
            // The started shell is what makes the call that follows a misuse.
            cli_shell_start(shell);
            c.misuse(shell);
          });
        },
        ::testing::ExitedWithCode(86), "kova_check failed")
        << c.name;
  }
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          CliRegistry* registry = cli_registry_alloc();
          PipeSideBundle pipes = pipe_alloc(64, 1);
          CliShell* shell = cli_shell_alloc([](void*) {}, nullptr, pipes.bobs_side, registry);
          // The shell is not started here, so the check that fails is about the prompt's length:
          // this one has 29 characters.
          cli_shell_set_prompt(shell, "a-prompt-longer-than-27-chars");
        });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

}  // namespace
