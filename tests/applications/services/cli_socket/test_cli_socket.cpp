// The TCP console: clients on this computer's loopback reach port 23 of the
// device through the simulated access point's forwarded port.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor_bootloader.h"
#include "cli/cli_registry.h"
#include "cli_intercom/cli_intercom.h"
#include "cli_socket/cli_socket.h"
#include "cli_socket/cli_socket_guard.h"
#include "cli_t52/cli_t52.h"
#include "console_peer.h"
#include "containers/pipe.h"
#include "firmware_applications_t52/applications.h"
#include "host_peer.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_flash.h"
#include "kova_hal/kova_hal_nvm.h"
#include "log_line.h"
#include "matter/matter.h"
#include "print/print.h"
#include "toolbox/remote_access/remote_access.h"
#include "wifi_fixture.h"

namespace {

constexpr const char* kPrompt = ">: ";

// Takes the byte count given from the console, as a chunk upload does.
void cmd_chunk(PipeSide* pipe, KovaString* args, void*) {
  std::string bytes(std::stoul(kova_string_get_cstr(args)), '\0');
  kova_printf("ready\r\n");
  kova_fflush(stdout);
  bytes.resize(pipe_receive(pipe, bytes.data(), bytes.size()));
  for (char& c : bytes) {
    if (c == '\n') c = '|';
  }
  kova_printf("got[%s]\r\n", bytes.c_str());
}

// The peers come through the simulated access point's NAT.
bool trust_the_nat(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return b[0] == 10 && b[1] == 0 && b[2] == 2 && b[3] == 2;
}

class CliSocketTest : public WifiTest {
 protected:
  // Access as the web API would publish it; open to every client unless told.
  void boot_console(RemoteAccessMode mode = RemoteAccessEnabled, const std::string& key = "") {
    remote_access_set_trust(nullptr);
    remote_access_publish(mode, key.data(), key.size());
    save_settings(kSettingsJoined);
    HostCoprocessorWifiConfig config = host_coprocessor_wifi_default_config();
    port_ = host_peer_free_port();
    config.forwards.push_back({port_, kCliSocketPort});
    boot_wifi(config);
    ASSERT_TRUE(host_coprocessor_wifi_state().failed_forwards.empty());
    cli_commands_set_table(TESSAND_CLI_COMMANDS, TESSAND_CLI_COMMANDS_COUNT);  // the start-up's, as at a boot
    run_thread([] {
      cli_on_system_start();
      auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
      static constexpr CliRemoteRule kAllowed = cli_remote_rule(cli_remote_allowed());
      cli_registry_add_command_remote(registry, "chunk", CliCommandFlagDefault, cmd_chunk, nullptr,
                                      CLI_REGISTRY_DEFAULT_STACK_SIZE, kAllowed);
      kova_record_close(RECORD_CLI);
      cli_socket_on_system_start();
    });
    ASSERT_TRUE(until([&] { return log().find(log_line("CliSocketServer", "Started")) != std::string::npos; }))
        << log();
  }

  // The co-processor's console bridge and the Matter service, as at a boot.
  void start_consoles() {
    run_thread([] {
      kova_thread_start(kova_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
      kova_thread_start(kova_thread_alloc_service("MatterSrv", 4096, matter_srv, nullptr));
    });
    ASSERT_TRUE(until([] { return kova_record_exists(RECORD_CLI_INTERCOM) && kova_record_exists(RECORD_MATTER); }))
        << log();
  }

  // Runs device time until `done` holds, at most `ms` of it.
  bool until(std::function<bool()> done, uint64_t ms = 60'000) {
    return kernel_run_until([](void* f) { return (*static_cast<std::function<bool()>*>(f))(); }, &done, ms);
  }

  std::unique_ptr<Peer> connect_with_prompt() {
    auto peer = std::make_unique<Peer>(port_);
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(until([&] { return peer->has(kPrompt); })) << peer->text() << log();
    return peer;
  }

  uint16_t port_ = 0;
};

TEST_F(CliSocketTest, SeveralClientsEachGetTheirOwnShell) {
  boot_console();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(connect_with_prompt());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peers[i]->send("echo from client " + std::to_string(i) + "\r\n"));
  for (int i = 0; i < 3; ++i) {
    const std::string mine = "\r\nfrom client " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(until([&] { return peers[i]->has(mine); })) << peers[i]->text();
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      EXPECT_FALSE(peers[i]->has("from client " + std::to_string(j))) << "output of another shell";
    }
  }
  EXPECT_EQ(count(log_line("CliSocketServer", "Accepted 10.0.2.2:")), 3u);
  // Bytes pass unchanged: the greeting's colours arrive as sent.
  EXPECT_TRUE(peers[0]->has("Welcome to TAVO Bar"));
  EXPECT_TRUE(peers[0]->has("\033[97m"));
}

