/*
 * Drives the input service with link records, direct key calls and console commands, then checks
 * the events it publishes, its absolute state and its log. Tests that need the service run their
 * body inside with_input, which starts it and subscribes note() first; with_console adds a
 * terminal on top of that. note() stores each event twice, raw in raw_ and as text stamped
 * relative to mark_ in seen_. A body calls mark() to open a fresh window, triggers something, then
 * calls seen(), which sleeps first so that the service gets to run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_registry.h"
#include "core_fixture.h"
#include "input/input.h"
#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "log_line.h"
#include "pipe_terminal.h"

// Found by lookup from the tests: the record is a global type.
bool operator==(const InputAbsoluteState& a, const InputAbsoluteState& b) {
  return a.buttons == b.buttons && a.switch_position == b.switch_position;
}
// gtest uses this to print both sides of a failed EXPECT_EQ. The int casts make the fields come
// out as numbers, not as characters or enum values.
std::ostream& operator<<(std::ostream& out, const InputAbsoluteState& s) {
  return out << "{buttons " << int(s.buttons) << ", switch " << int(s.switch_position) << "}";
}

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Events;

class InputTest : public CoreTest {
 protected:
  // Starts "InputSrv" over the link stand-in and runs `body` in a test
  // thread (standing in for the link's receive thread and for other
  // callers) while a subscriber notes every published event.
  void with_input(std::function<void(Input*)> body, uint64_t max_ms = 60'000) {
    // The lambda captures body and this by reference, so run_thread has to finish before this
    // function returns. The subscription holds this as its context and is ended inside the same
    // thread.
    run_thread(
        [&] {
          intercom_double_create();
          kova_thread_start(kova_thread_alloc_service("InputSrv", 1024, input_srv, nullptr));
          auto* input = static_cast<Input*>(kova_record_open(RECORD_INPUT));
          auto* events = static_cast<KovaPubSub*>(kova_record_open(RECORD_INPUT_EVENTS));
          KovaPubSubSubscription* subscription = kova_pubsub_subscribe(events, note, this);
          // Pins a startup order: once both records can be opened, the service already has its
          // link channel open, so a body may deliver records straight away.
          EXPECT_TRUE(intercom_double_is_open(IntercomChannelIdInput));
          // Drops whatever was noted during startup and puts time zero at the start of the body,
          // so a test that triggers at once sees "@0" without calling mark() itself.
          mark();
          body(input);
          // The pubsub comes from the record, so the subscription ends while that record is still
          // held.
          kova_pubsub_unsubscribe(events, subscription);
          kova_record_close(RECORD_INPUT_EVENTS);
          kova_record_close(RECORD_INPUT);
        },
        max_ms);
  }

  // A console on a registry that holds the command as the build table has it.
  void with_console(std::function<void(Input*, PipeTerminal&)> body) {
    with_input([&](Input* input) {
      CliRegistry* registry = cli_registry_alloc();
      cli_registry_add_command_ex(registry, "input", CliCommandFlagDefault, input_cli_command, nullptr, 2048);
      {
        // The inner scope ends the terminal before cli_registry_free, because the terminal works
        // on that registry.
        PipeTerminal terminal(registry);
        // Consumes everything up to the first prompt, so that the body's first read starts with
        // the output of its own command.
        terminal.read_until(">: ");
        body(input, terminal);
      }
      cli_registry_free(registry);
    });
  }

  // Passes the vector's own length on, so a test can deliver records that are too short, too long
  // or empty.
  static void deliver(const Bytes& record) {
    intercom_double_deliver(IntercomChannelIdInput, record.data(), record.size());
  }
  // Lets the service take the bits raised so far.
  static void settle() { kova_delay_ms(1); }

  // Times count from here; the events so far are forgotten.
  void mark() {
    // The mark is a kernel tick, and note() subtracts it from the tick at which an event is
    // published. Call this after earlier events have settled, or they land in the new window.
    mark_ = kova_get_tick();
    seen_.clear();
    raw_.clear();
  }
  // The events so far as "InputKeyOk InputTypePress #1 @0" (key, type,
  // sequence number, ms since the mark); lets the service run first.
  Events seen(uint32_t settle_ms = 1) {
    // The sleep does not shift the reported times, since note() stamps an event when it is
    // published and not when it is read here. A longer settle_ms also shows that nothing more
    // arrives.
    kova_delay_ms(settle_ms);
    return seen_;
  }
  // Needed beside the text form because that leaves out sequence_source. mark() clears both lists
  // together, so equal indexes mean the same event.
  std::vector<InputEvent> raw_;  // the same events as published

 private:
  // Subscribers are called in the publishing thread, the input thread for key events, so the stamp
  // is the moment of publishing. Blocking here would hold up the input service.
  static void note(const void* message, void* context) {
    auto* self = static_cast<InputTest*>(context);
    const auto* event = static_cast<const InputEvent*>(message);
    self->raw_.push_back(*event);
    self->seen_.push_back(std::string(input_get_key_name(event->key)) + " " + input_get_type_name(event->type) + " #" +
                          std::to_string(event->sequence_number) + " @" +
                          std::to_string(kova_get_tick() - self->mark_));
  }
  uint32_t mark_ = 0;
  Events seen_;
};

// Link records as the co-processor sends them: {device, padding, byte 2, byte 3}.
Bytes button(uint8_t button, uint8_t action) { return {0, 0, button, action}; }
Bytes switch_to(uint8_t position) { return {1, 0, position, 0}; }
// The delta travels as 16-bit two's complement, low byte first: 300 is 0x012C and gives 2C 01, -3
// is 0xFFFD and gives FD FF.
Bytes encoder(int16_t delta) {
  const auto bits = static_cast<uint16_t>(delta);
  return {2, 0, static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)};
}

// The casts let a test pass combined masks such as Ok | Start, or a bare position number.
InputAbsoluteState state(uint8_t buttons, uint8_t position) {
  return {static_cast<InputButtonMask>(buttons), static_cast<InputSwitchPosition>(position)};
}

TEST_F(InputTest, HoldTimeDecidesBetweenShortAndLongWithRepeats) {
  struct Case {
    uint32_t hold_ms;
    Events events;  // with the press's sequence number written as #N
  };
  // Long comes at 300 ms and replaces Short; Repeat follows every 150 ms. A 1000 ms hold therefore
  // repeats at 450, 600, 750 and 900, and the next one, due at 1050, falls after the release. The
  // 299 ms row is the last millisecond that still counts as Short.
  const Case cases[] = {
      {100, {"Press #N @0", "Short #N @100", "Release #N @100"}},
      {299, {"Press #N @0", "Short #N @299", "Release #N @299"}},
      {500, {"Press #N @0", "Long #N @300", "Repeat #N @450", "Release #N @500"}},
      {1000,
       {"Press #N @0", "Long #N @300", "Repeat #N @450", "Repeat #N @600", "Repeat #N @750", "Repeat #N @900",
        "Release #N @1000"}},
  };
  with_input([&](Input*) {
    uint32_t sequence = 0;
    for (const Case& c : cases) {
      sequence++;  // one new number per press, the same on all its events
      mark();
      deliver(button(InputButtonOk, InputActionPress));
      kova_delay_tick(kova_ms_to_ticks(c.hold_ms));  // exactly: kova_delay_ms adds a tick
      deliver(button(InputButtonOk, InputActionRelease));
      Events expected;
      // Takes a copy of the string, since the table is const and its "#N" is filled in with this
      // round's number.
      for (std::string e : c.events) {
        e.replace(e.find("#N"), 2, "#" + std::to_string(sequence));
        expected.push_back("InputKeyOk InputType" + e);
      }
      // The 200 ms of settling would expose a timer left running after the release: after the 500
      // ms hold the next Repeat would come at 600, after the 1000 ms hold at 1050.
      EXPECT_EQ(seen(200), expected) << "held " << c.hold_ms << " ms";
    }
  });
}

TEST_F(InputTest, BitsRaisedTogetherComeOutLowerKeyFirst) {
  with_input([&](Input* input) {
    // Above the service, so that both toggles land in one run of it.
    kova_thread_set_current_priority(KovaThreadPriorityHigh);
    // Back is raised first on purpose. Down has the lower key index (1 against 5), so it is
    // handled first and also takes sequence number 1.
    input_key_toggle(input, InputKeyBack);
    input_key_toggle(input, InputKeyDown);
    kova_thread_set_current_priority(KovaThreadPriorityNormal);
    EXPECT_EQ(seen(), (Events{"InputKeyDown InputTypePress #1 @0", "InputKeyDown InputTypeShort #1 @0",
                              "InputKeyDown InputTypeRelease #1 @0", "InputKeyBack InputTypePress #2 @0",
                              "InputKeyBack InputTypeShort #2 @0", "InputKeyBack InputTypeRelease #2 @0"}));
  });
}

TEST_F(InputTest, EachLinkRecordBecomesItsKeysEvents) {
  const Events kToggle = {"InputTypePress", "InputTypeShort", "InputTypeRelease"};
  struct Case {
    Bytes record;
    const char* key;  // null: no event
    Events types;
    const char* warning;  // the log line of a dropped record, or null
  };
  // The rows run in order on one service, so a release row relies on the press row before it. The
  // raw actions 7 and 1 act as releases. A delta above zero means Up, while zero and negative ones
  // mean Down. A record must be exactly 4 bytes long.
  const Case cases[] = {
      {button(InputButtonOk, InputActionPress), "InputKeyOk", {"InputTypePress"}, nullptr},
      {button(InputButtonOk, InputActionRelease), "InputKeyOk", {"InputTypeShort", "InputTypeRelease"}, nullptr},
      {button(InputButtonBack, InputActionPress), "InputKeyBack", {"InputTypePress"}, nullptr},
      {button(InputButtonStart, InputActionPress), "InputKeyStart", {"InputTypePress"}, nullptr},
      {button(InputButtonStart, 7), "InputKeyStart", {"InputTypeShort", "InputTypeRelease"}, nullptr},
      {button(InputButtonBack, 1), "InputKeyBack", {"InputTypeShort", "InputTypeRelease"}, nullptr},
      {switch_to(InputSwitchPositionTavo), "InputKeyTavo", kToggle, nullptr},
      {switch_to(InputSwitchPositionStatus), "InputKeyCustom", kToggle, nullptr},
      {switch_to(InputSwitchPositionOff), "InputKeyOff", kToggle, nullptr},
      {switch_to(InputSwitchPositionApps), "InputKeyApps", kToggle, nullptr},
      {switch_to(InputSwitchPositionSettings), "InputKeySettings", kToggle, nullptr},
      {encoder(1), "InputKeyUp", kToggle, nullptr},
      {encoder(300), "InputKeyUp", kToggle, nullptr},  // one toggle whatever the size
      {encoder(0), "InputKeyDown", kToggle, nullptr},
      {encoder(-3), "InputKeyDown", kToggle, nullptr},
      {encoder(-32768), "InputKeyDown", kToggle, nullptr},
      // Outside the link contract: dropped, never another key.
      {button(3, InputActionPress), nullptr, {}, "Dropped unknown button 3"},
      {button(255, InputActionRelease), nullptr, {}, "Dropped unknown button 255"},
      {switch_to(5), nullptr, {}, "Dropped unknown switch position 5"},
      {switch_to(200), nullptr, {}, "Dropped unknown switch position 200"},
      {Bytes{0, 0, 0}, nullptr, {}, "Dropped record of 3 bytes"},
      {Bytes{0, 0, 0, 0, 0}, nullptr, {}, "Dropped record of 5 bytes"},
      {Bytes{}, nullptr, {}, "Dropped record of 0 bytes"},
      {Bytes{3, 0, 0, 0}, nullptr, {}, nullptr},  // no such device: ignored
  };
  with_input([&](Input* input) {
    for (const Case& c : cases) {
      mark();
      const size_t log_before = log().size();
      deliver(c.record);
      Events expected;
      // Rows with a null key have no types, so the loop body does not run and no string is built
      // from a null pointer.
      for (const std::string& type : c.types) expected.push_back(std::string(c.key) + " " + type);
      Events got = seen();
      // Cuts off the sequence number and the time, which depend on the rows before and are checked
      // in other tests.
      for (std::string& e : got) e.erase(e.find(" #"));
      EXPECT_EQ(got, expected) << "record " << ::testing::PrintToString(c.record);
      // Read after seen(), whose sleep gives the service time to log. Only text added since this
      // row's delivery counts.
      const std::string logged = log().substr(log_before);
      if (c.warning != nullptr) {
        EXPECT_NE(logged.find(std::string(log_line('W', "Input")) + c.warning), std::string::npos) << logged;
      } else {
        // Accepted records must log nothing, and neither may the record for unknown device 3,
        // which is skipped silently.
        EXPECT_EQ(logged, "");
      }
    }
    // The last switch report was Settings; no button is held.
    EXPECT_EQ(input_get_absolute_state(input), state(0, InputSwitchPositionSettings));
  });
}

TEST_F(InputTest, AbsoluteStateFollowsButtonsAndTheSwitch) {
  with_input([&](Input* input) {
    // Before any report the state has no buttons and position 0, which is Tavo.
    EXPECT_EQ(input_get_absolute_state(input), state(0, InputSwitchPositionTavo));
    deliver(button(InputButtonOk, InputActionPress));
    deliver(button(InputButtonStart, InputActionPress));
    settle();
    EXPECT_EQ(input_get_absolute_state(input), state(InputButtonMaskOk | InputButtonMaskStart, 0));

    mark();
    deliver(switch_to(InputSwitchPositionApps));
    // The two presses above took numbers 1 and 2, so the switch's toggle gets 3. The held buttons
    // add no events here, being far from the 300 ms of a Long, and their bits stay set.
    EXPECT_EQ(seen(), (Events{"InputKeyApps InputTypePress #3 @0", "InputKeyApps InputTypeShort #3 @0",
                              "InputKeyApps InputTypeRelease #3 @0"}));
    EXPECT_EQ(input_get_absolute_state(input), state(InputButtonMaskOk | InputButtonMaskStart, 3));

    deliver(button(InputButtonOk, InputActionRelease));
    deliver(switch_to(9));  // dropped: the position stays
    settle();
    EXPECT_EQ(input_get_absolute_state(input), state(InputButtonMaskStart, InputSwitchPositionApps));
  });
}

TEST_F(InputTest, ReleaseWithoutPressGivesShortAndReleaseWithTheLastSequence) {
  with_input([&](Input* input) {
    // A release does not advance the sequence number. With no press so far it carries 0; after the
    // toggle below, which uses up 1, a second stray release carries 1 again.
    deliver(button(InputButtonBack, InputActionRelease));
    EXPECT_EQ(seen(), (Events{"InputKeyBack InputTypeShort #0 @0", "InputKeyBack InputTypeRelease #0 @0"}));
    input_key_toggle(input, InputKeyBack);
    settle();
    mark();
    deliver(button(InputButtonBack, InputActionRelease));
    EXPECT_EQ(seen(), (Events{"InputKeyBack InputTypeShort #1 @0", "InputKeyBack InputTypeRelease #1 @0"}));
    EXPECT_EQ(input_get_absolute_state(input), state(0, 0));
  });
}

TEST_F(InputTest, NamesOfKeysAndTypes) {
  const char* const keys[] = {"InputKeyUp",     "InputKeyDown", "InputKeyRight", "InputKeyLeft",
                              "InputKeyOk",     "InputKeyBack", "InputKeyStart", "InputKeyTavo",
                              "InputKeyCustom", "InputKeyOff",  "InputKeyApps",  "InputKeySettings"};
  const char* const types[] = {"InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong",
                               "InputTypeRepeat"};
  // Both lists are in enum order and are indexed by value below. A key or type added to the enum
  // without a name here stops the build.
  static_assert(std::size(keys) == InputKeyMAX && std::size(types) == InputTypeMAX);
  for (uint8_t k = 0; k < InputKeyMAX; k++) EXPECT_STREQ(input_get_key_name(static_cast<InputKey>(k)), keys[k]);
  for (uint8_t t = 0; t < InputTypeMAX; t++) EXPECT_STREQ(input_get_type_name(static_cast<InputType>(t)), types[t]);
}

TEST_F(InputTest, UnknownKeysAndTypesAreProgrammingErrors) {
  // The body runs in a child process, which must exit with code 86 and have the message on its
  // stderr; log_to_stderr is what puts the log there. InputKeyMAX is the first value past the
  // named keys.
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { input_get_key_name(InputKeyMAX); });
      },
      ::testing::ExitedWithCode(86), "unknown input key");
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { input_get_type_name(static_cast<InputType>(200)); });
      },
      ::testing::ExitedWithCode(86), "unknown input type");
  // A key beyond the table would raise another key's release bit.
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_input([](Input* input) { input_key_press(input, InputKeyMAX); });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

TEST_F(InputTest, ConsoleCommandPrintsUsageForAnythingElse) {
  const std::string usage =
      "Usage: input <command>\r\nCommands:\r\n\tdump - Dumps incoming input events\r\n"
      "\tsend <key> <type> - Inject input\r\n";
  with_console([&](Input*, PipeTerminal& terminal) {
    // Subcommand, key and type have to match whole and in the right case: "dumps", "Ok" and
    // "inputkeyok" all fail. The MAX end markers are not accepted as names either.
    for (const char* line :
         {"input", "input help", "input dumps", "input send", "input send InputKeyOk", "input send Ok Short",
          "input send InputKeyOk Short", "input send Ok InputTypeShort", "input send inputkeyok InputTypeShort",
          "input send InputKeyMAX InputTypeShort", "input send InputKeyOk InputTypeMAX"}) {
      EXPECT_EQ(terminal.run(line), usage) << line;
    }
    // Counted since with_input's mark(), so this covers the whole list of rejected lines.
    EXPECT_EQ(seen(), Events{});
  });
}

TEST_F(InputTest, ConsoleSendPublishesOneEventAndLeavesTheState) {
  with_console([&](Input* input, PipeTerminal& terminal) {
    mark();
    EXPECT_EQ(terminal.run("input send InputKeyOk InputTypeLong"), "");
    EXPECT_EQ(terminal.run("input send InputKeyApps InputTypePress"), "");
    EXPECT_EQ(seen().size(), 2u);
    // Stops the body here if an event is missing, because the lines below index raw_[0] and
    // raw_[1].
    ASSERT_EQ(raw_.size(), 2u);
    EXPECT_EQ(raw_[0].key, InputKeyOk);
    EXPECT_EQ(raw_[0].type, InputTypeLong);
    // Injected events carry source 0 and number 0: they do not draw from the service's press
    // counter, and the second send, though a Press, starts no new sequence.
    EXPECT_EQ(raw_[0].sequence_source, 0);
    EXPECT_EQ(raw_[0].sequence_number, 0u);
    EXPECT_EQ(raw_[1].key, InputKeyApps);
    EXPECT_EQ(raw_[1].type, InputTypePress);
    // Neither the switch position nor the hold timers saw them.
    EXPECT_EQ(input_get_absolute_state(input), state(0, InputSwitchPositionTavo));
    // A Press that had started the hold timer would have added a Long at 300 ms and several
    // Repeats within this second.
    EXPECT_EQ(seen(1000).size(), 2u);
  });
}

TEST_F(InputTest, ConsoleDumpPrintsEventsUntilCtrlC) {
  with_console([&](Input* input, PipeTerminal& terminal) {
    // Uses type() and not run(), because the dump keeps the console and no prompt comes back until
    // Ctrl+C.
    terminal.type("input dump\r");
    EXPECT_EQ(terminal.read_until("stop\r\n"), "input dump\r\nPress CTRL+C to stop\r\n");
    input_key_toggle(input, InputKeyOk);
    EXPECT_EQ(terminal.read_until("InputTypeRelease\r\n"),
              "key: InputKeyOk type: InputTypePress\r\nkey: InputKeyOk type: InputTypeShort\r\n"
              "key: InputKeyOk type: InputTypeRelease\r\n");
    terminal.type("\x03");
    // The prompt returns once the command has ended, so the toggle below is raised after the dump
    // is gone.
    terminal.read_until("\r\n>: ");
    mark();
    input_key_toggle(input, InputKeyBack);
    EXPECT_EQ(terminal.read_for(300), "");  // the dump's subscription went with it
    // The fixture's own subscription still gets Press, Short and Release, so the silence on the
    // console is not due to a stopped service.
    EXPECT_EQ(seen().size(), 3u);
  });
}

// The dump's subscriber waits while its queue is full, inside the input
// thread; Ctrl+C must still end the dump and let input go on.
TEST_F(InputTest, ConsoleDumpEndsWhileInputWaitsOnItsFullQueue) {
  with_console([&](Input* input, PipeTerminal& terminal) {
    terminal.type("input dump\r");
    terminal.read_until("stop\r\n");
    // Far more lines than the console's pipe and the dump's queue hold, with
    // nobody reading the console.
    for (int i = 0; i < 40; i++) {
      // A toggle yields three events, so 40 of them would make 120 lines if none were merged while
      // the input thread is blocked.
      input_key_toggle(input, InputKeyOk);
      kova_delay_ms(1);
    }
    terminal.type("\x03");
    terminal.read_until("\r\n>: ");
    mark();
    input_key_toggle(input, InputKeyBack);
    kova_delay_ms(100);
    Events back;
    // Ok events held back by the full queue may still come out after mark(), so the count takes in
    // Back's events alone.
    for (const std::string& e : seen()) {
      if (e.rfind("InputKeyBack", 0) == 0) back.push_back(e);
    }
    EXPECT_EQ(back.size(), 3u);
    // An empty reply shows that the console accepts and finishes commands again after the blocked
    // dump.
    EXPECT_EQ(terminal.run("input send InputKeyOk InputTypeLong"), "");
  });
}

}  // namespace
