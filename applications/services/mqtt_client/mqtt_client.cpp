/*
 * Keeps an MQTT connection over TLS to the broker and takes the device through linking. One thread
 * loads certificates, session and settings, then polls for good; the connection's events, the
 * reconnect timer and the wake-up handler run inside that poll, so they share the MqttClient
 * without a lock. Other threads send a MqttClientCall through the wake-up channel and wait for its
 * answer. Messages go by topic prefix to the link steps here or to the HTTP relay. While Wi-Fi is
 * up, a close leads to a new connect: at once after linking or unlinking, otherwise after a
 * growing delay.
 */
#include "mqtt_client/mqtt_client.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_random.h"
#include "kova_hal/kova_hal_version.h"
#include "mongoose_glue.h"
#include "mqtt_client/mqtt_client_i.h"
#include "mqtt_client/mqtt_messages.h"
#include "network/network.h"
#include "storage/client/storage.h"
#include "toolbox/json_config/json_config.h"

#define TAG MQTT_CLIENT_TAG

namespace {

constexpr const char* kSessionPath = "/data/session.json";
constexpr const char* kConfigPath = "/data/config.json";
// The wait before a reconnect doubles from the first value up to the second: 2, 4, 8, 16, 32, then
// 60 seconds.
constexpr uint32_t kFirstReconnectDelayMs = 2000;
constexpr uint32_t kMaxReconnectDelayMs = 60000;
// How long a link must hold after its subscription to count as made.
constexpr uint64_t kLinkHeldMs = 10000;
// The longest one poll may sleep. The keep-alive and held-link checks hang on poll events, so they
// are about this exact.
constexpr int kPollMs = 1000;

// Both sides swap their own value into the state, and the value they get back tells whether the
// other side came first.
enum CallState : int { CallPending, CallDone, CallAbandoned };

}  // namespace

// Shared by the waiting thread and the client's thread. Which of status, result and text is filled
// depends on the message type; the rest keep their zero values.
struct MqttClientCall {
  KovaApiLock lock;
  std::atomic<int> state;
  MqttClientStatus status;
  bool result;
  std::string text;
};

namespace {

// ---- Synchronous calls ---------------------------------------------------------

void call_free(MqttClientCall* call) {
  api_lock_free(call->lock);
  delete call;
}

// The client's side: the answer is in the call; the caller that gave up has
// left it to us.
void call_finish(MqttClientCall* call) {
  // A message without a call has nobody waiting, so there is nothing to answer or free.
  if (call == nullptr) return;
  const int was = call->state.exchange(CallDone);
  if (was == CallAbandoned) {
    call_free(call);
  } else {
    api_lock_unlock(call->lock);
  }
}

// False when the client's thread did not answer in time (or the wake-up
// could not go): the caller then takes its default.
bool mqtt_client_call(MqttClient* mqtt, MqttClientMessageType type, MqttClientCall** answer) {
  // Must not run on the client's own thread: the poll loop that would answer is then the one
  // waiting, and the call can only time out. On true the caller owns *answer and frees it with
  // call_free; on false *answer is untouched.
  kova_check(mqtt != nullptr);
  auto* call = new MqttClientCall{};
  call->lock = api_lock_alloc_locked();
  call->state = CallPending;
  // Only the pointer to the call crosses the channel, so the call lives on the heap and may
  // outlast this function. The Wi-Fi value is a filler that call types don't read.
  MqttClientMessage message{type, call, WifiStateUp};
  if (!mg_wakeup(&mqtt->mgr, mqtt->wakeup_conn_id, &message, sizeof message)) {
    KOVA_LOG_E(TAG, "Wake-up failed");
    // Nothing was sent, so the client will never see this call and the caller still owns it alone.
    call_free(call);
    return false;
  }
  const uint32_t got = kova_event_flag_wait(call->lock, KOVA_API_LOCK_EVENT, KovaFlagWaitAny,
                                            kova_ms_to_ticks(MQTT_CLIENT_CALL_TIMEOUT_MS));
  // Giving up counts only while the state is still CallPending. The call is then left to the
  // client, which finds CallAbandoned in call_finish and frees it; touching it after this point
  // would be a use after free.
  if ((got & KovaFlagError) != 0 && call->state.exchange(CallAbandoned) == CallPending) {
    KOVA_LOG_E(TAG, "No answer from the client");
    return false;
  }
  *answer = call;
  return true;
}

// ---- Files -------------------------------------------------------------------------

// A whole file as text; a message at Error (and false) on any failure.
bool read_whole(Storage* storage, const char* path, std::string* out, const char* open_error, const char* read_error,
                size_t reserve = 0) {
  File* file = storage_file_alloc(storage);
  bool ok = false;
  if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_E(TAG, "%s: %s", open_error, storage_file_get_error_desc(file));
  } else {
    const uint64_t size = storage_file_size(file);
    if (size < UINT32_MAX) {
      const size_t at = out->size();
      // Text is appended at the old end, and `reserve` makes room for a file still to come. With a
      // device certificate of 1200 bytes and an intermediate of 900, the first call reserves 2101
      // bytes and the second asks for 2101 again, so the buffer doesn't move.
      out->reserve(at + size + reserve + 1);
      out->resize(at + size);
      ok = storage_file_read(file, out->data() + at, size) == size;
    }
    if (!ok) KOVA_LOG_E(TAG, "%s", read_error);
  }
  storage_file_close(file);
  storage_file_free(file);
  return ok;
}