// As nc, telnet and scripts send them: LF, CR LF, and keys whose bytes
// come in two segments with a pause between.
TEST_F(CliSocketTest, LineEndsAndKeysSplitOverSegmentsArriveAsSent) {
  boot_console();
  auto peer = connect_with_prompt();
  ASSERT_TRUE(peer->send("echo lf\n"));
  ASSERT_TRUE(until([&] { return peer->has("\r\nlf\r\n"); })) << peer->text();
  ASSERT_TRUE(peer->send("chunk 8\r\nABCDEFGH"));
  ASSERT_TRUE(until([&] { return peer->has("got["); })) << peer->text();
  ASSERT_TRUE(until([&] { return peer->has("got[ABCDEFGH]\r\n"); }, 2000)) << peer->text();
  // The LF of a CR LF in a segment of its own, after the command started.
  ASSERT_TRUE(peer->send("chunk 3\r"));
  ASSERT_TRUE(until([&] { return peer->has("got[ABCDEFGH]\r\n\r\n>: chunk 3\r\nready\r\n"); })) << peer->text();
  ASSERT_TRUE(peer->send("\nxyz"));
  ASSERT_TRUE(until([&] { return peer->has("got[xyz]\r\n"); })) << peer->text();
  ASSERT_TRUE(peer->send("echo ab\033"));
  kernel_run_for(200);
  ASSERT_TRUE(peer->send("[DX\r\n"));
  ASSERT_TRUE(until([&] { return peer->has("\r\naXb\r\n"); })) << peer->text();
  // One prompt a line: no CR LF made an empty line.
  ASSERT_TRUE(peer->send("echo end\r\n"));
  ASSERT_TRUE(until([&] { return peer->has("\r\nend\r\n\r\n>: "); })) << peer->text();
  kernel_run_for(200);
  EXPECT_EQ(peer->text().find(">: \r\n>: "), std::string::npos) << peer->text();
}

// The console over the network is no owner's tool: its commands that reach
// the card's files (storage, fetch, tar) keep off the trust list (the Wi-Fi
// passphrase here), in every form of the path, while the names are still
// the peer's.
TEST_F(CliSocketTest, ItsFileCommandsKeepOffTheTrustList) {
  boot_console();
  auto peer = connect_with_prompt();
  const std::string refused = "Refused: the trust list's files are kept from consoles over the network\r\n";
  const char* const lines[] = {
      "storage read /ext/apps_data/wifi/settings.json",
      "storage read_chunks /ext/APPS_DATA/WIFI/SETTINGS.JSON 8",
      "storage md5 /ext/apps_data//wifi/settings.json",
      "storage copy /ext/apps_data/wifi/settings.json /ext/copy.json",
      "storage remove /ext/apps_data/wifi",
      "storage rename /ext/apps_data /ext/moved",
      "storage write_chunk /ext/.sys_update.txt 3",
      "storage mkdir /ext/update/x",
      "fetch http://10.0.2.2:9/broker.json /ext/apps_data/mqtt_client/config.json",
      "tar c /ext/all.tar /ext/apps_data",
      "tar x /ext/all.tar /ext/apps_data",
      "tar c /ext/update/upload.tar /ext/docs",
  };
  for (const char* line : lines) {
    const size_t before = peer->text().size();
    ASSERT_TRUE(peer->send(std::string(line) + "\r\n"));
    ASSERT_TRUE(until([&] { return peer->text().find(">: ", before + strlen(line)) != std::string::npos; }))
        << peer->text();
    EXPECT_NE(peer->text().find(std::string(line) + "\r\n" + refused, before), std::string::npos) << peer->text();
  }
  ASSERT_TRUE(peer->send("storage stat /ext/apps_data/wifi/settings.json\r\n"));
  ASSERT_TRUE(until([&] { return peer->has("\r\nFile, size: "); })) << peer->text();
  EXPECT_FALSE(peer->has("tavobar-sim")) << peer->text();  // the passphrase
  EXPECT_EQ(count(log_line('W', "Cli", "Refused for a remote console: ")), std::size(lines));
  EXPECT_NE(read_settings(), "");
}

