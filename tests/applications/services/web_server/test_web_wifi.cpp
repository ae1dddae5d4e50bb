// The Wi-Fi area of the API through the simulator: reading the networks and
// the state, and every refusal of a connect body, over the forwarded Wi-Fi
// port; leaving and joining networks over the USB network (the Wi-Fi the
// request came by goes away), in a network namespace of the test's own.

#include <cstring>

#include "host_guard.h"
#include "log_line.h"
#include "net_namespace.h"
#include "web_sim_fixture.h"

namespace {

const std::string kOk = api_reply("200 OK", "{\"result\":\"OK\"}\n");

std::string bad(const std::string& message, bool cors = true) {
  return api_reply("400 Bad Request", "{\"error\":\"" + message + "\"}\n", cors);
}

const std::string kNetworks =
    "{\n\t\"count\":\t3,\n\t\"networks\":\t[{\n\t\t\t\"ssid\":\t\"Tavobar Sim\",\n\t\t\t\"security\":\t\"WPA2\",\n"
    "\t\t\t\"rssi\":\t-42\n\t\t}, {\n\t\t\t\"ssid\":\t\"Cafe\",\n\t\t\t\"security\":\t\"Open\",\n\t\t\t\"rssi\":\t-67\n"
    "\t\t}, {\n\t\t\t\"ssid\":\t\"Neighbours\",\n\t\t\t\"security\":\t\"WPA3\",\n\t\t\t\"rssi\":\t-80\n\t\t}]\n}";

// The simulated radio's networks have the BSSIDs 0E:7A:0B:00:00:0N, N their place in its list.
std::string connected(const std::string& ssid, const std::string& security, int rssi, int channel,
                      const std::string& method, const std::string& address, int n = 1) {
  return "{\n\t\"state\":\t\"connected\",\n\t\"ssid\":\t\"" + ssid + "\",\n\t\"security\":\t\"" + security +
         "\",\n\t\"bssid\":\t\"0E:7A:0B:00:00:0" + std::to_string(n) + "\",\n\t\"channel\":\t" +
         std::to_string(channel) + ",\n\t\"rssi\":\t" + std::to_string(rssi) +
         ",\n\t\"ip_config\":\t{\n\t\t\"ip_method\":\t\"" + method +
         "\",\n\t\t\"ip_type\":\t\"ipv4\",\n\t\t\"address\":\t\"" + address + "\"\n\t}\n}";
}

// The replies to a client trusted by its address: no cross-origin lines.
std::string api_reply_plain(const std::string& status, const std::string& body) {
  return api_reply(status, body, false);
}
const std::string kUsbOk = api_reply_plain("200 OK", "{\"result\":\"OK\"}\n");

class WebWifi : public WebServer {
 protected:
  void SetUp() override {
    WebServer::SetUp();
    set_access(R"({"access_mode":1,"access_key":"abcd"})");
  }
  std::string connect(const std::string& body) {
    const std::string file = dir_ + "-body";
    std::ofstream(file, std::ios::binary) << body;
    return curl("POST", "/api/wifi/connect", "--data-binary @" + file);
  }
};

TEST_F(WebWifi, TheNetworksAndTheStateAreReadAndEveryBadBodyIsRefused) {
  start({"--log-level", "debug"});
  EXPECT_EQ(curl("GET", "/api/wifi/networks"), api_reply("200 OK", kNetworks));
  EXPECT_EQ(curl("GET", "/api/wifi/status"),
            api_reply("200 OK", connected("Tavobar Sim", "WPA2", -42, 6, "dhcp", "10.0.2.15")));
  const std::string dhcp = R"("ip_config":{"ip_method":"dhcp"})";
  const std::string head = R"({"ssid":"Cafe","password":"","security":"Open",)";
  const std::string statik = head + R"("ip_config":{"ip_method":"static","ip_type":"ipv4",)";
  // clang-format off
  const std::pair<std::string, std::string> refused[] = {
      {"{}", "Key ssid is missing"},
      {"hello", "Key ssid is missing"},
      {R"({"ssid":5})", "Key ssid is missing"},
      {R"({"ssid":"Cafe"})", "Key password is missing"},
      {R"({"ssid":"Cafe","password":""})", "Key security is missing"},
      {R"({"ssid":"Cafe","password":"","security":"Unsupported",)" + dhcp + "}", "Unsupported is not valid security mode"},
      {R"({"ssid":"Cafe","password":"","security":"wpa2",)" + dhcp + "}", "wpa2 is not valid security mode"},
      {R"({"ssid":"Cafe","password":"","security":"x\"y\\z",)" + dhcp + "}", "x\\\"y\\\\z is not valid security mode"},
      {R"({"ssid":"Cafe","password":"","security":"Open"})", "ip_config is missing"},
      {head + R"("ip_config":{}})", "Key ip_method is missing"},
      {head + R"("ip_config":{"ip_method":"manual"}})", "manual is not valid ip_method"},
      {head + R"("ip_config":{"ip_method":"static","address":"10.0.0.3"}})", "Key ip_type is missing"},
      {statik + R"("address":"10.0.0.300","mask":"255.255.255.0","gateway":"10.0.0.1"}})",
       "Unable to parse 10.0.0.300 as a valid ip"},
      {statik + R"("address":"fe80::1","mask":"255.255.255.0","gateway":"10.0.0.1"}})", "Address fe80::1 is not IPv4"},
      {statik + R"("address":"10.0.0.3","gateway":"10.0.0.1"}})", "Key mask is missing"},
      {statik + R"("address":"10.0.0.3","mask":"255.255.255.0","gateway":"%s%n"}})",
       "Unable to parse %s%n as a valid ip"},
      {R"({"ssid":")" + std::string(33, 's') + R"(","password":"","security":"Open",)" + dhcp + "}",
       "Key ssid is too long"},
      {R"({"ssid":"Cafe","password":")" + std::string(65, 'p') + R"(","security":"WPA2",)" + dhcp + "}",
       "Key password is too long"},
  };
  // clang-format on
  for (const auto& [body, message] : refused) EXPECT_EQ(connect(body), bad(message)) << body;
  // A body the parser takes reaches the service: the radio's handshake fails
  // on a wrong passphrase, and the network joined stays.
  EXPECT_EQ(connect(R"({"ssid":"Tavobar Sim","password":"pw-NEVER-logged","security":"WPA2",)" + dhcp + "}"),
            api_reply("500 Internal Server Error", "{\"error\":\"Generic error\"}\n"));
  EXPECT_EQ(curl("POST", "/api/wifi/networks"), api_reply("400 Bad Request", "{\"error\":\"Bad Request\"}\n"));
  EXPECT_EQ(curl("GET", "/api/wifi/status/x").substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(curl("GET", "/api/wifi/status"),
            api_reply("200 OK", connected("Tavobar Sim", "WPA2", -42, 6, "dhcp", "10.0.2.15")));
  stop();
  EXPECT_EQ(log().find("pw-NEVER-logged"), std::string::npos);
  EXPECT_NE(log().find("HttpApi"), std::string::npos);  // the debug lines were on
}