// The first failure skips the remaining files, but the storage record is closed either way. The
// device certificate comes first in its buffer and the intermediate after it, the order in which
// TLS sends a chain. On false mqtt_client_start sets the Error status and never connects.
bool mqtt_client_load_certs(MqttClient* mqtt) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  FileInfo info{};
  bool ok = read_whole(storage, "/assets/ca_bundle.crt", &mqtt->ca_bundle, "CA bundle file error",
                       "CA bundle file read error");
  if (ok && storage_common_stat(storage, "/assets/signing-ca.crt", &info) != FSE_OK) {
    KOVA_LOG_E(TAG, "Intermediate cert file error");
    ok = false;
  }
  ok = ok && read_whole(storage, "/assets/device.crt", &mqtt->device_cert, "Device cert file error",
                        "Device cert file read error", info.size);
  ok = ok && read_whole(storage, "/assets/signing-ca.crt", &mqtt->device_cert, "Intermediate cert file error",
                        "Intermediate cert file read error");
  ok = ok && read_whole(storage, "/assets/device.key", &mqtt->device_key, "Device key file error",
                        "Device key file read error");
  kova_record_close(RECORD_STORAGE);
  return ok;
}

std::string read_str(JsonConfig* config, const char* key, const char* fallback = "") {
  KovaString* value = kova_string_alloc();
  json_config_read_str(config, key, value, nullptr);
  std::string text = kova_string_get_cstr(value);
  kova_string_free(value);
  // An empty value is treated like a missing key.
  return text.empty() ? fallback : text;
}

// Null (and a line at Error) when the file cannot be read or made.
JsonConfig* open_config(const char* path) {
  JsonConfig* config = json_config_alloc();
  if (json_config_open(config, path) != JsonConfigStatusError) return config;
  json_config_free(config);
  KOVA_LOG_E(TAG, "File error: %s", path);
  return nullptr;
}

std::string new_client_id() {
  uint8_t words[8];
  kova_hal_random_fill_buf(words, sizeof words);
  uint32_t a = 0, b = 0;
  memcpy(&a, words, 4);
  memcpy(&b, words + 4, 4);
  char id[32];
  // The zero padding keeps the length fixed: words 0x1f and 0xabcdef01 give
  // tavobar-0000001fabcdef01, 24 characters and the terminator in a buffer of 32.
  snprintf(id, sizeof id, "tavobar-%08" PRIx32 "%08" PRIx32, a, b);
  return id;
}