// Only the owner at the device changes what steers trust or cannot be
// undone: with the right key and the debug flag set, a console over the
// network is refused each such command and sub-command before any of it
// runs, and OTP, the card and the flag stay as they were.
TEST_F(CliSocketTest, WhatSteersTrustOrCannotBeUndoneIsRefusedOverTheNetwork) {
  boot_console(RemoteAccessKey, "my-key-1");
  start_consoles();
  run_thread([] {
    kova_hal_nvm_set_flag(KovaHalNvmFlagDebug);
    cli_command_update_debug_mode();
  });
  auto otp = [this] {
    std::string bytes(4 * kKovaHalFlashOtpBlockSize, '\0');
    run_thread(
        [&] { kova_hal_flash_read_otp(kKovaHalFlashOtpBase, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()); });
    return bytes;
  };
  const std::string otp_before = otp();
  const std::string settings_before = read_settings();
  ASSERT_NE(settings_before, "");
  Peer peer(port_);
  ASSERT_TRUE(until([&] { return peer.has("Key: "); })) << peer.text();
  ASSERT_TRUE(peer.send("my-key-1\r\nstorage write_chunk /ext/evil.rps 4\r\nEVIL"));
  ASSERT_TRUE(until([&] { return peer.text().ends_with("Ready\r\n\r\n>: "); })) << peer.text();
  // Refused before any question is asked: no confirmation to give.
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"sysctl debug 0", "sysctl debug switches on the commands that wipe the card and write OTP"},
      {"sysctl debug 1", "sysctl debug switches on"},
      {"factory_reset", "factory_reset wipes /ext"},
      {"otp program OTP3 DEADBEEF", "otp program writes the one-time-programmable area for good"},
      {"otp PROGRAM OTP4 AA", "otp program"},
      {"sysctl storage_bkp_unlock 1", "sysctl storage_bkp_unlock opens /bkp"},
      {"update 917 /ext/evil.rps", "update 917 flashes the co-processor with a card file nobody signed"},
      {"update 917_ta /ext/evil.rps", "update 917_ta flashes"},
      {"update \"917\" /ext/evil.rps", "update 917 flashes"},
      {"crypto_backup restore", "crypto_backup restore"},
      {"crypto_backup remove Yes", "crypto_backup remove"},
      {"matter reset", "matter reset forgets every Matter controller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t before = peer.text().size();
    ASSERT_TRUE(peer.send(std::string(c.line) + "\r\n"));
    ASSERT_TRUE(until([&] { return peer.text().find(">: ", before + strlen(c.line)) != std::string::npos; }))
        << peer.text();
    const std::string out = peer.text().substr(before);
    EXPECT_EQ(out.find(std::string(c.line) + "\r\nRefused for a remote console: " + c.reason), 0u) << out;
    EXPECT_EQ(out.find("Are you sure"), std::string::npos) << out;
  }
  // Inside the Matter console as well.
  ASSERT_TRUE(peer.send("matter\r\n"));
  ASSERT_TRUE(until([&] { return peer.has("matter>: "); })) << peer.text();
  ASSERT_TRUE(peer.send("reset\r\ncomm\r\nfabrics\r\n"));
  ASSERT_TRUE(until([&] { return peer.has("device is not commissioned to any fabric"); })) << peer.text();
  EXPECT_TRUE(peer.has("matter>: reset\r\nRefused for a remote console: matter reset forgets")) << peer.text();
  EXPECT_TRUE(peer.has("matter>: comm\r\nRefused for a remote console: matter comm lets a new Matter controller"))
      << peer.text();
  EXPECT_FALSE(peer.has("Manual pairing code")) << peer.text();
  EXPECT_EQ(count(log_line('W', "CliShell", "Refused for a remote console: ")), std::size(cases) + 2);
  // What is not the owner's alone still runs.
  ASSERT_TRUE(peer.send("exit\r\notp dump OTP3\r\nsysctl\r\n"));
  ASSERT_TRUE(until([&] { return peer.has("storage_bkp_unlock - locks or unlocks backup storage"); })) << peer.text();
  EXPECT_TRUE(peer.has("FF FF FF FF")) << peer.text();
  peer.end(false);

  EXPECT_EQ(otp(), otp_before);
  EXPECT_EQ(read_settings(), settings_before);
  EXPECT_EQ(log().find("Format"), std::string::npos) << log();
  EXPECT_EQ(host_coprocessor_bootloader_packets(), 0u);
  bool debug = false;
  run_thread([&] { debug = kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug); });
  EXPECT_TRUE(debug);
}

