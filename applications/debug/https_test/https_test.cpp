#include "https_test/https_test.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "mongoose_glue.h"
#include "network/network.h"
#include "toolbox/json_config/json_config.h"

#define TAG "HttpsTest"

#ifndef HTTPS_TEST_DEFAULT_URL
#define HTTPS_TEST_DEFAULT_URL "https://www.tavobar.example/"
#endif

namespace {

constexpr const char* kConfigPath = "/data/config.json";
constexpr int kPollMs = 1000;
constexpr size_t kCaBundleMaxSize = 1024 * 1024;

struct HttpTestApp {
  mg_mgr mgr;
  void* network;
  bool done;
  std::atomic<bool> exit;  // the Exit signal came
  std::string url;
};

// The sender's thread: the loop sees the flag after the poll under way.
bool https_test_signal_callback(uint32_t signal, void*, void* context) {
  if (signal != KovaSignalExit) return false;
  static_cast<HttpTestApp*>(context)->exit = true;
  return true;
}

std::string https_test_read_url() {
  KovaString* url = kova_string_alloc();
  json_config_read_single_str(kConfigPath, "url", url, HTTPS_TEST_DEFAULT_URL);
  std::string text = kova_string_get_cstr(url);
  kova_string_free(url);
  return text;
}

void https_test_on_connect(HttpTestApp* app, mg_connection* c) {
  const struct mg_str host = mg_url_host(app->url.c_str());
  if (mg_url_is_ssl(app->url.c_str())) {
    size_t size = 0;
    char* ca = http_fs_read_file(HTTPS_TEST_CA_BUNDLE_PATH, kCaBundleMaxSize, &size);
    if (ca == nullptr) {
      KOVA_LOG_E(TAG, "Failed to read CA bundle from %s", HTTPS_TEST_CA_BUNDLE_PATH);
      c->is_closing = 1;
      return;
    }
    mg_tls_opts opts{};
    opts.ca = mg_str_n(ca, size);
    opts.name = host;
    mg_tls_init(c, &opts);
    free(ca);
  }
  const struct mg_str uri = mg_url_uri(app->url.c_str());
  mg_printf(c, "GET %.*s HTTP/1.0\r\nHost: %.*s\r\n\r\n", static_cast<int>(uri.len), uri.buf,
            static_cast<int>(host.len), host.buf);
}

void http_test_mg_handler(mg_connection* c, int ev, void* ev_data) {
  auto* app = static_cast<HttpTestApp*>(c->fn_data);
  switch (ev) {
    case MG_EV_CONNECT: https_test_on_connect(app, c); break;
    case MG_EV_TLS_HS: KOVA_LOG_I(TAG, "TLS handshake successful"); break;
    case MG_EV_HTTP_MSG: {
      // The status line and the body's size: a page may carry what the log
      // must not (cookies, tokens), so neither headers nor body go there.
      auto* hm = static_cast<mg_http_message*>(ev_data);
      const struct mg_str& head = hm->head;
      size_t line = 0;
      while (line < head.len && head.buf[line] != '\r' && head.buf[line] != '\n') line++;
      KOVA_LOG_I(TAG, "Data received: %.*s, %zu bytes of body", static_cast<int>(line), head.buf, hm->body.len);
      c->is_closing = 1;
      app->done = true;
      break;
    }
    case MG_EV_ERROR:
      KOVA_LOG_E(TAG, "Error occurred: %s", static_cast<const char*>(ev_data));
      app->done = true;
      break;
    case MG_EV_CLOSE:
      // Closed with neither a reply nor an error (a server that hung up, or
      // no CA bundle): that ends the test too. Closed because the test was
      // told to exit: nothing went wrong.
      if (!app->done && !app->exit) KOVA_LOG_E(TAG, "Connection closed without a reply");
      app->done = true;
      break;
    default: break;
  }
}

}  // namespace

int32_t https_test_app(void*) {
  auto* app = new HttpTestApp{};
  KovaThread* thread = kova_thread_get_current();
  kova_thread_set_signal_callback(thread, https_test_signal_callback, app);
  app->network = kova_record_open(RECORD_NETWORK);
  network_init_current_thread();
  app->url = https_test_read_url();
  mongoose_glue_init();
  mg_mgr_init(&app->mgr);
  mg_connection* c = nullptr;
  // The URL itself stays out of the log: it may carry a user and password.
  if (app->url.rfind("https://", 0) != 0 && app->url.rfind("http://", 0) != 0) {
    KOVA_LOG_E(TAG, "Error occurred: %s", "the URL is neither https nor http");
    app->done = true;
  } else if ((c = mg_http_connect(&app->mgr, app->url.c_str(), http_test_mg_handler, app)) == nullptr) {
    KOVA_LOG_E(TAG, "Error occurred: %s", "out of memory");
    app->done = true;
  }
  const uint32_t started = kova_get_tick();
  while (!app->done && !app->exit) {
    // A server that takes the connection and never answers would hold the
    // test for ever.
    if (kova_get_tick() - started >= kova_ms_to_ticks(HTTPS_TEST_REPLY_TIMEOUT_MS)) {
      mg_error(c, "No reply within %u s", HTTPS_TEST_REPLY_TIMEOUT_MS / 1000);
      continue;  // the error ended it
    }
    mg_mgr_poll(&app->mgr, kPollMs);
  }
  mg_mgr_free(&app->mgr);
  network_deinit_current_thread();
  kova_record_close(RECORD_NETWORK);
  kova_thread_set_signal_callback(thread, nullptr, nullptr);
  delete app;
  return 0;
}
