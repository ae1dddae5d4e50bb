// The one-command query of the co-processor's console (as "device_info" asks it): every step ends, whatever the
// co-processor's console does, and the bridge is free again afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "cli/cli_registry.h"
#include "cli_intercom/cli_intercom.h"
#include "core_fixture.h"
#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"

namespace {

constexpr const char* kPrompt = "\r\n917>: ";
// A successful query must return exactly this: the echo before it and the prompt after it are
// stripped, the last line end stays.
constexpr const char* kAnswer = "firmware_version: 1.4.2\r\nmac_address: 02:00:00:00:00:01\r\n";

void deliver_console_output(std::string_view text) {
  // Each frame's status is 128 plus the length: the 8-byte prompt goes as 136, and the answer with
  // its leading line end, 59 bytes, as 187 in one frame.
  for (size_t at = 0; at < text.size(); at += 63) {
    const std::string_view part = text.substr(at, 63);
    std::string frame(1, static_cast<char>(2 * 64 + part.size()));
    frame += part;
    intercom_double_deliver(IntercomChannelIdCli, frame.data(), frame.size());
  }
}

// How the co-processor's console meets the typed line.
enum class Console {
  Good,          // prompt, echo, answer, prompt
  Silent,        // not a byte
  NoEcho,        // the prompt, then nothing
  WrongEcho,     // echoes another line
  NoLastPrompt,  // answers but never prompts again
  Stalled,       // the link takes nothing: the attach request is not sent
};

class Coprocessor {
 public:
  // The stall is set for each kind, on or off, before the test's query goes out. The hook then
  // answers from within the bridge's own transmission.
  explicit Coprocessor(Console kind) : kind_(kind) {
    intercom_double_set_stalled(IntercomChannelIdCli, kind == Console::Stalled);
    intercom_double_set_tx_hook([this](IntercomChannelId, const uint8_t* data, size_t size) { on_frame(data, size); });
  }
  // The hook holds this object's address, so it must be gone before the object is; the stall is
  // lifted for whatever follows.
  ~Coprocessor() {
    intercom_double_set_tx_hook(nullptr);
    intercom_double_set_stalled(IntercomChannelIdCli, false);
  }

 private:
  void on_frame(const uint8_t* data, size_t size) {
    if (kind_ == Console::Silent) return;
    if (data[0] == 0x00) {
      deliver_console_output(kPrompt);
      return;
    }
    // Type 2 carries typed text; a Disconnect passes without an answer.
    if (data[0] >> 6 != 2 || kind_ == Console::NoEcho) return;
    for (char c : std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)) {
      if (c != '\r') {
        line_ += c;
        // WrongEcho stays quiet while keys arrive and sends "help" at the carriage return in place
        // of the line, followed by a normal answer and prompt.
        if (kind_ != Console::WrongEcho) deliver_console_output(std::string(1, c));
        continue;
      }
      if (kind_ == Console::WrongEcho) deliver_console_output("help");
      deliver_console_output(std::string("\r\n") + kAnswer);
      if (kind_ != Console::NoLastPrompt) deliver_console_output(kPrompt);
      line_.clear();
    }
  }
  Console kind_;
  std::string line_;
};

class CliIntercomQueryTest : public CoreTest {};

TEST_F(CliIntercomQueryTest, EveryStepOfTheQueryEndsAndAFailureLeavesTheBridgeFree) {
  run_thread([] {
    intercom_double_create();
    kova_record_create(RECORD_CLI, cli_registry_alloc());
    KovaThread* service = kova_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr);
    kova_thread_start(service);
    struct Case {
      Console console;
      bool ok;
    };
    // Good comes again after failures of different kinds: it can succeed only if the query before
    // it let go of the bridge, whether that one failed while attached or, as with Stalled, before.
    const Case cases[] = {{Console::Good, true},       {Console::Silent, false}, {Console::NoEcho, false},
                          {Console::WrongEcho, false}, {Console::Good, true},    {Console::NoLastPrompt, false},
                          {Console::Stalled, false},   {Console::Good, true}};
    for (const Case& c : cases) {
      Coprocessor coprocessor(c.console);
      KovaString* output = kova_string_alloc();
      const uint32_t start = kova_get_tick();
      EXPECT_EQ(cli_command_sl_cli_send_command_get_response(output, "device_info"), c.ok)
          << static_cast<int>(c.console);
      // Each of the three reads has its own two seconds.
      EXPECT_LE(kova_get_tick() - start, 6500u) << static_cast<int>(c.console);
      // A failed query must leave the string empty, even for NoLastPrompt, where the whole answer
      // had already come.
      EXPECT_EQ(kova_string_get_cstr(output), std::string(c.ok ? kAnswer : "")) << static_cast<int>(c.console);
      kova_string_free(output);
    }
  });
}

TEST_F(CliIntercomQueryTest, AConsoleTakenByAnotherConnectionIsAnError) {
  run_thread([] {
    intercom_double_create();
    kova_record_create(RECORD_CLI, cli_registry_alloc());
    KovaThread* service = kova_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr);
    kova_thread_start(service);
    auto* bridge = static_cast<CliIntercom*>(kova_record_open(RECORD_CLI_INTERCOM));
    Coprocessor coprocessor(Console::Good);
    PipeSideBundle other = pipe_alloc(1024, 1);
    // Takes the channel first, so the query's own spawn is refused and no text may reach output.
    ASSERT_EQ(cli_intercom_spawn(bridge, other.bobs_side), CliIntercomSpawnStatusOk);
    KovaString* output = kova_string_alloc();
    EXPECT_FALSE(cli_command_sl_cli_send_command_get_response(output, "device_info"));
    EXPECT_TRUE(kova_string_empty(output));
    kova_string_free(output);
    // Freeing this side ends the connection; the bridge's side has to wait until join returns.
    pipe_free(other.alices_side);
    cli_intercom_join(bridge);
    pipe_free(other.bobs_side);
    kova_record_close(RECORD_CLI_INTERCOM);
  });
}

}  // namespace