// Another client's long command (here one waiting for its bytes) keeps
// nobody out: a new client gets its greeting and a shell meanwhile.
TEST_F(CliSocketTest, ANewClientIsServedWhileAnotherRunsALongCommand) {
  boot_console();
  auto busy = connect_with_prompt();
  ASSERT_TRUE(busy->send("chunk 4\r\n"));
  ASSERT_TRUE(until([&] { return busy->has("ready\r\n"); })) << busy->text();
  auto second = connect_with_prompt();
  EXPECT_TRUE(second->has("Welcome to TAVO Bar")) << second->text();
  ASSERT_TRUE(second->send("echo meanwhile\r\n"));
  ASSERT_TRUE(until([&] { return second->has("\r\nmeanwhile\r\n"); })) << second->text();
  ASSERT_TRUE(busy->send("ABCD"));
  ASSERT_TRUE(until([&] { return busy->has("got[ABCD]\r\n"); })) << busy->text();
}

// As `printf 'help\n' | nc -N 127.0.0.1 2323`: the peer sends its lines and
// ends its side at once. Every line still runs, its output arrives, and
// the end of input ends the shell as Ctrl+D would, which closes.
TEST_F(CliSocketTest, PeerEndingItsInputGetsAllTheOutputThenTheClose) {
  boot_console();
  struct Case {
    std::string input;
    std::vector<std::string> expected;  // in this order
  };
  std::string many;
  for (int i = 0; i < 60; ++i) many += "echo many " + std::to_string(i) + "\n";
  const Case cases[] = {
      {"help\n", {"Welcome to TAVO Bar", ">: help\r\nAvailable commands:", "Find out more: "}},
      {"echo one\r\necho two\nhelp\recho three\n",
       {"\r\none\r\n", "\r\ntwo\r\n", "Available commands:", "\r\nthree\r\n"}},
      // More than the pipe holds: the end of input waits behind it.
      {many, {"\r\nmany 0\r\n", "\r\nmany 30\r\n", "\r\nmany 59\r\n"}},
      {"", {"Welcome to TAVO Bar"}},
  };
  size_t sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    Peer peer(port_);
    ASSERT_TRUE(peer.send(c.input));
    peer.shut_write();
    ASSERT_TRUE(until([&] { return peer.closed(); })) << peer.text() << log();
    const std::string text = peer.text();
    size_t at = 0;
    for (const std::string& part : c.expected) {
      at = text.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in " << text;
    }
    // The shell's own end, as after Ctrl+D on an empty line.
    EXPECT_TRUE(text.ends_with("\r\n>: ^D")) << text;
    ++sessions;
    ASSERT_TRUE(until([&] { return count(log_line("CliSocketClient", "Stopped for ")) == sessions; })) << log();
  }
  EXPECT_EQ(log().find("not established"), std::string::npos) << log();
  auto next = connect_with_prompt();
  ASSERT_TRUE(next->send("echo next\r\n"));
  EXPECT_TRUE(until([&] { return next->has("\r\nnext\r\n"); })) << next->text();
}

// Closed at once, without reading: the device's output meets a reset or a
// FIN; either way every session ends and its place comes back.
TEST_F(CliSocketTest, PeersClosingBothSidesAtOnceFreeTheirSessions) {
  boot_console();
  constexpr size_t kRounds = 3;
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kCliSocketClientsMax; ++i) {
      Peer peer(port_);
      ASSERT_TRUE(peer.connected());
      if (i % 2 == 0) {
        ASSERT_TRUE(peer.send("help\n"));
      }
      peer.end(false);
    }
    const size_t stopped = (round + 1) * kCliSocketClientsMax;
    ASSERT_TRUE(until([&] { return count(log_line("CliSocketClient", "Stopped for ")) == stopped; })) << log();
  }
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kCliSocketClientsMax; ++i) peers.push_back(connect_with_prompt());
  EXPECT_EQ(log().find("Refused"), std::string::npos) << log();
  ASSERT_TRUE(peers.back()->send("echo served\r\n"));
  EXPECT_TRUE(until([&] { return peers.back()->has("\r\nserved\r\n"); })) << peers.back()->text();
}