// Runs at the start and again after an unlink. On return is_linked is true only with a session id
// that passed the check and a token that isn't empty; otherwise both are empty.
void mqtt_client_load_session(MqttClient* mqtt) {
  JsonConfig* config = open_config(kSessionPath);
  // Without the file (no card) the client runs unlinked under an id of this boot.
  if (config == nullptr) {
    mqtt->client_id = new_client_id();
    mqtt->session_id.clear();
    mqtt->link_token.clear();
    mqtt->is_linked = false;
    return;
  }
  mqtt->client_id = read_str(config, "client_id");
  bool reset = false;
  if (mqtt->client_id.empty()) {
    mqtt->client_id = new_client_id();
    json_config_write_str(config, "client_id", mqtt->client_id.c_str());
    // A session stored beside a missing client id is not taken over: the empty id makes the check
    // below fail, and both keys are deleted.
    reset = true;
  }
  mqtt->session_id = reset ? "" : read_str(config, "session_id");
  mqtt->link_token = mqtt->session_id.empty() ? "" : read_str(config, "token");
  // A session id from the file also goes into a topic.
  std::string checked_id, checked_token;
  // The stored id goes through the same reader as one from the broker; the x only fills the token
  // that reader requires. An id like a/b fails on its characters, and the comparison refuses one
  // whose quotes or escapes make the reader see another text.
  const std::string both = "{\"session_id\":\"" + mqtt->session_id + "\",\"token\":\"x\"}";
  const bool id_ok =
      mqtt_link_read_token(mg_str(both.c_str()), &checked_id, &checked_token) && checked_id == mqtt->session_id;
  mqtt->is_linked = id_ok && !mqtt->link_token.empty();
  if (!mqtt->is_linked) {
    // The token is also the password of the next connection, so an unlinked client must not keep
    // an old one.
    mqtt->session_id.clear();
    mqtt->link_token.clear();
    json_config_delete(config, "session_id");
    json_config_delete(config, "token");
    KOVA_LOG_W(TAG, "Session data reset");
  }
  if (json_config_free(config) != JsonConfigStatusOk) KOVA_LOG_E(TAG, "Session file write error");
}

void mqtt_client_load_config(MqttClient* mqtt) {
  JsonConfig* config = open_config(kConfigPath);
  // Set before the file is looked at, so that a missing file still leaves a usable address.
  mqtt->broker_url = MQTT_CLIENT_DEFAULT_BROKER_URL;
  if (config == nullptr) return;
  KovaString* url = kova_string_alloc();
  json_config_read_str(config, "broker_url", url, MQTT_CLIENT_DEFAULT_BROKER_URL);
  mqtt->broker_url = kova_string_get_cstr(url);
  kova_string_free(url);
  if (!mg_url_is_ssl(mqtt->broker_url.c_str()) || mg_url_host(mqtt->broker_url.c_str()).len == 0) {
    KOVA_LOG_E(TAG, "Broker URL is not mqtts: %s", mqtt->broker_url.c_str());
    mqtt->broker_url = MQTT_CLIENT_DEFAULT_BROKER_URL;
  }
  json_config_free(config);
}

// ---- Events ------------------------------------------------------------------------

void mqtt_client_set_status(MqttClient* mqtt, MqttClientStatus status) {
  // Subscribers hear of changes only. A connection that closes before its subscription is granted
  // publishes nothing, as the status was NotConnected all along.
  if (mqtt->status == status) return;
  mqtt->status = status;
  MqttClientEvent event{};
  event.type = MqttClientEventStatusChange;
  event.status = status;
  kova_pubsub_publish(mqtt->event_pubsub, &event);
}

// Needed ahead of its body: the connect passes this handler on, and the handler's close branch
// calls the connect.
void mqtt_event_handler(mg_connection* c, int ev, void* ev_data);

