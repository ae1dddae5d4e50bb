// The cloud client's readers of what the broker brings: the relayed
// requests' allow-list (every request of a pipelined payload), the reply
// topics the cloud names, and the link messages.
#include <gtest/gtest.h>

#include <string>

#include "mqtt_client/mqtt_messages.h"

namespace {

bool check(const std::string& payload) { return mqtt_api_http_check_request(mg_str_n(payload.data(), payload.size())); }

TEST(MqttApiCheck, AllowListByPathAndMethod) {
  const struct {
    const char* request;
    bool allowed;
    // clang-format off
  } cases[] = {
      {"GET /api/version HTTP/1.1\r\n\r\n", true},
      {"GET /api/storage/read?path=/ext/a.txt HTTP/1.1\r\n\r\n", true},  // the query is not compared
      {"GET /api/status/ HTTP/1.1\r\n\r\n", true},                      // one trailing '/'
      {"GET /api/status// HTTP/1.1\r\n\r\n", false},
      {"GET /api/status/ble HTTP/1.1\r\n\r\n", false},
      {"PUT /api/display/draw HTTP/1.1\r\n\r\n", false},
      {"get /api/version HTTP/1.1\r\n\r\n", false},
      {"POST /api/version HTTP/1.1\r\n\r\n", false},
      {"DELETE /api/storage/delete HTTP/1.1\r\n\r\n", true},
      {"DELETE /api/storage/remove HTTP/1.1\r\n\r\n", false},
      {"GET /api/ HTTP/1.1\r\n\r\n", false},
      {"GET /api HTTP/1.1\r\n\r\n", false},
      {"GET /version HTTP/1.1\r\n\r\n", false},
      {"POST /api/input HTTP/1.1\r\nContent-Length: 5\r\n\r\n{\"a\"}", true},
      {"POST /api/input HTTP/1.1\r\nContent-Length: 50\r\n\r\n{}", false},  // the body is not all there
      {"POST /api/input HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false},
      {"GET /api/version HTTP/1.1\r\n", false},  // no end of the head
      {"", false},
      {"NOT HTTP", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(check(c.request), c.allowed) << c.request;
}

// A request after the first one is checked as well: a payload that would
// reach a route outside the list behind an allowed one is refused.
TEST(MqttApiCheck, EveryPipelinedRequestIsChecked) {
  const std::string version = "GET /api/version HTTP/1.1\r\n\r\n";
  const std::string input = "POST /api/input HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_TRUE(check(version + version));
  EXPECT_TRUE(check(input + version));
  EXPECT_FALSE(check(version + "GET /api/status/ble HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(check(version + "DELETE /api/storage/remove?path=/ext/a HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(check(version + "junk"));
  // The body of the first hides no request from the check: it is skipped by its length.
  EXPECT_FALSE(check("POST /api/input HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}PUT /api/input HTTP/1.1\r\n\r\n"));
}

// Each request of a pipelined payload takes its own place in flight: the
// relay counts them as the check walks them, bodies skipped by length.
TEST(MqttApiCheck, PipelinedRequestsAreCountedOneEach) {
  const std::string version = "GET /api/version HTTP/1.1\r\n\r\n";
  const std::string input = "POST /api/input HTTP/1.1\r\nContent-Length: 17\r\n\r\nGET /api/version ";
  std::string fifty;
  for (int i = 0; i < 50; i++) fifty += version;
  const std::pair<std::string, size_t> cases[] = {
      {version, 1}, {version + version, 2}, {input + version + input, 3}, {fifty, 50}, {fifty + "junk", 0}, {"", 0},
  };
  for (const auto& [payload, count] : cases) {
    EXPECT_EQ(mqtt_api_http_requests(mg_str_n(payload.data(), payload.size())), count) << payload.substr(0, 60);
  }
}

TEST(MqttApiTopic, WildcardsAndEmptyAreRefused) {
  EXPECT_TRUE(mqtt_api_topic_is_valid(mg_str("replies/1")));
  for (const char* bad : {"", "replies/#", "replies/+/x", "#", "+"})
    EXPECT_FALSE(mqtt_api_topic_is_valid(mg_str(bad))) << bad;
  EXPECT_FALSE(mqtt_api_topic_is_valid(mg_str_n("a\0b", 3)));
}

TEST(MqttLink, PinAndTokenMessages) {
  std::string pin, session, token;
  EXPECT_TRUE(mqtt_link_read_pin(mg_str(R"({"code":"123456"})"), &pin));
  EXPECT_EQ(pin, "123456");
  for (const char* bad : {R"({"code":123456})", R"({"code":""})", R"({})", "not json", R"({"code":"a\nb"})"}) {
    EXPECT_FALSE(mqtt_link_read_pin(mg_str(bad), &pin)) << bad;
  }
  EXPECT_TRUE(mqtt_link_read_token(mg_str(R"({"session_id":"s-1_a.b","token":"t0k"})"), &session, &token));
  EXPECT_EQ(session + " " + token, "s-1_a.b t0k");
  // The session id goes into the subscription: no topic levels, no wildcards.
  for (const char* bad : {R"({"session_id":"#","token":"t"})", R"({"session_id":"a/b","token":"t"})",
                          R"({"session_id":"+","token":"t"})", R"({"session_id":"s"})", R"({"token":"t"})",
                          R"({"session_id":"","token":"t"})", R"({"session_id":"s","token":""})"}) {
    EXPECT_FALSE(mqtt_link_read_token(mg_str(bad), &session, &token)) << bad;
  }
}

}  // namespace