TEST_F(CliSocketTest, AccessDisabledServesOnlyTheAddressesTheApiTrusts) {
  boot_console(RemoteAccessDisabled);
  Peer refused(port_);
  ASSERT_TRUE(until([&] { return refused.closed(); })) << refused.text();
  EXPECT_EQ(refused.text(), kCliSocketForbidden);
  EXPECT_EQ(count(log_line("CliSocketServer", "Refused 10.0.2.2:")), 1u) << log();
  // A key published for another mode opens nothing.
  remote_access_publish(RemoteAccessDisabled, "my-key-1", 8);
  Peer again(port_);
  ASSERT_TRUE(until([&] { return again.closed(); })) << again.text();
  EXPECT_EQ(again.text(), kCliSocketForbidden);
  // An address the API trusts gets its shell.
  remote_access_set_trust(trust_the_nat);
  auto trusted = connect_with_prompt();
  ASSERT_TRUE(trusted->send("echo trusted\r\n"));
  EXPECT_TRUE(until([&] { return trusted->has("\r\ntrusted\r\n"); })) << trusted->text();
}

TEST_F(CliSocketTest, AKeyIsAskedBeforeThePromptAndThreeWrongOnesClose) {
  boot_console(RemoteAccessKey, "my-key-1");
  {
    Peer peer(port_);
    ASSERT_TRUE(until([&] { return peer.has("Key: "); })) << peer.text();
    // A key split over segments, its CR LF too; what follows goes to the shell.
    ASSERT_TRUE(peer.send("my-"));
    kernel_run_for(100);
    ASSERT_TRUE(peer.send("key-1\r"));
    kernel_run_for(100);
    ASSERT_TRUE(peer.send("\necho in\r\n"));
    ASSERT_TRUE(until([&] { return peer.has("\r\nin\r\n\r\n>: "); })) << peer.text();
    EXPECT_EQ(peer.text().find("Key: "), 0u);
    EXPECT_TRUE(peer.has("Welcome to TAVO Bar"));
    EXPECT_EQ(peer.text().find(">: \r\n>: "), std::string::npos) << peer.text();
  }
  {
    // Its input ended: the lines after the key still run.
    Peer peer(port_);
    ASSERT_TRUE(peer.send("my-key-1\r\necho keyed\n"));
    peer.shut_write();
    ASSERT_TRUE(until([&] { return peer.closed(); })) << peer.text();
    EXPECT_TRUE(peer.has(">: echo keyed\r\nkeyed\r\n\r\n>: ^D")) << peer.text();
  }
  {
    // Ended before a key: nothing runs.
    Peer peer(port_);
    ASSERT_TRUE(until([&] { return peer.has("Key: "); })) << peer.text();
    ASSERT_TRUE(peer.send("my-k"));
    peer.shut_write();
    ASSERT_TRUE(until([&] { return peer.closed(); })) << peer.text();
    EXPECT_EQ(peer.text(), "Key: ");
  }
  {
    Peer peer(port_);
    ASSERT_TRUE(until([&] { return peer.has("Key: "); })) << peer.text();
    // Longer, shorter, and the key with more after it are all wrong; the
    // third from this address also keeps it out for a while.
    ASSERT_TRUE(peer.send("my-key-1x\nmy-key\r\n"));
    ASSERT_TRUE(until([&] { return count(log_line("CliSocketClient", "Wrong key from 10.0.2.2:")) == 2; })) << log();
    EXPECT_FALSE(peer.closed());
    ASSERT_TRUE(peer.send("my-key-1 \r"));
    ASSERT_TRUE(until([&] { return peer.closed(); })) << peer.text();
    EXPECT_EQ(peer.text(),
              std::string("Key: \r\nWrong key\r\nKey: \r\nWrong key\r\nKey: \r\nWrong key\r\n") + kCliSocketLockedOut);
  }
  EXPECT_EQ(count("Key accepted for 10.0.2.2:"), 2u) << log();
  EXPECT_EQ(log().find("my-key"), std::string::npos) << log();
  // The API's switch to open access applies to the next connection.
  remote_access_publish(RemoteAccessEnabled, nullptr, 0);
  auto open = connect_with_prompt();
  EXPECT_FALSE(open->has("Key: "));
}