// Reached from the timer, but also directly after a fast close or when Wi-Fi returns. Taking the
// timer out first keeps a pending one from firing later, and an existing connection is left as it
// is.
void mqtt_connect_callback(void* arg) {
  auto* mqtt = static_cast<MqttClient*>(arg);
  if (mqtt->reconnect_delay_timer != nullptr) {
    mg_timer_free(&mqtt->mgr.timers, mqtt->reconnect_delay_timer);
    mqtt->reconnect_delay_timer = nullptr;
  }
  if (mqtt->conn != nullptr) return;
  KOVA_LOG_D(TAG, "Connecting to %s ...", mqtt->broker_url.c_str());
  const std::string user = "TavoBar device " + mqtt->device_serial;
  mg_mqtt_opts opts{};
  opts.user = mg_str(user.c_str());
  opts.pass = mg_str_n(mqtt->link_token.data(), mqtt->link_token.size());
  opts.client_id = mg_str(mqtt->client_id.c_str());
  // The relay depends on version 5: response topic and correlation data are properties that older
  // versions lack. With a clean start the broker keeps no subscriptions, so each open subscribes
  // anew.
  opts.version = 5;
  opts.clean = true;
  opts.keepalive = MQTT_CLIENT_KEEPALIVE_S;
  // These flags belong to one connection. A PIN asked for on the last one no longer counts, and
  // its subscription must not reset the back-off of this one.
  mqtt->is_link_requested = false;
  mqtt->rx_in_poll = true;  // the connection's first poll starts its clock
  mqtt->subscribed_in_poll = false;
  mqtt->backoff_reset_due = false;
  mqtt->conn = mg_mqtt_connect(&mqtt->mgr, mqtt->broker_url.c_str(), &opts, mqtt_event_handler, mqtt);
  if (mqtt->conn == nullptr) KOVA_LOG_E(TAG, "MQTT connect failed");
}

// Only marks the connection. The status change and the reconnect happen later in the MG_EV_CLOSE
// branch, so a caller can still change the session before the new login. `fast` skips the back-off
// once.
void mqtt_client_close(MqttClient* mqtt, bool fast) {
  if (mqtt->conn == nullptr) return;
  mqtt->fast_reconnect = fast;
  mqtt->conn->is_closing = 1;
}

void mqtt_device_on_message(MqttClient* mqtt, struct mg_str topic, mg_mqtt_message* m) {
  const std::string otp = mqtt_client_topic("devices", mqtt->device_serial, "down", "link/otp");
  const std::string token_topic = mqtt_client_topic("devices", mqtt->device_serial, "down", "link/token");
  // Link steps count only on this device's own topics, and only after it
  // asked for a PIN on this connection.
  if (mg_strcmp(topic, mg_str(otp.c_str())) == 0) {
    std::string pin;
    if (!mqtt->is_link_requested || !mqtt_link_read_pin(m->data, &pin)) return;
    KOVA_LOG_I(TAG, "Link PIN received");
    MqttClientEvent event{};
    event.type = MqttClientEventLinkPin;
    // Points into the local string above, so it is gone once the publish returns.
    event.link.pin = pin.c_str();
    kova_pubsub_publish(mqtt->event_pubsub, &event);
  } else if (mg_strcmp(topic, mg_str(token_topic.c_str())) == 0) {
    std::string session_id, token;
    if (!mqtt->is_link_requested || mqtt->is_linked || !mqtt_link_read_token(m->data, &session_id, &token)) {
      KOVA_LOG_W(TAG, "Link token refused");
      return;
    }
    KOVA_LOG_I(TAG, "Link done!");
    // Without the file the link lasts until the next start.
    if (JsonConfig* config = open_config(kSessionPath); config != nullptr) {
      json_config_write_str(config, "session_id", session_id.c_str());
      json_config_write_str(config, "token", token.c_str());
      if (json_config_free(config) != JsonConfigStatusOk) KOVA_LOG_E(TAG, "Session file write error");
    }
    // Memory is updated before the close, because the reconnect reads the token as its password
    // and is_linked to choose its topic. The present connection logged in without this token,
    // which is why it has to go.
    mqtt->session_id = session_id;
    mqtt->link_token = token;
    mqtt->is_linked = true;
    MqttClientEvent event{};
    event.type = MqttClientEventLinkDone;
    kova_pubsub_publish(mqtt->event_pubsub, &event);
    mqtt_client_close(mqtt, true);
  }
}

