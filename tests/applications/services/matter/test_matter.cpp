// The Matter service against the simulated co-processor over the device's
// own link, in virtual time: requests and replies, time-outs, frames of
// several types interleaved, the controller's changes, and the console.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_matter.h"
#include "cli/cli_registry.h"
#include "hal_core_fixture.h"
#include "intercom/intercom.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "log_line.h"
#include "matter/matter.h"
#include "pipe_terminal.h"
#include "soc/host_soc_otp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the service's subscribers got, as "switch on", "commissioning 1".
struct Seen {
  // Guards events: note() appends to the list while the test thread, and in one test a second
  // thread, reads it.
  std::mutex m;
  std::vector<std::string> events;
};
// One global for the whole program, so SetUp empties it before each test.
Seen seen;

// Turns a published event into a short text, so that tests can compare whole sequences. An event
// that is not a switch state is taken as a commissioning status, with its number kept: status 1
// gives "commissioning 1".
void note(const void* message, void*) {
  const auto* event = static_cast<const MatterEvent*>(message);
  std::lock_guard lock(seen.m);
  if (event->type == MatterEventTypeSwitchState) {
    seen.events.push_back(event->switch_state.value ? "switch on" : "switch off");
  } else {
    seen.events.push_back("commissioning " + std::to_string(event->commissioning.status));
  }
}

// Returns a copy made under the lock, so the caller can compare it while the service goes on
// publishing.
std::vector<std::string> events() {
  std::lock_guard lock(seen.m);
  return seen.events;
}

// Builds a frame of the fixed size: the type in byte 0, the payload from byte 1, zeros to the end.
// frame(0, {1}) is 00 01 and then zeros. The payload must fit in MATTER_INTERCOM_FRAME_SIZE - 1
// bytes, as the copy does not check it.
Bytes frame(uint8_t type, Bytes payload = {}) {
  Bytes f(MATTER_INTERCOM_FRAME_SIZE, 0);
  f[0] = type;
  std::copy(payload.begin(), payload.end(), f.begin() + 1);
  return f;
}

// The QR code starts at byte 1 and the manual code MATTER_QR_CODE_SIZE bytes later. The zeros from
// frame() end each string, unless a string fills its field: a QR code of MATTER_QR_CODE_SIZE
// characters leaves no room for one.
Bytes codes_frame(const std::string& qr, const std::string& manual) {
  Bytes f = frame(MatterIntercomFrameTypePairingCodes);
  std::copy(qr.begin(), qr.end(), f.begin() + 1);
  std::copy(manual.begin(), manual.end(), f.begin() + 1 + MATTER_QR_CODE_SIZE);
  return f;
}

// Boots the device with the simulated co-processor attached and both services running, and gives
// the tests a thread in which the service may be called.
class MatterTest : public HalCoreTest {
 protected:
  // SetUp below calls boot() itself, as it has to pass the attach step and the services to start.
  bool boot_in_setup() override { return false; }

