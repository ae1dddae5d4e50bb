// The fetch client's world: the storage service on a card holding the test
// CA as its CA bundle, the Wi-Fi service joined to the simulated network
// (10.0.2.2 is this computer), and the peers of fetch_peers.h. Virtual time:
// a server that never answers costs no waiting.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fetch_peers.h"
#include "kova/core/kernel.h"
#include "toolbox/fetch/fetch_client.h"
#include "wifi_fixture.h"

class FetchTest : public WifiTest {
 protected:
  void SetUp() override {
    WifiTest::SetUp();
    if (HasFatalFailure()) return;
    files_ = std::make_unique<FetchPeerFiles>(::testing::TempDir() + "tavo-fetch-" + std::to_string(getpid()));
    ASSERT_EQ(files_->make_error, "");
    put_file(FETCH_CLIENT_CA_PATH, files_->ca_pem);
    save_settings(kSettingsJoined);
    boot_wifi();
    ASSERT_TRUE(kernel_run_until(
        [](void* t) { return static_cast<FetchTest*>(t)->log().find("IP: 10.0.2.15") != std::string::npos; }, this,
        60'000))
        << log();
  }
  void TearDown() override {
    peers_.clear();
    WifiTest::TearDown();
    files_.reset();
  }

  // A peer of `command` (FetchPeerFiles' python() or s_server()).
  FetchPeer& peer(const std::string& command, const std::string& ready = "ready") {
    peers_.push_back(std::make_unique<FetchPeer>());
    EXPECT_TRUE(peers_.back()->start(command, ready, files_->dir)) << peers_.back()->output();
    return *peers_.back();
  }

  void put_file(const std::string& path, const std::string& bytes) {
    with_storage([&](Storage* storage) {
      const std::string dir = path.substr(0, path.rfind('/'));
      for (size_t at = 5; (at = dir.find('/', at)) != std::string::npos; at++) {
        storage_simply_mkdir(storage, dir.substr(0, at).c_str());
      }
      storage_simply_mkdir(storage, dir.c_str());
      StorageFilePtr file(storage_file_alloc(storage));
      ASSERT_TRUE(storage_file_open(file.get(), path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
      ASSERT_EQ(storage_file_write(file.get(), bytes.data(), bytes.size()), bytes.size());
    });
  }
  // The file's bytes; `exists` false when there is none.
  std::string card_file(const std::string& path, bool* exists = nullptr) {
    std::string bytes;
    bool found = false;
    with_storage([&](Storage* storage) {
      StorageFilePtr file(storage_file_alloc(storage));
      if (!storage_file_open(file.get(), path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) return;
      found = true;
      char buf[4096];
      for (size_t n; (n = storage_file_read(file.get(), buf, sizeof buf)) > 0;) bytes.append(buf, n);
    });
    if (exists != nullptr) *exists = found;
    return bytes;
  }
  bool card_has(const std::string& path) {
    bool exists = false;
    card_file(path, &exists);
    return exists;
  }
  std::unique_ptr<FetchPeerFiles> files_;
  std::vector<std::unique_ptr<FetchPeer>> peers_;
};
