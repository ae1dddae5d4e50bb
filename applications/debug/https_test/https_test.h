// The debug application "HTTPS Test": fetches the page of its URL setting
// ("url" in its /data/config.json, an https URL) over TLS with the card's CA
// bundle and logs under "HttpsTest" how it went. No screen: it ends by
// itself once the reply is in, on an error, when the server closes without
// a reply, when no reply came within HTTPS_TEST_REPLY_TIMEOUT_MS, or on the
// Exit signal (within one poll).
#pragma once

#include <cstdint>

#define HTTPS_TEST_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"
#define HTTPS_TEST_REPLY_TIMEOUT_MS 30000u

// The thread body (row "HTTPS Test" of the debug table); `args` unused.
int32_t https_test_app(void* args);