TEST_F(WebWifi, NamesAreSentUnchanged) {
  start({"--wifi-network", "Tavobar Sim=tavobar-sim", "--wifi-network", "Cafe \"%s\" 100%"});
  const std::string networks = curl("GET", "/api/wifi/networks");
  EXPECT_NE(networks.find("\"ssid\":\t\"Cafe \\\"%s\\\" 100%\",\n\t\t\t\"security\":\t\"Open\""), std::string::npos)
      << networks;
}

// Leaving the network the request came by: the answer arrives before the
// link goes, then the device is off the network.
TEST_F(WebWifi, LeavingTheNetworkTheRequestCameByIsAnswered) {
  start();
  EXPECT_EQ(curl("POST", "/api/wifi/disconnect"), kOk);
  ASSERT_TRUE(wait_until([this] { return log().find(log_line('I', "HttpWiFi", "Disconnected")) != std::string::npos; }))
      << log();
  stop();
  const std::string settings = ext_read("/apps_data/wifi/settings.json");
  EXPECT_EQ(settings.find("Tavobar Sim"), std::string::npos) << settings;  // the network was left
}

// The computer on the device's USB network: the Wi-Fi may come and go.
class WebWifiOverUsb : public WebWifi {
 protected:
  void SetUp() override {
    if (const std::string why = net_namespace_enter(); !why.empty()) GTEST_SKIP() << why;
    WebServer::SetUp();  // the access settings of a new device: the USB network's computer is trusted
  }
  void start_usb() {
    start({"--usb-net", "tavo0", "--log-level", "debug"});
    ASSERT_TRUE(wait_until([] { return net_interface_up("tavo0"); })) << log();
    ASSERT_EQ(run_command("ip addr add 10.0.4.21/24 dev tavo0").status, 0);
  }
  std::string usb(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& options = "") {
    const std::string file = dir_ + "-body";
    std::ofstream(file, std::ios::binary) << body;
    CommandResult r =
        run_command(host_guard_timeout() + "curl -s -i -X " + method + (body.empty() ? "" : " --data-binary @" + file) +
                        " " + options + " 'http://10.0.4.20" + path + "'",
                    false);
    EXPECT_EQ(r.status, 0) << method << " " << path;
    return r.output;
  }
};

