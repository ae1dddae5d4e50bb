// The USB Power Delivery sink against the board's scripted source, through
// the power service: every branch of the negotiation, as the source's log
// of messages and the service's contract show it.
#include "log_line.h"
#include "power_fixture.h"
#include "soc/host_soc_ucpd.h"

namespace {

// The source announces itself at the attach, before the sink listens: no
// GoodCRC, two more tries, then it waits for the sink's Hard Reset.
const std::string kUnheard = "src:Source_Capabilities src:retry src:retry src:no-GoodCRC ";

// Plays the charger's side of a USB PD negotiation with a scripted source and checks what the sink
// makes of it. with_source fills in source_ and calls with_power, which plugs it in and starts the
// service; the body runs after the sink has started and settled. Two views are compared: the
// source's log of messages on the line, and the contract that the service reports through
// power_get_pd_info. Tests that provoke the sink later clear the source's log first, so that it
// holds only the new exchange. The input limit is checked in the charger's registers.
class PowerUsbPdTest : public PowerTest {
 protected:
  // The source `kind` on the cable; `body` runs once the sink has started
  // (the first read-out that sees charging) and `settle_ms` have passed.
  void with_source(UsbPdSourceKind kind, std::function<void(Power*)> body, uint32_t settle_ms = 500,
                   uint8_t cc_line = 1, uint8_t level = 3, uint8_t revision = 2) {
    // Filled before with_power, which plugs it in ahead of the service's start; a later change
    // would not reach the line.
    source_.kind = kind;
    source_.cc_line = cc_line;
    source_.level = level;
    source_.revision = revision;
    with_power(
        Bq25798Supply{},
        [&](Power* power) {
          kova_delay_ms(1000 + settle_ms);
          body(power);
        },
        120'000);
  }
  std::string source_log() { return usb_pd_source_model_log(source_model_); }
  static PowerPdInfo pd_info(Power* power) {
    PowerPdInfo info{};
    power_get_pd_info(power, &info);
    return info;
  }
  size_t occurrences(const std::string& what) const {
    size_t n = 0;
    for (size_t at = log().find(what); at != std::string::npos; at = log().find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(PowerUsbPdTest, FiveVoltsFirstThenNineFromTheFixedObject) {
  with_source(UsbPdSource5_9_15, [&](Power* power) {
    // The whole exchange is compared, so an extra or missing message fails. The sink's Hard Reset
    // makes the source offer again, then 5 V from object 1 is agreed before 9 V is requested from
    // object 2.
    EXPECT_EQ(source_log(),
              kUnheard +
                  "snk:HardReset src:Source_Capabilities snk:Request 1 5000mV 3000mA src:Accept src:PS_RDY "
                  "snk:Request 2 9000mV 3000mA src:Accept src:PS_RDY");
    const PowerPdInfo pd = pd_info(power);
    EXPECT_EQ(pd.voltage_set, 9000u);
    EXPECT_EQ(pd.current_max, 3000u);
    EXPECT_EQ(pd.cap_id, 2);
    EXPECT_EQ(pd.cc_line, 1);
    EXPECT_EQ(pd.passive_mode_current, 3000u);
    ASSERT_EQ(pd.cap_number, 3);
    EXPECT_TRUE(pd.cap[2].is_fixed);
    // 15 V is listed among the source's objects although the sink does not request it.
    EXPECT_EQ(pd.cap[2].voltage_min, 15000u);
    EXPECT_EQ(pd.cap[2].pdo_id, 3);
    // The USB voltage is a measured figure, so it needs another one-second read-out after the
    // contract.
    kova_delay_ms(1100);
    PowerInfo info{};
    power_get_info(power, &info);
    EXPECT_EQ(info.voltage_usb, 9000.0f);
    EXPECT_EQ(info.charge_ilim_usb, 3000u);
  });
  // The contract's 3000 mA in steps of 10 mA, carried over into the charger's input limit.
  EXPECT_EQ((bq25798_model_register(charger_, 0x06) << 8 | bq25798_model_register(charger_, 0x07)), 300);
  EXPECT_NE(log().find(log_line('I', "Power", "USB PD Mode: 9.000V 3.000A")), std::string::npos) << log();
  EXPECT_NE(log().find(log_line('I', "Power", "[3] fixed 15.000V 3.000A")), std::string::npos);
  EXPECT_NE(log().find(log_line('D', "UsbPD", "Request fixed cap 2")), std::string::npos);
}

TEST_F(PowerUsbPdTest, NineVoltsComeFromTheFixedObjectBeforeAPpsRange) {
  with_source(UsbPdSource5_9_Pps, [&](Power* power) {
    EXPECT_NE(source_log().find("snk:Request 2 9000mV 3000mA src:Accept src:PS_RDY"), std::string::npos)
        << source_log();
    const PowerPdInfo pd = pd_info(power);
    // The PPS range of 3300-11000 mV would also cover 9 V, so object 2 shows that the fixed one is
    // preferred.
    EXPECT_EQ(pd.cap_id, 2);
    ASSERT_EQ(pd.cap_number, 3);
    EXPECT_FALSE(pd.cap[2].is_fixed);
    EXPECT_EQ(pd.cap[2].voltage_min, 3300u);
    EXPECT_EQ(pd.cap[2].voltage_max, 11000u);
  });
}

TEST_F(PowerUsbPdTest, APpsContractIsKeptAliveAndTheRepeatsAreNotReported) {
  with_source(
      UsbPdSource5_Pps,
      [&](Power* power) {
        // Long enough for three repeats about ten seconds apart; a fourth would come only after
        // some 40 s.
        kova_delay_ms(35'000);
        const std::string s = source_log();
        size_t requests = 0;
        const std::string request = "snk:Request 2 9000mV";
        for (size_t at = s.find(request); at != std::string::npos; at = s.find(request, at + 1)) {
          requests++;
        }
        EXPECT_EQ(requests, 4u) << s;  // the contract and three keep-alives
        EXPECT_EQ(s.find("PPS-timeout"), std::string::npos) << s;
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
      },
      500);
  // Four requests went out, but the contract did not change, so it is logged once.
  EXPECT_EQ(occurrences("USB PD Mode: 9.000V"), 1u) << log();
  EXPECT_NE(log().find("Request PPS cap 2"), std::string::npos);
}

TEST_F(PowerUsbPdTest, AFiveVoltOnlySourceKeepsFiveVolts) {
  with_source(UsbPdSource5V, [&](Power* power) {
    // Two more seconds in which a request for 9 V would show up in the exact comparison.
    kova_delay_ms(2000);
    EXPECT_EQ(source_log(),
              kUnheard + "snk:HardReset src:Source_Capabilities snk:Request 1 5000mV 3000mA src:Accept src:PS_RDY");
    EXPECT_EQ(pd_info(power).voltage_set, 5000u);
  });
}

TEST_F(PowerUsbPdTest, WithoutPdTheTypeCCurrentIsTheLimit) {
  with_source(
      UsbPdSourceTypeC,
      [&](Power* power) {
        // The source does not speak PD, so the sink's one Hard Reset gets no answer and no request
        // follows.
        EXPECT_EQ(source_log(), "snk:HardReset");
        const PowerPdInfo pd = pd_info(power);
        EXPECT_EQ(pd.passive_mode_current, 1500u);
        EXPECT_EQ(pd.cap_number, 0);
        EXPECT_EQ(pd.voltage_set, 5000u);
        EXPECT_EQ(pd.current_max, 1500u);
      },
      500, 1, 2);
  // The last two arguments above are the CC line and the current level. Level 2 stands for 1500
  // mA, which is 150 in steps of 10 mA; elsewhere level 1 gives 500 mA and level 3 gives 3000 mA.
  EXPECT_EQ((bq25798_model_register(charger_, 0x06) << 8 | bq25798_model_register(charger_, 0x07)), 150);
}

TEST_F(PowerUsbPdTest, ASourceThatNeverAnswersLeavesThePassiveCurrent) {
  with_source(
      UsbPdSourceMute,
      [&](Power* power) {
        // Leaves time for a second attempt, which must not come: the log still has a single Hard
        // Reset.
        kova_delay_ms(5000);
        EXPECT_EQ(source_log(), "snk:HardReset");
        EXPECT_EQ(pd_info(power).current_max, 500u);
        EXPECT_EQ(pd_info(power).cap_number, 0);
      },
      500, 2, 1);
  EXPECT_EQ(log().find("Request"), std::string::npos);
}

TEST_F(PowerUsbPdTest, BothLinesShowingAVoltageCountAsNoLine) {
  with_source(
      UsbPdSource5_9_15,
      [&](Power* power) {
        EXPECT_EQ(source_log(), "src:Source_Capabilities src:retry src:retry src:no-GoodCRC")
            << "no hard reset without a line";
        EXPECT_EQ(pd_info(power).cc_line, 0);
        // Level 3 would mean 3000 mA on a single line. With no line chosen, the default of 500 mA
        // holds.
        EXPECT_EQ(pd_info(power).current_max, 500u);
      },
      500, 3);
}

TEST_F(PowerUsbPdTest, TheSourceOnCc2IsFoundAndADetachReportsTheDefault) {
  with_source(
      UsbPdSource5_9_15,
      [&](Power* power) {
        EXPECT_EQ(pd_info(power).cc_line, 2);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
        UsbPdSourceConfig none;
        none.kind = UsbPdSourceNone;
        usb_pd_source_model_plug(source_model_, none);
        kova_delay_ms(600);  // the next CC poll
        EXPECT_EQ(pd_info(power).cc_line, 0);
        // The 9 V contract must not outlive the cable: the report goes back to 5 V and 500 mA.
        EXPECT_EQ(pd_info(power).voltage_set, 5000u);
        EXPECT_EQ(pd_info(power).current_max, 500u);
        // Plugged again on CC1: a new negotiation.
        UsbPdSourceConfig again;
        usb_pd_source_model_plug(source_model_, again);
        // Covers both the wait for the next CC poll and the negotiation after it.
        kova_delay_ms(1000);
        EXPECT_EQ(pd_info(power).cc_line, 1);
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
      },
      500, 2);
  EXPECT_NE(log().find("CC change line:0 level:0"), std::string::npos) << log();
  EXPECT_NE(log().find("CC change line:1 level:3"), std::string::npos);
}

TEST_F(PowerUsbPdTest, ThreeHardResetsFallBackToPassiveUntilTheNextCcChange) {
  with_source(UsbPdSource5_9_15, [&](Power* power) {
    // Drops the first negotiation, so the comparison starts with the source's Hard Resets.
    usb_pd_source_model_clear_log(source_model_);
    for (int i = 0; i < 3; i++) {
      usb_pd_source_model_send_hard_reset(source_model_);
      // Short gaps, so the three resets follow each other before a new contract can be made.
      kova_delay_ms(10);
    }
    kova_delay_ms(2000);
    // After the third reset the source offers again, but the sink has stopped listening: no
    // GoodCRC comes, and no snk message appears.
    EXPECT_EQ(source_log(),
              "src:HardReset src:HardReset src:HardReset src:Source_Capabilities src:retry src:retry "
              "src:no-GoodCRC");
    const PowerPdInfo pd = pd_info(power);
    EXPECT_EQ(pd.voltage_set, 5000u);
    EXPECT_EQ(pd.current_max, 3000u);  // the Type-C current
    EXPECT_EQ(pd.cap_number, 0);
    EXPECT_EQ(pd.cap_id, 0);
  });
  EXPECT_EQ(occurrences(log_line('W', "UsbPD", "HRST")), 3u);
  EXPECT_NE(log().find(log_line('W', "UsbPD", "Fallback to passive mode")), std::string::npos);
}

TEST_F(PowerUsbPdTest, GetSinkCapIsAnsweredWithFiveAndNineVolts) {
  with_source(UsbPdSource5_9_15, [&](Power*) {
    usb_pd_source_model_clear_log(source_model_);
    // Control message 8 is Get_Sink_Cap.
    usb_pd_source_model_send_control(source_model_, 8);
    kova_delay_ms(20);
    EXPECT_EQ(source_log(), "src:control-8 snk:Sink_Capabilities 5000mV/3000mA 9000mV/3000mA");
  });
}

struct UnsupportedCase {
  uint8_t revision;
  const char* answer;
};

class PowerUsbPdUnsupportedTest : public PowerUsbPdTest, public testing::WithParamInterface<UnsupportedCase> {};

// Not_Supported came with USB PD 3.0, so a source of an older revision gets Reject instead.
// Control, data and extended messages are each tried once, as all three kinds need an answer.
TEST_P(PowerUsbPdUnsupportedTest, AnswersEachByTheSourcesRevision) {
  const UnsupportedCase c = GetParam();
  with_source(
      UsbPdSource5_9_15,
      [&](Power*) {
        usb_pd_source_model_clear_log(source_model_);
        usb_pd_source_model_send_control(source_model_, 13);  // Soft_Reset
        // Each pause lets the answer go out before the next message, so the log pairs them up.
        kova_delay_ms(20);
        usb_pd_source_model_send_data(source_model_, 15, {0xFF00A001});  // a vendor message
        kova_delay_ms(20);
        usb_pd_source_model_send_extended(source_model_, 5);
        kova_delay_ms(20);
        const std::string a = c.answer;
        EXPECT_EQ(source_log(), "src:control-13 snk:" + a + " src:data-15 snk:" + a + " src:extended-5 snk:" + a);
      },
      500, 1, 3, c.revision);
  EXPECT_NE(log().find("Unsupported control msg 13"), std::string::npos);
  EXPECT_NE(log().find("Unsupported data msg 15"), std::string::npos);
  EXPECT_NE(log().find("Unsupported ext msg 5"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Revisions, PowerUsbPdUnsupportedTest,
                         testing::Values(UnsupportedCase{1, "Reject"}, UnsupportedCase{2, "Not_Supported"}),
                         [](const testing::TestParamInfo<UnsupportedCase>& p) {
                           return "Revision" + std::to_string(p.param.revision);
                         });

TEST_F(PowerUsbPdTest, AGoodCrcWaitsWhileTheTransmitterIsBusy) {
  // A Ping that arrives while the sink's Sink_Capabilities are on the wire:
  // its GoodCRC taken at once would be thrown away by the port, and the
  // source would send the Ping again.
  with_source(UsbPdSource5_9_15, [&](Power*) {
    usb_pd_source_model_clear_log(source_model_);
    usb_pd_source_model_send_control(source_model_, 8);
    // Short enough that the sink is still sending its capabilities when the next message arrives.
    kova_delay_ms(1);
    usb_pd_source_model_send_control(source_model_, 5);
    kova_delay_ms(20);
    // The Ping stands here once, with no src:retry after it, so its GoodCRC came in time, after
    // the sink's own message.
    EXPECT_EQ(source_log(),
              "src:control-8 snk:Sink_Capabilities 5000mV/3000mA 9000mV/3000mA src:control-5 snk:Not_Supported");
  });
  EXPECT_EQ(host_chip_ucpd_discarded(), 0u);
}

// A message the port throws away (the line was busy), or one whose end it
// never reports: the transmitter is the sink's again for the next message,
// and the power thread goes on serving the service.
class PowerUsbPdTxFaultTest : public PowerUsbPdTest, public testing::WithParamInterface<HostUcpdTxFault> {};

TEST_P(PowerUsbPdTxFaultTest, TheNextMessageIsSentAndThePowerThreadGoesOn) {
  with_source(UsbPdSource5_9_15, [&](Power* power) {
    ASSERT_EQ(pd_info(power).voltage_set, 9000u);
    // Hits only the next message sent, the request for 5 V. What becomes of that request is not
    // checked, as it is the one meant to be lost.
    host_chip_ucpd_fault_next_tx(GetParam());
    power_set_pd_mode(power, 5000);
    kova_delay_ms(100);
    // Cleared so that the request found below can only be the new one, not the one from the first
    // contract.
    usb_pd_source_model_clear_log(source_model_);
    power_set_pd_mode(power, 9000);
    kova_delay_ms(100);
    EXPECT_NE(source_log().find("snk:Request 2 9000mV 3000mA src:Accept src:PS_RDY"), std::string::npos)
        << source_log();
    PowerInfo info{};
    // Answered by the power thread, so returning at all shows that it is not stuck waiting for the
    // end of the faulted message.
    power_get_info(power, &info);
    EXPECT_EQ(pd_info(power).voltage_set, 9000u);
  });
  // Only a message the port throws away is counted; one whose end is not reported leaves the count
  // at 0.
  EXPECT_EQ(host_chip_ucpd_discarded(), GetParam() == HostUcpdTxFaultDiscarded ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, PowerUsbPdTxFaultTest, testing::Values(HostUcpdTxFaultDiscarded, HostUcpdTxFaultLost),
                         [](const testing::TestParamInfo<HostUcpdTxFault>& p) {
                           return std::string(p.param == HostUcpdTxFaultDiscarded ? "Discarded" : "Lost");
                         });

TEST_F(PowerUsbPdTest, ContractReportsNeverWaitOnTheServicesOwnQueue) {
  // Callers keep the service's queue full at every millisecond; the sink's
  // reports come from the service's own thread, which must not wait for a
  // slot that only it can free.
  static Power* service;
  // The thread body is a plain function pointer and cannot capture, so the flag and the service
  // are static. Being volatile, the flag is read anew on each turn of the loop.
  static volatile bool stop;
  source_.kind = UsbPdSource5_9_15;
  with_power(
      Bq25798Supply{},
      [&](Power* power) {
        service = power;
        stop = false;
        std::vector<KovaThread*> callers;
        for (int i = 0; i < 6; i++) {
          KovaThread* t = kova_thread_alloc_ex(
              "caller", 2048,
              [](void*) -> int32_t {
                while (!stop) {
                  PowerInfo info{};
                  power_get_info(service, &info);
                  kova_delay_ms(1);
                }
                return 0;
              },
              nullptr);
          // High priority lets the callers refill the queue as soon as a slot is free.
          kova_thread_set_priority(t, KovaThreadPriorityHigh);
          kova_thread_start(t);
          callers.push_back(t);
        }
        // Covers the sink's start after about a second and the whole negotiation, all with the
        // callers running.
        kova_delay_ms(3000);
        stop = true;
        for (KovaThread* t : callers) {
          // The callers use the service, so they are stopped and joined before the body returns
          // and the record is closed.
          kova_thread_join(t);
          kova_thread_free(t);
        }
        // The contract's report got through although the queue was kept full.
        EXPECT_EQ(pd_info(power).voltage_set, 9000u);
      },
      30'000);
}

}  // namespace

namespace {

TEST_F(PowerUsbPdTest, WithoutABatteryThePdRequestsOfTheServiceAreIgnored) {
  Bq25798Supply supply;
  // USB is present, but without a battery nothing charges, and it is the first read-out that sees
  // charging which starts the sink.
  supply.battery_present = false;
  source_.kind = UsbPdSource5_9_15;
  with_power(supply, [&](Power* power) {
    kova_delay_ms(2000);
    EXPECT_FALSE(power_is_battery_ready(power));
    power_set_pd_mode(power, 9000);  // answered, and nothing asked of the source
    kova_delay_ms(500);
  });
  EXPECT_NE(log().find("Battery is not present"), std::string::npos);
  EXPECT_EQ(log().find("Initializing USB PD"), std::string::npos) << "no charging, no sink";
  // The source may announce itself as usual; what must be missing is any message from the sink.
  EXPECT_EQ(usb_pd_source_model_log(source_model_).find("snk:"), std::string::npos);
}

}  // namespace