  void SetUp() override {
    run_thread_stack_ = 8192;
    HalCoreTest::SetUp();
    {
      std::lock_guard lock(seen.m);
      seen.events.clear();
    }
    boot([] { host_coprocessor_attach(nullptr); },
         [] {
           kova_thread_start(kova_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
           kova_thread_start(kova_thread_alloc_service("MatterSrv", 4096, matter_srv, nullptr));
         });
    // Both sides have opened channel 7.
    std::function<bool()> ready = [this] {
      // Bit 7 of the mask (0x80) is the co-processor's view of the channel, the log line the
      // device's. Either alone would let a test start with one end still closed.
      return (host_coprocessor_device_opened() & (1u << IntercomChannelIdMatter)) != 0 &&
             log().find("OTHER side ready: Matter") != std::string::npos;
    };
    // The kernel takes a plain function and a context pointer, which a lambda with a capture
    // cannot become. So the context points to the std::function and a lambda without captures
    // calls it; `ready` lives on this stack until the call returns.
    ASSERT_TRUE(kernel_run_until([](void* c) { return (*static_cast<std::function<bool()>*>(c))(); }, &ready, 5'000))
        << log();
  }

  // Runs `body` with the service's record open and `note` subscribed.
  void with_matter(std::function<void(MatterSrv*)> body, uint64_t max_ms = 60'000) {
    // A failed ASSERT inside `body` returns from `body` only, so the unsubscribe and the close
    // below still run. The subscription goes first, while the record that gives the pubsub is
    // still open.
    run_thread(
        [&] {
          auto* matter = static_cast<MatterSrv*>(kova_record_open(RECORD_MATTER));
          KovaPubSubSubscription* subscription = kova_pubsub_subscribe(matter_get_pubsub(matter), note, nullptr);
          body(matter);
          kova_pubsub_unsubscribe(matter_get_pubsub(matter), subscription);
          kova_record_close(RECORD_MATTER);
        },
        max_ms);
  }

  // A controller commissions the device (the window must be open).
  static void pair(MatterSrv* matter) {
    // The call needs both strings, but the codes themselves are not checked here. An ASSERT that
    // fails in this helper ends the helper, not the calling test.
    KovaString* qr = kova_string_alloc();
    KovaString* manual = kova_string_alloc();
    ASSERT_EQ(matter_enable_commissioning(matter, qr, manual), 900u);
    kova_string_free(qr);
    kova_string_free(manual);
    ASSERT_TRUE(host_coprocessor_matter_controller_pair(true));
    // Time for both status events, started and complete, to reach the subscribers; the callers
    // count on finding them in events().
    kova_delay_ms(300);
  }

  // The frames the device sent on this channel, oldest first, so back() is the latest request.
  static std::vector<Bytes> sent() { return host_coprocessor_last_frames(IntercomChannelIdMatter); }

  // Counts in the whole log since the start of the test, so a text that several steps can log
  // needs a count taken before the step.
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log().find(text); at != std::string::npos; at = log().find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(MatterTest, CommissioningBringsTheModelsCodesWithinItsSecond) {
  with_matter([this](MatterSrv* matter) {
    // The strings start with text in them, to show that the call replaces it and does not append.
    KovaString* qr = kova_string_alloc_set_str("old");
    KovaString* manual = kova_string_alloc_set_str("old");
    const uint32_t start = kova_get_tick();
    EXPECT_EQ(matter_enable_commissioning(matter, qr, manual), 900u);
    EXPECT_LT(kova_get_tick() - start, 1000u);
    const HostCoprocessorMatterCodes codes = host_coprocessor_matter_codes();
    EXPECT_EQ(kova_string_get_cstr(qr), codes.qr_code);
    EXPECT_EQ(kova_string_get_cstr(manual), codes.manual_code);
    // rfind with position 0 can match at the very start only: a test for the prefix.
    EXPECT_EQ(codes.qr_code.rfind("MT:", 0), 0u);
    EXPECT_NE(log().find(log_line("MatterSrv", "QR code: ") + codes.qr_code), std::string::npos) << log();
    EXPECT_NE(log().find(log_line("MatterSrv", "Manual code: ") + codes.manual_code), std::string::npos) << log();
    const HostCoprocessorMatterState state = host_coprocessor_matter_state();
    EXPECT_TRUE(state.window_open);
    EXPECT_EQ(state.commission_requests, 1u);
    // The request as sent: a Commission frame, zero after the type.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], frame(MatterIntercomFrameTypeCommission));
    // The codes follow the chip's unique id, and only it.
    EXPECT_EQ(host_coprocessor_matter_codes().qr_code, codes.qr_code);
    host_chip_set_uid(1, 2, 3);
    const HostCoprocessorMatterCodes other = host_coprocessor_matter_codes();
    EXPECT_NE(other.qr_code, codes.qr_code);
    EXPECT_NE(other.manual_code, codes.manual_code);
    // A second request must bring the codes of the new id, not those the first request got.
    EXPECT_EQ(matter_enable_commissioning(matter, qr, manual), 900u);
    EXPECT_EQ(kova_string_get_cstr(manual), other.manual_code);
    kova_string_free(qr);
    kova_string_free(manual);
  });
}

TEST_F(MatterTest, NoCodesWithinTheSecondIsATimeoutAndLateCodesAreDropped) {
  with_matter([this](MatterSrv* matter) {
    KovaString* qr = kova_string_alloc_set_str("old");
    KovaString* manual = kova_string_alloc_set_str("old");
    // The co-processor stays silent, so the request runs into its time-out.
    host_coprocessor_matter_set_silent(true);
    uint32_t start = kova_get_tick();
    EXPECT_EQ(matter_enable_commissioning(matter, qr, manual), 0u);
    // Virtual time makes the wait exact: 1000 ticks, neither more nor less.
    EXPECT_EQ(kova_get_tick() - start, 1000u);
    // A failed request empties both strings, so a caller cannot show the old codes by mistake.
    EXPECT_TRUE(kova_string_empty(qr));
    EXPECT_TRUE(kova_string_empty(manual));
    EXPECT_EQ(count("Commissioning response timeout"), 1u) << log();

    // Codes that come after their request gave up belong to no request.
    host_coprocessor_matter_set_silent(false);
    host_coprocessor_matter_set_codes_delay_ms(1500);
    // The request gives up at 1000 ms and the codes come at about 1500 ms. The 600 ms delay after
    // it reaches 1600 ms, just past their arrival.
    EXPECT_EQ(matter_enable_commissioning(matter, qr, manual), 0u);
    kova_delay_ms(600);
    EXPECT_EQ(count("Pairing codes outside a commissioning request dropped"), 1u) << log();

    host_coprocessor_matter_set_codes_delay_ms(20);
    start = kova_get_tick();
    // The dropped codes must leave nothing behind: this request waits for its own, which come
    // after 20 ms.
    EXPECT_EQ(matter_enable_commissioning(matter, qr, manual), 900u);
    EXPECT_LT(kova_get_tick() - start, 100u);
    EXPECT_EQ(kova_string_get_cstr(qr), host_coprocessor_matter_codes().qr_code);
    kova_string_free(qr);
    kova_string_free(manual);
  });
}

TEST_F(MatterTest, SettingTheSwitchSendsItEveryTimeAndPublishesNothing) {
  with_matter([this](MatterSrv* matter) {
    EXPECT_FALSE(matter_get_switch_state(matter));
    matter_set_switch_state(matter, true);
    // The getter gives the new value at once, before the co-processor has had time to take the
    // frame.
    EXPECT_TRUE(matter_get_switch_state(matter));
    // The same value again must still be sent: the list below expects two frames with 1 before the
    // one with 0.
    matter_set_switch_state(matter, true);
    matter_set_switch_state(matter, false);
    EXPECT_FALSE(matter_get_switch_state(matter));
    kova_delay_ms(20);
    EXPECT_EQ(sent(), (std::vector<Bytes>{frame(0, {1}), frame(0, {1}), frame(0, {0})}));
    EXPECT_FALSE(host_coprocessor_matter_state().switch_on);
    matter_set_switch_state(matter, true);
    kova_delay_ms(20);
    EXPECT_TRUE(host_coprocessor_matter_state().switch_on);
    EXPECT_TRUE(events().empty());
  });
}

TEST_F(MatterTest, PairingAndFactoryResetFollowTheFabricCount) {
  with_matter([this](MatterSrv* matter) {
    EXPECT_FALSE(matter_is_commissioned(matter));
    // No window: no controller can pair.
    EXPECT_FALSE(host_coprocessor_matter_controller_pair(true));
    // Opens the window and pairs; a completed pairing closes the window again, as checked below.
    pair(matter);
    EXPECT_TRUE(matter_is_commissioned(matter));
    EXPECT_EQ(host_coprocessor_matter_state().fabric_count, 1u);
    EXPECT_FALSE(host_coprocessor_matter_state().window_open);
    EXPECT_EQ(events(), (std::vector<std::string>{"commissioning 0", "commissioning 1"}));

    matter_factory_reset(matter);
    // The reset does not wait for the co-processor: the request has to cross the link and the new
    // fabric count has to come back before the checks.
    kova_delay_ms(20);
    EXPECT_EQ(sent().back(), frame(MatterIntercomFrameTypeReset));
    EXPECT_EQ(host_coprocessor_matter_state().resets, 1u);
    EXPECT_EQ(host_coprocessor_matter_state().fabric_count, 0u);
    EXPECT_FALSE(matter_is_commissioned(matter));

    // A failed pairing publishes its status and adds no fabric.
    KovaString* qr = kova_string_alloc();
    KovaString* manual = kova_string_alloc();
    // The first pairing closed the window, so a new one is needed. The controller's call below
    // returns true although the pairing fails: it tells that the attempt was made, and the result
    // comes as status 2.
    ASSERT_EQ(matter_enable_commissioning(matter, qr, manual), 900u);
    ASSERT_TRUE(host_coprocessor_matter_controller_pair(false));
    kova_delay_ms(300);
    EXPECT_EQ(events().back(), "commissioning 2");
    EXPECT_FALSE(matter_is_commissioned(matter));
    kova_string_free(qr);
    kova_string_free(manual);
  });
}

TEST_F(MatterTest, TheControllersSwitchReachesTheSubscribers) {
  with_matter([](MatterSrv* matter) {
    // Without a fabric there is no controller.
    EXPECT_FALSE(host_coprocessor_matter_controller_switch(true));
    pair(matter);
    ASSERT_TRUE(host_coprocessor_matter_controller_switch(true));
    kova_delay_ms(20);
    EXPECT_TRUE(matter_get_switch_state(matter));
    ASSERT_TRUE(host_coprocessor_matter_controller_switch(false));
    kova_delay_ms(20);
    EXPECT_FALSE(matter_get_switch_state(matter));
    // The list is not cleared after pair(), so its two statuses stand before the switch events.
    EXPECT_EQ(events(), (std::vector<std::string>{"commissioning 0", "commissioning 1", "switch on", "switch off"}));
  });
}

// Frames of other types that come while a commissioning request waits for
// its codes are all handled, in their order, once it is over: more of them
// than the frame queue holds, and no time may stand still meanwhile.
TEST_F(MatterTest, FramesArrivingDuringACommissioningWaitAreHandledAfterItInOrder) {
  with_matter([](MatterSrv* matter) {
    // Leaves room for the peer thread: it sends at 100 ms, looks at the events at about 300 ms,
    // and the codes come at 400 ms.
    host_coprocessor_matter_set_codes_delay_ms(400);
    // Static, because the peer's function is a plain function pointer and its lambda can capture
    // nothing.
    static size_t seen_during_wait;
    // A value the check for 0 cannot accept, in case the peer never gets to write its count.
    seen_during_wait = 99;
    KovaThread* peer = kova_thread_alloc_ex(
        "peer", 2048,
        [](void*) -> int32_t {
          kova_delay_ms(100);
          // Six frames but five events: the one of type 5 publishes nothing. The switch values and
          // statuses alternate, so a lost or reordered frame changes the list.
          for (const Bytes& f :
               {frame(0, {1}), frame(5, {3}), frame(4, {0}), frame(0, {0}), frame(4, {1}), frame(0, {1})}) {
            host_coprocessor_matter_send_raw(f);
          }
          kova_delay_ms(200);  // all of them arrived, the codes not yet
          seen_during_wait = events().size();
          return 0;
        },
        nullptr);
    kova_thread_start(peer);
    KovaString* qr = kova_string_alloc();
    KovaString* manual = kova_string_alloc();
    const uint32_t start = kova_get_tick();
    EXPECT_EQ(matter_enable_commissioning(matter, qr, manual), 900u);
    EXPECT_GE(kova_get_tick() - start, 400u);
    // Nothing reached the subscribers while the request waited.
    EXPECT_EQ(seen_during_wait, 0u);
    EXPECT_TRUE(matter_get_switch_state(matter));
    EXPECT_TRUE(matter_is_commissioned(matter));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"switch on", "commissioning 0", "switch off", "commissioning 1", "switch on"}));
    kova_thread_join(peer);
    kova_thread_free(peer);
    kova_string_free(qr);
    kova_string_free(manual);
  });
}

TEST_F(MatterTest, BadFramesFromTheCoprocessorAreDroppedWithALogLine) {
  // `log` is the part of the log line that tells why the frame was dropped.
  struct Case {
    const char* what;
    Bytes frame;
    const char* log;
  };
  // Fills the QR field to its last byte, so no zero ends the string inside it.
  std::string long_qr(MATTER_QR_CODE_SIZE, 'A');
  // Each case breaks one rule: the exact size (285 is one byte too many), a type the device
  // accepts, a switch value of 0 or 1, a status of 0 to 2, and codes that are terminated, not
  // empty and without control characters. The console prints the codes, and a terminal would act
  // on an escape sequence in them.
  const Case cases[] = {
      {"short", Bytes{0, 1}, "Dropped frame of 2 bytes"},
      {"long", Bytes(MATTER_INTERCOM_FRAME_SIZE + 1, 0), "Dropped frame of 285 bytes"},
      {"unknown type", frame(9), "Dropped frame of type 9"},
      {"a request's type", frame(MatterIntercomFrameTypeCommission), "Dropped frame of type 2"},
      {"switch value 2", frame(0, {2}), "Dropped frame of type 0: bad payload"},
      {"status 3", frame(4, {3}), "Dropped frame of type 4: bad payload"},
      {"unterminated QR", codes_frame(long_qr, "123"), "Dropped frame of type 3: bad payload"},
      {"empty manual code", codes_frame("MT:1", ""), "Dropped frame of type 3: bad payload"},
      {"escape in a code", codes_frame("MT:\033[2J", "123"), "Dropped frame of type 3: bad payload"},
  };
  with_matter([&](MatterSrv* matter) {
    for (const Case& c : cases) {
      // Several cases share one log text, so each must add exactly one line to the count before
      // it.
      const size_t before = count(c.log);
      host_coprocessor_matter_send_raw(c.frame);
      kova_delay_ms(20);
      EXPECT_EQ(count(c.log), before + 1) << c.what;
    }
    // No bad frame may reach the subscribers or change the switch, not even in part.
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(matter_get_switch_state(matter));
    // The service goes on: a good frame after them is taken.
    host_coprocessor_matter_send_raw(frame(0, {1}));
    kova_delay_ms(20);
    EXPECT_TRUE(matter_get_switch_state(matter));
    EXPECT_EQ(events(), std::vector<std::string>{"switch on"});
  });
}

// The console command as the build table registers it, in a console.
class MatterConsoleTest : public MatterTest {
 protected:
  void with_console(std::function<void(MatterSrv*, PipeTerminal&)> body) {
    with_matter([&](MatterSrv* matter) {
      CliRegistry* registry = cli_registry_alloc();
      cli_registry_add_command_ex(registry, "matter", CliCommandFlagDefault, matter_cli_command, nullptr, 2048);
      {
        // The inner scope ends the terminal, which uses the registry, before the registry is
        // freed.
        PipeTerminal terminal(registry);
        terminal.read_until(">: ");
        body(matter, terminal);
      }
      cli_registry_free(registry);
    });
  }