TEST_F(WebWifiOverUsb, LeavingAndJoiningNetworksAnswersOverTheUsbNetwork) {
  start_usb();
  // A new device: its Wi-Fi clients are refused, the USB network's computer is not.
  EXPECT_EQ(curl("GET", "/api/access"), api_reply("403 Forbidden", "{\"error\":\"Forbidden\"}\n", false));
  EXPECT_EQ(usb("GET", "/api/access"), api_reply_plain("200 OK", "{\"mode\":\"disabled\",\"key_valid\":false}\n"));
  // Trusted by its address, it still does not let pages of other sites open the device.
  EXPECT_EQ(usb("POST", "/api/access?mode=enabled", "", "-H 'Origin: http://evil.example'"),
            api_reply_plain("403 Forbidden", "{\"error\":\"Forbidden\"}\n"));
  EXPECT_EQ(usb("GET", "/api/version", "", "-H 'Host: evil.example'"),
            api_reply_plain("403 Forbidden", "{\"error\":\"Forbidden\"}\n"));
  EXPECT_EQ(usb("GET", "/api/version", "", "-H 'Host: tavobar.local'"),
            api_reply_plain("200 OK", "{\"api_semver\":\"0.3.0\"}\n"));
  EXPECT_EQ(usb("GET", "/api/wifi/status"),
            api_reply_plain("200 OK", connected("Tavobar Sim", "WPA2", -42, 6, "dhcp", "10.0.2.15")));
  EXPECT_EQ(usb("POST", "/api/wifi/disconnect"), kUsbOk);
  EXPECT_EQ(usb("GET", "/api/wifi/status"), api_reply_plain("200 OK", "{\n\t\"state\":\t\"disconnected\"\n}"));
  EXPECT_EQ(usb("POST", "/api/wifi/disconnect"), kUsbOk);  // the radio's own answer: nothing to leave
  EXPECT_EQ(usb("POST", "/api/wifi/connect",
                R"({"ssid":"Nowhere","password":"","security":"Open","ip_config":{"ip_method":"dhcp"}})"),
            bad("Access point not found", false));
  EXPECT_EQ(usb("POST", "/api/wifi/connect",
                R"({"ssid":"Cafe","password":"","security":"Open","ip_config":{"ip_method":"dhcp"}})"),
            kUsbOk);
  EXPECT_EQ(usb("GET", "/api/wifi/status"),
            api_reply_plain("200 OK", connected("Cafe", "Open", -67, 11, "dhcp", "10.0.2.15", 2)));
  EXPECT_EQ(
      usb("POST", "/api/wifi/connect",
          R"({"ssid":"Tavobar Sim","password":"pw-NEVER-logged","security":"WPA2","ip_config":{"ip_method":"dhcp"}})"),
      api_reply_plain("500 Internal Server Error", "{\"error\":\"Generic error\"}\n"));
  EXPECT_EQ(usb("POST", "/api/wifi/disconnect"), kUsbOk);
  EXPECT_EQ(
      usb("POST", "/api/wifi/connect",
          R"({"ssid":"Tavobar Sim","password":"tavobar-sim","security":"WPA2","ip_config":{"ip_method":"static","ip_type":"ipv4","address":"10.0.2.16","mask":"255.255.255.0","gateway":"10.0.2.2"}})"),
      kUsbOk);
  EXPECT_EQ(usb("GET", "/api/wifi/status"),
            api_reply_plain("200 OK", connected("Tavobar Sim", "WPA2", -42, 6, "static", "10.0.2.16")));
  stop();
  // The service keeps the network it joined; the API's log never shows the passphrase.
  const std::string settings = ext_read("/apps_data/wifi/settings.json");
  EXPECT_NE(settings.find("10.0.2.16"), std::string::npos) << settings;
  const std::string text = log();
  EXPECT_EQ(text.find("\"tavobar-sim\""), std::string::npos);
  EXPECT_EQ(text.find("pw-NEVER-logged"), std::string::npos);
}

}  // namespace