void mqtt_on_message(MqttClient* mqtt, mg_mqtt_message* m) {
  const struct mg_str topic = m->topic;
  // The prefix only picks the handler; each compares the full topic itself, so devicesX gets
  // through here and matches nothing there. The length is tested first because the topic has no
  // terminator.
  if (topic.len >= 7 && memcmp(topic.buf, "devices", 7) == 0) {
    mqtt_device_on_message(mqtt, topic, m);
  } else if (topic.len >= 8 && memcmp(topic.buf, "sessions", 8) == 0) {
    mqtt_api_on_message(mqtt, topic, m);
  }
}

void mqtt_event_handler(mg_connection* c, int ev, void* ev_data) {
  auto* mqtt = static_cast<MqttClient*>(c->fn_data);
  if (ev == MG_EV_CONNECT) {
    // The TCP link is up and TLS starts now. The name is the broker's host, which its certificate
    // is checked against.
    mg_tls_opts tls{};
    tls.ca = mg_str_n(mqtt->ca_bundle.data(), mqtt->ca_bundle.size());
    tls.cert = mg_str_n(mqtt->device_cert.data(), mqtt->device_cert.size());
    tls.key = mg_str_n(mqtt->device_key.data(), mqtt->device_key.size());
    tls.name = mg_url_host(mqtt->broker_url.c_str());
    mg_tls_init(c, &tls);
  } else if (ev == MG_EV_TLS_HS) {
    KOVA_LOG_D(TAG, "TLS handshake done!");
  } else if (ev == MG_EV_ERROR) {
    KOVA_LOG_E(TAG, "MQTT error: %s", static_cast<const char*>(ev_data));
  } else if (ev == MG_EV_MQTT_OPEN) {
    const int code = *static_cast<int*>(ev_data);
    if (code != 0) {
      KOVA_LOG_E(TAG, "MQTT Connect error, code 0x%02X", static_cast<unsigned>(code));
      return;
    }
    KOVA_LOG_I(TAG, "MQTT Connected");
    if (mqtt->is_linked) {
      // A linked client listens on its session's request topic alone; an unlinked one takes the
      // device's whole down branch, which brings the PIN and the token.
      mqtt_api_subscribe(mqtt);
    } else {
      mqtt_client_subscribe(mqtt, mqtt_client_topic("devices", mqtt->device_serial, "down", "#"));
    }
  } else if (ev == MG_EV_MQTT_CMD) {
    auto* m = static_cast<mg_mqtt_message*>(ev_data);
    // This event comes for each packet that arrives, PINGRESP included, so an idle link stays
    // alive too.
    mqtt->rx_in_poll = true;
    if (m->cmd == MQTT_CMD_SUBACK) {
      // The reason codes close the packet, and with one topic per subscription the last byte is
      // its code. An empty packet counts as 0x80, a failure.
      const unsigned code = m->dgram.len > 0 ? static_cast<unsigned char>(m->dgram.buf[m->dgram.len - 1]) : 0x80;
      KOVA_LOG_D(TAG, "MQTT SUBACK: 0x%02X", code);
      // The code for a granted QoS 2, as asked for. A grant of 0 or 1 is taken as a refusal, and
      // the close goes through the back-off so that the broker isn't asked again at once.
      if (code == 2) {
        mqtt_client_set_status(mqtt,
                               mqtt->is_linked ? MqttClientStatusConnectedLinked : MqttClientStatusConnectedNotLinked);
        mqtt->subscribed_in_poll = true;
      } else {
        KOVA_LOG_E(TAG, "Subscribe error 0x%02X", code);
        mqtt_client_close(mqtt, false);
      }
    } else {
      KOVA_LOG_D(TAG, "MQTT CMD: %u", static_cast<unsigned>(m->cmd));
    }
  } else if (ev == MG_EV_MQTT_MSG) {
    auto* m = static_cast<mg_mqtt_message*>(ev_data);
    mqtt_on_message(mqtt, m);
    // Topics only: payloads carry PINs, tokens and relayed bodies.
    KOVA_LOG_D(TAG, "MQTT MSG QOS%u %.*s : %u bytes", static_cast<unsigned>(m->qos), static_cast<int>(m->topic.len),
               m->topic.buf, static_cast<unsigned>(m->data.len));
  } else if (ev == MG_EV_POLL) {
    const uint64_t now = *static_cast<uint64_t*>(ev_data);
    if (mqtt->rx_in_poll) {
      // Done before the time-out check below, so a packet read since the last poll counts before
      // the silence is measured.
      mqtt->rx_in_poll = false;
      mqtt->last_rx_ms = now;
    }
    // A message the broker sends at once after the subscription (a retained
    // one) may still end the link: the back-off goes on growing then.
    if (mqtt->subscribed_in_poll) {
      mqtt->subscribed_in_poll = false;
      mqtt->backoff_reset_due = true;
      // The ten seconds run from this poll. A link that ends after 9 seconds keeps the grown
      // delay; one that holds for 10 starts again from 2 seconds.
      mqtt->subscribed_ms = now;
    } else if (mqtt->backoff_reset_due && now - mqtt->subscribed_ms >= kLinkHeldMs) {
      mqtt->backoff_reset_due = false;
      mqtt->reconnect_delay = kFirstReconnectDelayMs;
    }
    // A half-open link sends nothing back, not even PINGRESP.
    if (!c->is_closing && now - mqtt->last_rx_ms > MQTT_CLIENT_KEEPALIVE_S * 1500ull) {
      // The limit is 60 times 1500, or 90000 ms without a packet.
      KOVA_LOG_W(TAG, "MQTT keep-alive timeout");
      mqtt_client_close(mqtt, false);
    }
  } else if (ev == MG_EV_CLOSE) {
    // A connection that isn't the current one must not clear the state of the one in use.
    if (mqtt->conn != c) return;
    KOVA_LOG_W(TAG, "MQTT Connection close");
    // Cleared before anything else: mqtt_connect_callback returns early while it is set, and
    // relayed replies test it before they publish.
    mqtt->conn = nullptr;
    mqtt->is_link_requested = false;
    mqtt_client_set_status(mqtt, MqttClientStatusNotConnected);
    // No retry is set without Wi-Fi; the state message that brings it back makes the connect.
    if (!mqtt->is_wifi_up) return;
    if (mqtt->fast_reconnect) {
      // Cleared before the connect, so that if the new connection fails it waits like any other.
      mqtt->fast_reconnect = false;
      mqtt_connect_callback(mqtt);
      return;
    }
    KOVA_LOG_I(TAG, "Reconnecting in %u ms", static_cast<unsigned>(mqtt->reconnect_delay));
    if (mqtt->reconnect_delay_timer != nullptr) mg_timer_free(&mqtt->mgr.timers, mqtt->reconnect_delay_timer);
    mqtt->reconnect_delay_timer =
        mg_timer_add(&mqtt->mgr, mqtt->reconnect_delay, MG_TIMER_ONCE, mqtt_connect_callback, mqtt);
    // Doubled after the timer took the old value: 2000 is waited first, 4000 next, and 32000 is
    // followed by 60000 because 64000 passes the limit.
    mqtt->reconnect_delay =
        mqtt->reconnect_delay * 2 > kMaxReconnectDelayMs ? kMaxReconnectDelayMs : mqtt->reconnect_delay * 2;
  }
}

