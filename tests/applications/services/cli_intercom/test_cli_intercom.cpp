/*
 * Checks the bridge that links a caller's pipe to the co-processor's console, with a double in
 * place of the link. Bodies run in a kernel thread under with_bridge, which starts the service and
 * passes on its record. A body spawns a connection on one side of a pipe, plays the receive thread
 * through deliver, and reads back the frames the double recorded. The connection ends by a
 * Disconnect frame or by freeing the caller's side; the bridge's side, once attached, is freed
 * after cli_intercom_join returns. Later tests take the same path through the sl_cli command.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_registry.h"
#include "cli_intercom/cli_intercom.h"
#include "cli_intercom/cli_intercom_i.h"
#include "containers/pipe.h"
#include "core_fixture.h"
#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "log_line.h"
#include "pipe_terminal.h"

namespace {

using Frame = std::vector<uint8_t>;

// The status byte holds the frame type in its upper two bits and the payload length in the lower
// six, so 0x00 is type 0 and 0x40 type 1, both without payload.
constexpr uint8_t kSpawn = 0x00;
constexpr uint8_t kDisconnect = 0x40;

// The status is taken as given and not checked against the payload, which lets tests build
// malformed frames: status 2 * 64 + 5 with "abc" makes four bytes that claim five of payload.
Frame frame(uint8_t status, std::string_view payload = {}) {
  Frame f(1 + payload.size(), status);
  std::copy(payload.begin(), payload.end(), f.begin() + 1);
  return f;
}
// Holds for payloads of up to 63 bytes: "ls\r" gives 128 + 3 = 131, while 64 bytes would carry
// into the type bits and read as type 3.
Frame data_frame(std::string_view payload) { return frame(static_cast<uint8_t>(2 * 64 + payload.size()), payload); }

// As the link's receive thread: one frame of channel 4.
void deliver(const Frame& f) { intercom_double_deliver(IntercomChannelIdCli, f.data(), f.size()); }
// Console output as the co-processor sends it: Data frames of up to 63 bytes.
void deliver_output(std::string_view text) {
  for (size_t at = 0; at < text.size(); at += 63) deliver(data_frame(text.substr(at, 63)));
}
std::vector<Frame> sent() { return intercom_double_sent(IntercomChannelIdCli); }

bool warned(const std::string& log, const std::string& line) {
  return log.find(log_line('W', "CliIntercomSrv") + line) != std::string::npos;
}

// The result is cut to the count pipe_receive returns, so a short read shows as a text mismatch.
// The size may exceed the pipe's capacity, as in the 40-byte case below.
std::string receive(PipeSide* side, size_t size) {
  std::string text(size, '\0');
  text.resize(pipe_receive(side, text.data(), size));
  return text;
}

// Runs `body` in a thread of its own (another caller, or the link's receive
// thread); the destructor waits for it.
class Task {
 public:
  explicit Task(std::function<void()> body) : body_(std::move(body)) {
    // The thread gets this object's address as its context, so the object must stay where it is
    // until the thread has been joined; hence no copies, and unique_ptr where tasks go into a
    // vector.
    thread_ = kova_thread_alloc_ex(
        "task", 4096,
        [](void* context) -> int32_t {
          static_cast<Task*>(context)->body_();
          return 0;
        },
        this);
    kova_thread_start(thread_);
  }
  ~Task() {
    kova_thread_join(thread_);
    kova_thread_free(thread_);
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  std::function<void()> body_;
  KovaThread* thread_;
};

// A caller's connection: it keeps `mine` and hands `bridges` to the bridge.
struct Connection {
  PipeSide* mine;
  // Belongs to the caller, but once attached it must stay allocated until cli_intercom_join
  // returns.
  PipeSide* bridges;
};
Connection make_pipe(size_t capacity = 1024) {
  PipeSideBundle pipes = pipe_alloc(capacity, 1);
  return Connection{pipes.alices_side, pipes.bobs_side};
}

// The co-processor's console as the bridge meets it: a prompt after Spawn,
// the echo of what is typed, an answer per line, Disconnect on "exit".
class CoprocessorConsole {
 public:
  CoprocessorConsole() {
    intercom_double_set_tx_hook([this](IntercomChannelId, const uint8_t* data, size_t size) { on_frame(data, size); });
  }
  // The hook holds this object's address, so frames the bridge sends later must not reach it.
  ~CoprocessorConsole() { intercom_double_set_tx_hook(nullptr); }

 private:
  void on_frame(const uint8_t* data, size_t size) {
    if (data[0] == kSpawn) {
      // The exit branch below leaves its text in line_, so this reset is what keeps the next
      // connection's "version" from being compared as "exitversion".
      line_.clear();
      deliver_output("\r\n917>: ");
    } else if (data[0] >> 6 == CliIntercomMessageTypeData) {
      for (char c : std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)) {
        if (c != '\r') {
          line_ += c;
          deliver_output(std::string(1, c));
        } else if (line_ == "exit") {
          deliver(frame(kDisconnect));
        } else {
          deliver_output("\r\n" + std::string(line_ == "version" ? "1.4.2" : "unknown command") + "\r\n917>: ");
          line_.clear();
        }
      }
    }
  }
  std::string line_;
};

class CliIntercomTest : public CoreTest {
 protected:
  // The record "cli", the link's stand-in and the bridge, as at start.
  void with_bridge(std::function<void(CliIntercom*)> body, uint64_t max_ms = 60'000) {
    run_thread(
        [&] {
          // The double and the record "cli" exist before the service starts, and the channel must
          // be open by the time the bridge's record can be had.
          intercom_double_create();
          registry_ = cli_registry_alloc();
          kova_record_create(RECORD_CLI, registry_);
          KovaThread* service = kova_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr);
          kova_thread_start(service);
          auto* bridge = static_cast<CliIntercom*>(kova_record_open(RECORD_CLI_INTERCOM));
          EXPECT_TRUE(intercom_double_is_open(IntercomChannelIdCli));
          body(bridge);
          kova_record_close(RECORD_CLI_INTERCOM);
        },
        max_ms);
  }
  // A console on the registry with "sl_cli" as the device commands have it.
  void with_console(std::function<void(CliIntercom*, PipeTerminal&)> body) {
    with_bridge([&](CliIntercom* bridge) {
      cli_registry_add_command(registry_, "sl_cli", CliCommandFlagParallelSafe, cli_command_sl_cli, nullptr);
      PipeTerminal terminal(registry_);
      // Takes everything up to the first prompt, so that later reads start at the text the test
      // types.
      terminal.read_until(">: ");
      body(bridge, terminal);
    });
  }

  CliRegistry* registry_ = nullptr;
};

TEST_F(CliIntercomTest, ASecondSpawnIsRefusedAndLeavesTheFirstConnectionAlone) {
  with_bridge([](CliIntercom* bridge) {
    Connection first = make_pipe();
    Connection second = make_pipe();
    ASSERT_EQ(cli_intercom_spawn(bridge, first.bridges), CliIntercomSpawnStatusOk);
    EXPECT_EQ(cli_intercom_spawn(bridge, second.bridges), CliIntercomSpawnStatusChannelTaken);
    EXPECT_EQ(sent(), std::vector<Frame>{frame(kSpawn)});

    // The second pipe was never attached: it goes at once.
    pipe_free(second.mine);
    pipe_free(second.bridges);

    pipe_send(first.mine, "ls\r", 3);
    deliver_output("a.txt");
    EXPECT_EQ(receive(first.mine, 5), "a.txt");
    // Receiving the output says nothing about the other direction; the bridge's thread needs time
    // to take the typed bytes from the pipe and send them.
    kova_delay_ms(10);
    EXPECT_EQ(sent(), (std::vector<Frame>{frame(kSpawn), data_frame("ls\r")}));

    deliver(frame(kDisconnect));
    cli_intercom_join(bridge);
    pipe_free(first.mine);
    pipe_free(first.bridges);
  });
}

// A roomy pipe, and one that fills up long before the output ends, so the
// bridge waits for the reader (and the receive thread for the bridge).
class CliIntercomOutputTest : public CliIntercomTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CliIntercomOutputTest, ConsoleOutputLongerThanOneMoveArrivesWhole) {
  with_bridge([](CliIntercom* bridge) {
    std::string output;
    // Ten lines of 8 bytes and 69 of 9 make 701 bytes, which deliver_output cuts into eleven
    // frames of 63 and one of 8. The line numbers make a lost or swapped piece visible.
    for (int i = 0; output.size() < 700; i++) output += "line " + std::to_string(i) + "\r\n";
    Connection c = make_pipe(GetParam());
    ASSERT_EQ(cli_intercom_spawn(bridge, c.bridges), CliIntercomSpawnStatusOk);
    {
      // The read has to happen in this block: with the 40-byte pipe the deliveries finish as the
      // reader makes room, and leaving the block waits for them.
      Task link_rx([&] { deliver_output(output); });
      kova_delay_ms(50);  // the reader comes late: the pipe and the stream fill up
      EXPECT_EQ(receive(c.mine, output.size()), output);
    }
    pipe_free(c.mine);
    cli_intercom_join(bridge);
    pipe_free(c.bridges);
  });
}

INSTANTIATE_TEST_SUITE_P(PipeCapacity, CliIntercomOutputTest, ::testing::Values(size_t{1024}, size_t{40}),
                         [](const ::testing::TestParamInfo<size_t>& p) { return std::to_string(p.param) + "Bytes"; });

TEST_F(CliIntercomTest, TypedTextLeavesInDataFramesOfAtMost63Bytes) {
  struct Case {
    size_t length;
    std::vector<size_t> frames;
  };
  // 63 is the most that six length bits can express, so 64 bytes spill one into a second frame and
  // 150 split as 63 + 63 + 24.
  const Case cases[] = {{1, {1}}, {63, {63}}, {64, {63, 1}}, {150, {63, 63, 24}}};
  with_bridge([&](CliIntercom* bridge) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.length);
      std::string text;
      // 63 is no multiple of 26, so a second frame starts at 'l' (63 % 26 = 11) and a swapped or
      // repeated frame changes the text.
      for (size_t i = 0; i < c.length; i++) text += static_cast<char>('a' + i % 26);
      Connection connection = make_pipe();
      // The double's record grows over the cases, so the count taken before the spawn marks where
      // this case begins; the erase below drops those frames and the one Spawn.
      const size_t before = sent().size();
      ASSERT_EQ(cli_intercom_spawn(bridge, connection.bridges), CliIntercomSpawnStatusOk);
      pipe_send(connection.mine, text.data(), text.size());
      kova_delay_ms(10);

      std::vector<Frame> frames = sent();
      frames.erase(frames.begin(), frames.begin() + static_cast<long>(before) + 1);  // up to the Spawn
      ASSERT_EQ(frames.size(), c.frames.size());
      std::string arrived;
      for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i][0], 2 * 64 + c.frames[i]);
        EXPECT_EQ(frames[i].size(), c.frames[i] + 1);
        arrived.append(frames[i].begin() + 1, frames[i].end());
      }
      EXPECT_EQ(arrived, text);

      pipe_free(connection.mine);
      cli_intercom_join(bridge);
      pipe_free(connection.bridges);
    }
  });
}

TEST_F(CliIntercomTest, JoinWithoutAConnectionReturnsAtOnce) {
  with_bridge([](CliIntercom* bridge) {
    const uint32_t start = kova_get_tick();
    cli_intercom_join(bridge);
    EXPECT_EQ(kova_get_tick(), start);
    EXPECT_TRUE(sent().empty());
  });
}

TEST_F(CliIntercomTest, FreeingTheCallersSideSendsDisconnectAndEndsTheConnection) {
  with_bridge([](CliIntercom* bridge) {
    Connection c = make_pipe();
    ASSERT_EQ(cli_intercom_spawn(bridge, c.bridges), CliIntercomSpawnStatusOk);
    // Typed just before leaving: still sent, ahead of the Disconnect.
    pipe_send(c.mine, "bye\r", 4);
    pipe_free(c.mine);
    // Draining the pipe and sending both frames must be over within the same tick.
    const uint32_t start = kova_get_tick();
    cli_intercom_join(bridge);
    EXPECT_EQ(kova_get_tick(), start);
    EXPECT_EQ(sent(), (std::vector<Frame>{frame(kSpawn), data_frame("bye\r"), frame(kDisconnect)}));
    // Detached: the caller may free it, and the channel is free again.
    pipe_free(c.bridges);
    Connection next = make_pipe();
    EXPECT_EQ(cli_intercom_spawn(bridge, next.bridges), CliIntercomSpawnStatusOk);
    pipe_free(next.mine);
    cli_intercom_join(bridge);
    pipe_free(next.bridges);
  });
}

TEST_F(CliIntercomTest, ASpawnThatCannotBeSentTimesOutAndLeavesNothingAttached) {
  with_bridge([this](CliIntercom* bridge) {
    intercom_double_set_stalled(IntercomChannelIdCli, true);
    Connection c = make_pipe();
    // The link takes nothing, so the request cannot leave, and the caller must get Timeout rather
    // than an attached connection.
    EXPECT_EQ(cli_intercom_spawn(bridge, c.bridges), CliIntercomSpawnStatusTimeout);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(warned(log(), "Spawn not sent"));
    const uint32_t start = kova_get_tick();
    cli_intercom_join(bridge);
    EXPECT_EQ(kova_get_tick(), start);
    pipe_free(c.bridges);  // not attached any more
    pipe_free(c.mine);

    intercom_double_set_stalled(IntercomChannelIdCli, false);
    Connection next = make_pipe();
    EXPECT_EQ(cli_intercom_spawn(bridge, next.bridges), CliIntercomSpawnStatusOk);
    pipe_free(next.mine);
    cli_intercom_join(bridge);
    pipe_free(next.bridges);
  });
}

TEST_F(CliIntercomTest, FramesOutsideTheProtocolAreDroppedWithALogLine) {
  struct Case {
    Frame frame;
    const char* line;
  };
  // The first two fail by size, as 64 bytes is the longest frame; the next two claim a length
  // other than their 3 payload bytes; the last agrees with its length of 1, so it is refused for
  // having a payload at all.
  const Case attached[] = {
      {Frame{}, "Frame of 0 bytes dropped"},
      {frame(2 * 64 + 63, std::string(64, 'x')), "Frame of 65 bytes dropped"},
      {frame(2 * 64 + 5, "abc"), "Frame of 4 bytes with length 5 dropped"},
      {frame(2 * 64 + 1, "abc"), "Frame of 4 bytes with length 1 dropped"},
      {frame(3 * 64), "Frame of unknown type 3 dropped"},
      {frame(kSpawn), "Spawn from the co-processor not supported, dropped"},
      {frame(kDisconnect + 1, "x"), "Disconnect with payload dropped"},
  };
  const Case unattached[] = {
      {data_frame("late"), "Data without a connection dropped"},
      {frame(kDisconnect), "Disconnect without a connection dropped"},
  };
  with_bridge([&](CliIntercom* bridge) {
    // These go first because both frames are valid once a connection exists: "late" would reach
    // the pipe and the Disconnect would end it.
    for (const Case& c : unattached) deliver(c.frame);
    Connection connection = make_pipe();
    ASSERT_EQ(cli_intercom_spawn(bridge, connection.bridges), CliIntercomSpawnStatusOk);
    for (const Case& c : attached) deliver(c.frame);
    // None of them reached the pipe or ended the connection.
    deliver_output("ok");
    EXPECT_EQ(receive(connection.mine, 2), "ok");
    kova_delay_ms(10);
    EXPECT_EQ(pipe_bytes_available(connection.mine), 0u);
    EXPECT_EQ(sent(), std::vector<Frame>{frame(kSpawn)});
    deliver(frame(kDisconnect));
    cli_intercom_join(bridge);
    pipe_free(connection.mine);
    pipe_free(connection.bridges);
  });
  for (const auto& cases : {std::span<const Case>(attached), std::span<const Case>(unattached)}) {
    for (const Case& c : cases) {
      EXPECT_TRUE(warned(log(), c.line)) << c.line;
    }
  }
}

TEST_F(CliIntercomTest, AFullEventQueueHoldsCallersAndNeverLosesTheCoprocessorsDisconnect) {
  with_bridge([](CliIntercom* bridge) {
    // The first Spawn keeps the bridge busy until released.
    volatile bool hold = true;
    // Runs within the bridge's own send, so looping here keeps the service from reading its queue.
    // It refers to the local hold and must be removed before that goes out of scope.
    intercom_double_set_tx_hook([&](IntercomChannelId, const uint8_t* data, size_t) {
      while (hold && data[0] == kSpawn) kova_delay_ms(1);
    });
    constexpr size_t kCallers = 6;
    std::vector<Connection> connections;
    for (size_t i = 0; i < kCallers; i++) connections.push_back(make_pipe());
    CliIntercomSpawnStatus results[kCallers];
    {
      std::vector<std::unique_ptr<Task>> callers;
      for (size_t i = 0; i < kCallers; i++) {
        callers.push_back(
            std::make_unique<Task>([&, i] { results[i] = cli_intercom_spawn(bridge, connections[i].bridges); }));
        // Lets each caller reach the queue before the next starts, so caller 0 is the one whose
        // Spawn is being sent.
        kova_delay_ms(1);
      }
      // One in the bridge, four queued, the last waiting for room.
      EXPECT_EQ(kova_message_queue_get_space(bridge->msg_queue), 0u);
      const uint32_t start = kova_get_tick();
      deliver(frame(kDisconnect));  // the receive thread does not wait
      EXPECT_EQ(kova_get_tick(), start);
      // Must come before the block ends: the tasks' destructors wait for callers that the held
      // bridge would not answer.
      hold = false;
    }
    intercom_double_set_tx_hook(nullptr);

    // The Disconnect ended the first connection, so one later caller got the
    // channel; all the others were refused.
    EXPECT_EQ(results[0], CliIntercomSpawnStatusOk);
    size_t ok = 0;
    // Which of the later callers wins depends on where the bridge handles the Disconnect among the
    // queued spawns, so the test counts successes.
    for (size_t i = 1; i < kCallers; i++) {
      if (results[i] == CliIntercomSpawnStatusOk) {
        ok++;
      } else {
        EXPECT_EQ(results[i], CliIntercomSpawnStatusChannelTaken);
      }
    }
    EXPECT_EQ(ok, 1u);
    // Frees the caller's side of the winner too, which ends its connection so that join can
    // return.
    for (Connection& c : connections) pipe_free(c.mine);
    cli_intercom_join(bridge);
    for (Connection& c : connections) pipe_free(c.bridges);
  });
}

TEST_F(CliIntercomTest, SlCliCarriesTheConsoleToTheCoprocessorAndBack) {
  with_console([](CliIntercom*, PipeTerminal& terminal) {
    CoprocessorConsole coprocessor;
    terminal.type("sl_cli\r");
    terminal.read_until("\r\n917>: ");
    terminal.type("version\r");
    EXPECT_EQ(terminal.read_until("917>: "), "version\r\n1.4.2\r\n917>: ");
    std::string typed;
    // Keys may leave singly or together, so the payloads are joined before comparing. The sl_cli
    // line itself must not be among them, since the local shell took it.
    for (const Frame& f : sent()) {
      if (f[0] >> 6 == CliIntercomMessageTypeData) typed.append(f.begin() + 1, f.end());
    }
    EXPECT_EQ(typed, "version\r");
    // The co-processor ends the connection: the local console is back.
    terminal.type("exit\r");
    terminal.read_until("exit\r\n>: ");
    terminal.type("sl_cli\r");
    terminal.read_until("\r\n917>: ");
    terminal.type("exit\r");
    terminal.read_until("\r\n>: ");
  });
}

struct AttachFailure {
  bool busy;  // else the link does not take the Spawn
  const char* message;
};
void PrintTo(const AttachFailure& failure, std::ostream* out) { *out << (failure.busy ? "busy" : "no answer"); }
class CliIntercomSlCliFailureTest : public CliIntercomTest, public ::testing::WithParamInterface<AttachFailure> {};

TEST_P(CliIntercomSlCliFailureTest, SlCliReportsAConsoleItCannotAttach) {
  with_console([](CliIntercom* bridge, PipeTerminal& terminal) {
    // In the stalled case this pipe is not attached, so join has nothing to wait for and both
    // cases share the same clean-up.
    Connection other = make_pipe();
    if (GetParam().busy) {
      ASSERT_EQ(cli_intercom_spawn(bridge, other.bridges), CliIntercomSpawnStatusOk);
    } else {
      intercom_double_set_stalled(IntercomChannelIdCli, true);
    }
    terminal.type("sl_cli\r");
    EXPECT_EQ(terminal.read_until("\r\n>: "), std::string("sl_cli\r\n") + GetParam().message + "\r\n>: ");
    pipe_free(other.mine);
    cli_intercom_join(bridge);
    pipe_free(other.bridges);
  });
}

INSTANTIATE_TEST_SUITE_P(Failures, CliIntercomSlCliFailureTest,
                         ::testing::Values(AttachFailure{true, "Co-processor console is busy\r\n"},
                                           AttachFailure{false, "Co-processor console did not answer\r\n"}),
                         [](const auto& test) { return test.param.busy ? "Busy" : "NoAnswer"; });

TEST_F(CliIntercomTest, HangingUpDuringSlCliEndsTheConnectionAndTheCommand) {
  with_console([](CliIntercom*, PipeTerminal& terminal) {
    CoprocessorConsole coprocessor;
    terminal.type("sl_cli\r");
    terminal.read_until("\r\n917>: ");
    terminal.hang_up();
    // The shell can end only once the command has returned.
    cli_shell_join(terminal.shell);
    // Hanging up the terminal must travel on as a Disconnect, and it must be the last frame sent.
    EXPECT_EQ(sent().back(), frame(kDisconnect));
  });
}

}  // namespace