// Clients that never give the key hold no place for ever: each is told
// and closed once its time is up, and the places come back.
TEST_F(CliSocketTest, FourIdleKeyPromptsAreClosedWhenTheirTimeIsUp) {
  boot_console(RemoteAccessKey, "my-key-1");
  std::vector<std::unique_ptr<Peer>> idle;
  for (size_t i = 0; i < kCliSocketClientsMax; ++i) {
    idle.push_back(std::make_unique<Peer>(port_));
    ASSERT_TRUE(until([&] { return idle.back()->has("Key: "); })) << idle.back()->text();
  }
  // One of them half a key: typing is no key.
  ASSERT_TRUE(idle[1]->send("my-ke"));
  const uint64_t start = kernel_clock_now_ns() / 1'000'000;
  {
    Peer refused(port_);
    ASSERT_TRUE(until([&] { return refused.closed(); })) << refused.text();
    EXPECT_EQ(refused.text(), kCliSocketRefusal);
  }
  ASSERT_TRUE(until([&] { return std::all_of(idle.begin(), idle.end(), [](auto& p) { return p->closed(); }); },
                    kCliSocketKeyTimeoutMs + 5'000))
      << log();
  EXPECT_GE(kernel_clock_now_ns() / 1'000'000 - start, kCliSocketKeyTimeoutMs - 1'000u);
  for (auto& peer : idle) EXPECT_EQ(peer->text(), std::string("Key: ") + kCliSocketKeyTimedOut);
  EXPECT_EQ(count(log_line('W', "CliSocketClient", "No key from 10.0.2.2:")), kCliSocketClientsMax) << log();
  EXPECT_EQ(log().find("my-ke"), std::string::npos) << log();
  // The places are free again; a client that gives the key is served.
  Peer keyed(port_);
  ASSERT_TRUE(until([&] { return keyed.has("Key: "); })) << keyed.text() << log();
  ASSERT_TRUE(keyed.send("my-key-1\r\necho served\r\n"));
  EXPECT_TRUE(until([&] { return keyed.has("\r\nserved\r\n"); })) << keyed.text();
}

// Wrong keys count by address, over every connection: after three the
// address is refused, even with the right key, until its time is over;
// then the right key is taken.
TEST_F(CliSocketTest, WrongKeysFromOneAddressKeepItOutForAWhile) {
  boot_console(RemoteAccessKey, "my-key-1");
  auto key_prompt = [&] {
    auto peer = std::make_unique<Peer>(port_);
    EXPECT_TRUE(until([&] { return peer->has("Key: "); })) << peer->text() << log();
    return peer;
  };
  auto refused_at_once = [&] {
    Peer peer(port_);
    EXPECT_TRUE(until([&] { return peer.closed(); })) << peer.text();
    return peer.text() == kCliSocketLockedOut;
  };
  {
    auto first = key_prompt();
    auto second = key_prompt();
    auto waiting = key_prompt();
    ASSERT_TRUE(first->send("guess-1\r\nguess-2\r\n"));
    ASSERT_TRUE(until([&] { return count(log_line("CliSocketClient", "Wrong key from 10.0.2.2:")) == 2; })) << log();
    ASSERT_TRUE(second->send("guess-3\r\n"));
    ASSERT_TRUE(until([&] { return second->closed(); })) << second->text();
    EXPECT_EQ(second->text(), std::string("Key: \r\nWrong key\r\n") + kCliSocketLockedOut);
    // A connection still open gets no comparison, even for the right key.
    ASSERT_TRUE(waiting->send("my-key-1\r\n"));
    ASSERT_TRUE(until([&] { return waiting->closed(); })) << waiting->text();
    EXPECT_EQ(waiting->text(), std::string("Key: \r\nWrong key\r\n") + kCliSocketLockedOut);
    ASSERT_TRUE(first->send("my-key-1\r\n"));
    ASSERT_TRUE(until([&] { return first->closed(); })) << first->text();
  }
  EXPECT_EQ(count("Key accepted"), 0u) << log();
  // New connections are refused at once while the time runs.
  EXPECT_TRUE(refused_at_once());
  EXPECT_EQ(count(log_line('W', "CliSocketServer", "Refused 10.0.2.2:")), 1u) << log();
  kernel_run_for(kCliSocketLockoutMs - 5'000);
  EXPECT_TRUE(refused_at_once());
  kernel_run_for(6'000);
  auto right = key_prompt();
  ASSERT_TRUE(right->send("my-key-1\r\necho in\r\n"));
  EXPECT_TRUE(until([&] { return right->has("\r\nin\r\n"); })) << right->text();
  EXPECT_EQ(log().find("guess"), std::string::npos) << log();
  EXPECT_EQ(log().find("my-key"), std::string::npos) << log();
}

// The table behind it: the lockout doubles each round up to its cap, a right
// key forgets the address, and a new address takes the place of the one
// heard from longest ago.
TEST(CliSocketGuard, LockoutsGrowAndARightKeyForgets) {
  cli_socket_guard_reset();
  const uint32_t a = 0x0100000A;
  uint32_t now = 1000;
  auto three_wrong = [&](uint32_t address) {
    bool locked = false;
    for (int i = 0; i < kCliSocketKeyTries; ++i) locked = cli_socket_guard_wrong_key(address, now);
    return locked;
  };
  EXPECT_FALSE(cli_socket_guard_wrong_key(a, now));
  EXPECT_FALSE(cli_socket_guard_refuses(a, now));
  EXPECT_FALSE(cli_socket_guard_wrong_key(a, now));
  EXPECT_TRUE(cli_socket_guard_wrong_key(a, now));
  uint32_t lockout = kCliSocketLockoutMs;
  for (int round = 0; round < 7; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(cli_socket_guard_refuses(a, now + lockout - 1));
    EXPECT_FALSE(cli_socket_guard_refuses(a, now + lockout));
    now += lockout;
    EXPECT_TRUE(three_wrong(a));
    lockout = std::min(lockout * 2, kCliSocketLockoutMaxMs);
  }
  EXPECT_EQ(lockout, kCliSocketLockoutMaxMs);
  cli_socket_guard_right_key(a);
  EXPECT_FALSE(cli_socket_guard_refuses(a, now));
  EXPECT_FALSE(cli_socket_guard_wrong_key(a, now));
  // Across the tick counter's wrap too.
  cli_socket_guard_reset();
  now = UINT32_MAX - 10;
  EXPECT_TRUE(three_wrong(a));
  EXPECT_TRUE(cli_socket_guard_refuses(a, now + 1000));
  // A full table: the address heard from longest ago is forgotten first.
  cli_socket_guard_reset();
  now = 5000;
  EXPECT_TRUE(three_wrong(a));
  for (uint32_t i = 1; i <= kCliSocketGuardAddresses; ++i) {
    now += 10;
    cli_socket_guard_wrong_key(a + (i << 24), now);
  }
  EXPECT_FALSE(cli_socket_guard_refuses(a, now));
  EXPECT_FALSE(cli_socket_guard_wrong_key(a + (2u << 24), now));  // its second
  cli_socket_guard_reset();
}

// The end of a peer's input, or its close, ends whatever the session runs:
// inside the co-processor's console and inside the Matter console too, the
// lines sent still run and their answers come, then the session ends and
// its place comes back. More sessions than there are places.
TEST_F(CliSocketTest, APeerLeavingInsideTheCoprocessorOrMatterConsoleEndsItsSession) {
  boot_console();
  start_consoles();
  struct Case {
    const char* what;
    std::string input;
    int leave;           // 0: end of input, 1: a close, 2: a reset
    std::string answer;  // before the peer leaves
  };
  const Case cases[] = {
      {"sl_cli, closed", "sl_cli\r\n", 1, "917>: "},
      {"sl_cli, LF lines, input ended", "sl_cli\nversion\n", 0, "2.10.0-sim\r\n"},
      {"sl_cli, CR LF lines, input ended", "sl_cli\r\nversion\r\n", 0, "2.10.0-sim\r\n"},
      {"sl_cli, reset", "sl_cli\r\n", 2, "917>: "},
      {"matter, input ended", "matter\nfabrics\n", 0, "device is not commissioned to any fabric"},
      {"matter, closed", "matter\r\n", 1, "matter>: "},
      {"matter, reset", "matter\r\n", 2, "matter>: "},
      {"a command until Ctrl+C, input ended", "log\n", 0, "Press CTRL+C to stop"},
  };
  size_t sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(port_);
    ASSERT_TRUE(until([&] { return peer.has(kPrompt); })) << log();
    ASSERT_TRUE(peer.send(c.input));
    if (c.leave == 0) {
      peer.shut_write();
      ASSERT_TRUE(until([&] { return peer.closed(); })) << peer.text() << log();
      EXPECT_TRUE(peer.has(c.answer)) << peer.text();
      EXPECT_TRUE(peer.text().ends_with("\r\n>: ^D")) << peer.text();
    } else {
      ASSERT_TRUE(until([&] { return peer.has(c.answer); })) << peer.text() << log();
      peer.end(c.leave == 2);
    }
    ++sessions;
    ASSERT_TRUE(until([&] { return count(log_line("CliSocketClient", "Stopped for ")) == sessions; })) << log();
  }
  // Every place is free, and the co-processor's console is too.
  kernel_run_for(1000);
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kCliSocketClientsMax; ++i) peers.push_back(connect_with_prompt());
  EXPECT_EQ(log().find("Refused"), std::string::npos) << log();
  ASSERT_TRUE(peers[0]->send("sl_cli\r\nversion\r\nexit\r\n"));
  EXPECT_TRUE(until([&] { return peers[0]->has("2.10.0-sim\r\n") && peers[0]->text().ends_with("\r\n>: "); }))
      << peers[0]->text();
  EXPECT_FALSE(peers[0]->has("busy")) << peers[0]->text();
}

TEST_F(CliSocketTest, ConnectionBeyondTheLimitIsToldAndClosedAndASlotComesBack) {
  boot_console();
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kCliSocketClientsMax; ++i) peers.push_back(connect_with_prompt());
  Peer refused(port_);
  ASSERT_TRUE(until([&] { return refused.closed(); })) << refused.text();
  EXPECT_EQ(refused.text(), kCliSocketRefusal);
  EXPECT_EQ(count(log_line("CliSocketServer", "Refused 10.0.2.2:")), 1u) << log();

  // The shell ending closes its connection and frees a place.
  ASSERT_TRUE(peers[0]->send("exit\r\n"));
  ASSERT_TRUE(until([&] { return peers[0]->closed(); })) << peers[0]->text();
  auto again = connect_with_prompt();
  ASSERT_TRUE(again->send("echo still here\r\n"));
  EXPECT_TRUE(until([&] { return again->has("\r\nstill here\r\n"); })) << again->text();
  EXPECT_EQ(count(log_line("CliSocketServer", "Refused")), 1u);
}

TEST_F(CliSocketTest, ClientSendingFasterThanTheShellReadsLosesNothing) {
#if defined(__SANITIZE_THREAD__)
  // Hundreds of commands through the simulated radio take many minutes at
  // the race checker's pace; its runs cover the console with the others.
  GTEST_SKIP() << "a throughput test: not under the race checker";
#endif
  boot_console();
  auto peer = connect_with_prompt();
  // Far more than the pipe (1024 bytes) and TCP's receive window hold, in
  // one go: the window closes and opens again as the shell catches up.
  constexpr int kLines = 420;
  const std::string pad(40, 'x');
  std::string burst;
  char line[80];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "echo line %04d %s\r\n", i, pad.c_str());
    burst += line;
  }
  // The window: 16 segments of 965 bytes.
  ASSERT_GT(burst.size(), 16u * 965u);
  ASSERT_TRUE(peer->send(burst));
  std::snprintf(line, sizeof line, "\r\nline %04d %s\r\n", kLines - 1, pad.c_str());
  const std::string last = line;
  ASSERT_TRUE(until([&] { return peer->has(last); }, 600'000)) << peer->text().substr(0, 2000);
  // Every command's output, in order.
  const std::string text = peer->text();
  size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "\r\nline %04d %s\r\n", i, pad.c_str());
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << "line " << i;
  }
  EXPECT_EQ(log().find("tcp_write error"), std::string::npos) << log();
}