// ---- Requests of other threads ----------------------------------------------------

bool mqtt_client_do_request_pin(MqttClient* mqtt) {
  // This status means the device's topics are subscribed, so the PIN can arrive. True tells only
  // that the request went out.
  if (mqtt->status != MqttClientStatusConnectedNotLinked || mqtt->conn == nullptr) return false;
  const std::string topic = mqtt_client_topic("devices", mqtt->device_serial, "up", "link/request");
  // Opens the gate in mqtt_device_on_message, which drops PINs and tokens nobody asked for.
  mqtt->is_link_requested = true;
  mqtt_client_publish(mqtt, mg_str(topic.c_str()), mg_str("{}"), nullptr, 0);
  return true;
}

// The close is only marked here, so by the time its event reconnects, the file is gone and the
// reload has made a new client id without a token.
void mqtt_client_do_unlink(MqttClient* mqtt) {
  mqtt_client_close(mqtt, true);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  storage_simply_remove(storage, kSessionPath);
  kova_record_close(RECORD_STORAGE);
  mqtt_client_load_session(mqtt);
}

void mqtt_conn_wakeup_callback(mg_connection* c, int ev, void* ev_data) {
  if (ev != MG_EV_WAKEUP) return;
  auto* mqtt = static_cast<MqttClient*>(c->fn_data);
  const auto* data = static_cast<struct mg_str*>(ev_data);
  if (data->len != sizeof(MqttClientMessage)) return;
  MqttClientMessage message;
  // Copied out because the bytes in the event need not be aligned for the struct.
  memcpy(&message, data->buf, sizeof message);
  MqttClientCall* call = message.call;
  switch (message.type) {
    case MqttClientMessageWifiStateChange:
      if (message.wifi_state == WifiStateUp) {
        // A repeated Up must not cut short a back-off that is running, so only a real change
        // connects.
        const bool was_down = !mqtt->is_wifi_up;
        mqtt->is_wifi_up = true;
        if (was_down && mqtt->conn == nullptr && mqtt->status != MqttClientStatusError) mqtt_connect_callback(mqtt);
      } else {
        // An open connection is left to end by itself; its close then finds this flag and sets no
        // timer.
        mqtt->is_wifi_up = false;
      }
      break;
    case MqttClientMessageGetStatus:
      if (call != nullptr) call->status = mqtt->status;
      break;
    case MqttClientMessageRequestPin: {
      const bool ok = mqtt_client_do_request_pin(mqtt);
      if (call != nullptr) call->result = ok;
      break;
    }
    case MqttClientMessageUnlink: mqtt_client_do_unlink(mqtt); break;
    case MqttClientMessageGetSessionId:
      if (call != nullptr) call->text = mqtt->session_id;
      break;
  }
  // Must stay last: after it the call may already be freed by either side.
  call_finish(call);
}