  // One line in the sub-shell: what comes between its echo and the next prompt.
  static std::string run(PipeTerminal& terminal, const std::string& line) {
    terminal.type(line + "\r");
    std::string out = terminal.read_until("\r\nmatter>: ");
    const std::string echo = line + "\r\n";
    EXPECT_EQ(out.substr(0, echo.size()), echo);
    return out.substr(echo.size(), out.size() - echo.size() - 11);
  }
};

TEST_F(MatterConsoleTest, TheSubShellGreetsWithTheSwitchAndRunsItsCommands) {
  with_console([](MatterSrv* matter, PipeTerminal& terminal) {
    // Set before the sub-shell opens, so that the greeting has ON to show.
    matter_set_switch_state(matter, true);
    terminal.type("matter\r");
    const std::string greeting = terminal.read_until("matter>: ");
    EXPECT_NE(greeting.find("\r\n\33[30m\33[107m   ↓  Matter  \33[0m\r\n\33[30m\33[107m  ↗ ↖ CLI     \33[0m\r\n\r\n"
                            "  \033[32mON\033[0m\r\n"),
              std::string::npos)
        << PipeTerminal::escaped(greeting);

    // The codes depend on the chip's id alone, so they can be read from the model before "comm"
    // asks for them.
    const HostCoprocessorMatterCodes codes = host_coprocessor_matter_codes();
    EXPECT_EQ(run(terminal, "comm"), "Manual pairing code : " + codes.manual_code + "\r\nQR code payload     : " +
                                         codes.qr_code + "\r\nReady to pair for   : 900 seconds\r\n");
    EXPECT_EQ(run(terminal, "fabrics"), "device is not commissioned to any fabric\r\n");

    struct Case {
      const char* line;
      bool on;
    };
    // The state is accepted in upper, lower or mixed case, and a successful command prints
    // nothing.
    for (const Case& c :
         {Case{"switch off", false}, Case{"switch On", true}, Case{"switch OFF", false}, Case{"switch ON", true}}) {
      EXPECT_EQ(run(terminal, c.line), "") << c.line;
      EXPECT_EQ(matter_get_switch_state(matter), c.on) << c.line;
    }
    for (const char* line : {"switch", "switch onn", "switch 1"}) {
      EXPECT_EQ(run(terminal, line), "Usage: switch <state>\r\n  state: on|off\r\n") << line;
    }
    // The refused lines changed nothing: the switch is still on from the last "switch ON".
    EXPECT_TRUE(matter_get_switch_state(matter));

    // The controller's changes show as notifications.
    ASSERT_TRUE(host_coprocessor_matter_controller_pair(true));
    // The window is still open from "comm", so the pairing goes through. Reading up to "complete"
    // must also bring "started", which shows that both came, in this order.
    EXPECT_NE(terminal.read_until("Commissioning status: complete").find("Commissioning status: started"),
              std::string::npos);
    EXPECT_EQ(run(terminal, "fabrics"), "device is commissioned to one or more fabrics\r\n");
    ASSERT_TRUE(host_coprocessor_matter_controller_switch(false));
    terminal.read_until("Switch: \033[31mOFF\033[0m");

    EXPECT_EQ(run(terminal, "reset"), "Done. Please do a manual hardware reset of both chips.\r\n");
    // "reset" answers before the co-processor has reported back; without this delay "fabrics"
    // could still see the old count.
    kova_delay_ms(20);
    EXPECT_EQ(run(terminal, "fabrics"), "device is not commissioned to any fabric\r\n");

    host_coprocessor_matter_set_silent(true);
    // With no reply the command waits out its second and then prints the failure in red.
    EXPECT_EQ(run(terminal, "comm"), "\033[31mfailed to enable commissioning\r\n\033[0m");

    terminal.type("exit\r");
    terminal.read_until("\r\n>: ");
    // Back in the main console; one command runs without the sub-shell.
    EXPECT_EQ(terminal.run("matter fabrics"), "device is not commissioned to any fabric\r\n");
  });
}

}  // namespace