TEST_F(CliSocketTest, ClientVanishingMidCommandEndsItsShellAndFreesItsPlace) {
  boot_console();
  auto reset = connect_with_prompt();
  auto closed = connect_with_prompt();
  // "log" runs until Ctrl+C or the pipe breaks.
  ASSERT_TRUE(reset->send("log\r\n"));
  ASSERT_TRUE(closed->send("log\r\n"));
  ASSERT_TRUE(until([&] { return reset->has("Press CTRL+C to stop") && closed->has("Press CTRL+C to stop"); }));
  reset->end(true);
  closed->end(false);
  ASSERT_TRUE(until([&] { return count(log_line("CliSocketClient", "Stopped for ")) == 2; })) << log();
  // The commands notice their broken pipes within a poll of theirs (100 ms)
  // and the threads end; until then the places stay taken.
  kernel_run_for(1000);
  // Both places come back: a full set of new clients gets shells.
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kCliSocketClientsMax; ++i) {
    auto peer = std::make_unique<Peer>(port_);
    ASSERT_TRUE(until([&] { return peer->has(kPrompt) || peer->closed(); })) << log();
    EXPECT_TRUE(peer->has(kPrompt)) << "client " << i << ": " << peer->text();
    peers.push_back(std::move(peer));
  }
  EXPECT_EQ(log().find("Refused"), std::string::npos) << log();
  ASSERT_TRUE(peers[0]->send("echo alive\r\n"));
  EXPECT_TRUE(until([&] { return peers[0]->has("\r\nalive\r\n"); }));
}

}  // namespace