MqttClient* mqtt_client_alloc() {
  // The empty braces zero the rest, and later code counts on that: no connection, no timer, no
  // relays in flight.
  auto* mqtt = new MqttClient{};
  mqtt->status = MqttClientStatusNotConnected;
  KovaString* serial = kova_string_alloc();
  kova_hal_version_get_uid_str(serial);
  mqtt->device_serial = kova_string_get_cstr(serial);
  kova_string_free(serial);
  return mqtt;
}

}  // namespace

// For example, devices, 42, down and link/otp give devices/42/down/v1/link/otp.
std::string mqtt_client_topic(const char* kind, const std::string& id, const char* direction, const char* rest) {
  return std::string(kind) + "/" + id + "/" + direction + "/v1/" + rest;
}

// Needs a live connection; both uses run inside its open event. The outcome comes later as a
// SUBACK.
void mqtt_client_subscribe(MqttClient* mqtt, const std::string& topic) {
  mg_mqtt_opts sub{};
  sub.topic = mg_str(topic.c_str());
  sub.qos = 2;
  mg_mqtt_sub(mqtt->conn, &sub);
}

void mqtt_client_publish(MqttClient* mqtt, struct mg_str topic, struct mg_str payload, const mg_mqtt_prop* props,
                         size_t n) {
  // Without a link the message is dropped and the caller isn't told.
  if (mqtt->conn == nullptr) return;
  mg_mqtt_opts pub{};
  pub.topic = topic;
  pub.message = payload;
  pub.qos = 2;
  pub.props = const_cast<mg_mqtt_prop*>(props);
  pub.num_props = n;
  mg_mqtt_pub(mqtt->conn, &pub);
}

MqttClientStatus mqtt_client_get_status(MqttClient* mqtt) {
  MqttClientCall* call = nullptr;
  if (!mqtt_client_call(mqtt, MqttClientMessageGetStatus, &call)) return MqttClientStatusNotConnected;
  const MqttClientStatus status = call->status;
  call_free(call);
  return status;
}

// False after a time-out does not withdraw the request: the client still acts on it when it gets
// there, and a PIN event may follow.
bool mqtt_client_request_link_pin(MqttClient* mqtt) {
  MqttClientCall* call = nullptr;
  if (!mqtt_client_call(mqtt, MqttClientMessageRequestPin, &call)) return false;
  const bool result = call->result;
  call_free(call);
  return result;
}

void mqtt_client_unlink(MqttClient* mqtt) {
  MqttClientCall* call = nullptr;
  if (mqtt_client_call(mqtt, MqttClientMessageUnlink, &call)) call_free(call);
}

void mqtt_client_get_session_id(MqttClient* mqtt, KovaString* id) {
  kova_check(id != nullptr);
  MqttClientCall* call = nullptr;
  // Emptied first, so a time-out leaves an empty id and not the caller's old text.
  kova_string_reset(id);
  if (!mqtt_client_call(mqtt, MqttClientMessageGetSessionId, &call)) return;
  kova_string_set_str(id, call->text.c_str());
  call_free(call);
}

KovaPubSub* mqtt_client_get_pubsub(MqttClient* mqtt) {
  kova_check(mqtt != nullptr);
  // Read without a call to the client's thread: the pointer is set before the record is created
  // and doesn't change afterwards.
  return mqtt->event_pubsub;
}

int32_t mqtt_client_start(void*) {
  mongoose_glue_init();
  MqttClient* mqtt = mqtt_client_alloc();
  if (!mqtt_client_load_certs(mqtt)) {
    KOVA_LOG_E(TAG, "Certificates load error");
    // The thread runs on without certificates, so that other threads can still ask for the status.
    mqtt->status = MqttClientStatusError;
  }
  mqtt_client_load_session(mqtt);
  mqtt_client_load_config(mqtt);
  kova_record_open(RECORD_NETWORK);
  network_init_current_thread();
  mg_mgr_init(&mqtt->mgr);
  if (!mg_wakeup_init(&mqtt->mgr)) KOVA_LOG_E(TAG, "No wake-up channel");
  mg_connection* wakeup = mg_alloc_conn(&mqtt->mgr);
  kova_check(wakeup != nullptr);
  wakeup->fn = mqtt_conn_wakeup_callback;
  wakeup->fn_data = mqtt;
  // Other threads address their wake-ups to this id.
  mqtt->wakeup_conn_id = wakeup->id;
  mqtt->event_pubsub = kova_pubsub_alloc();
  // Other threads can find the client from here on, so the wake-up connection and the pubsub must
  // exist by now.
  kova_record_create(RECORD_MQTT, mqtt);
  mqtt->is_wifi_up = true;
  mqtt->reconnect_delay = kFirstReconnectDelayMs;
  if (mqtt->status != MqttClientStatusError) {
    // The first connect runs from the poll loop like later ones. In the Error state no timer is
    // made, and the Wi-Fi branch refuses as well.
    mqtt->reconnect_delay_timer =
        mg_timer_add(&mqtt->mgr, 0, MG_TIMER_ONCE | MG_TIMER_RUN_NOW, mqtt_connect_callback, mqtt);
  }
  for (;;) mg_mgr_poll(&mqtt->mgr, kPollMs);
}
