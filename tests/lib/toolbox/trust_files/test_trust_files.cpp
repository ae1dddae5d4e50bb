/*
 * Checks how paths are sorted into listed ones, folders that hold a listed entry, and the rest,
 * and how that decides which uses a path is kept from. The checks pass a path together with the
 * name of the calling application, which settles what "/data" and "/assets" stand for. They are
 * plain calls on strings: no card is set up, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "toolbox/trust_files/trust_files.h"

namespace {

// A path as a caller might write it and the kind it must get; the loop asks for each as the caller
// "cli". In the row with "\xc5\xbf", the UTF-8 form of the long s that case folding turns into
// "s", the literal is split because the "e" after it would be read as another hex digit.
struct Case {
  const char* path;
  TrustFilesKind kind;
};

// As the storage service resolves them: aliases of the application folders,
// both separators, doubled ones, ".", "..", trailing dots and spaces, letter
// case and 8.3 aliases.
TEST(TrustFiles, EveryFormOfAListedPathIsListed) {
  // clang-format off
  const Case cases[] = {
      {"/ext/apps_data/wifi/settings.json", TrustFilesListed},
      {"/ext/apps_data/web_server/access.json", TrustFilesListed},
      {"/ext/apps_data/mqtt_client/config.json", TrustFilesListed},
      {"/ext/apps_data/mqtt_client/session.json", TrustFilesListed},
      {"/ext/apps_assets/mqtt_client/device.key", TrustFilesListed},
      {"/ext/apps_assets/mqtt_client/ca_bundle.crt", TrustFilesListed},
      {"/ext/apps_assets/mqtt_client/device.crt", TrustFilesListed},
      {"/ext/apps_assets/mqtt_client/signing-ca.crt", TrustFilesListed},
      {"/ext/apps_assets/mqtt_client", TrustFilesListed},
      {"/ext/apps_data/update_checker/config.json", TrustFilesListed},
      {"/ext/apps_assets/ca/cacert.pem", TrustFilesListed},
      {"/ext/.sys_update.txt", TrustFilesListed},
      {"/ext/.sys_update_staging.txt", TrustFilesListed},
      {"/ext/update", TrustFilesListed},
      {"/ext/update/upload.tar", TrustFilesListed},
      {"/ext/update/beta/update.json", TrustFilesListed},
      {"/bkp/crypto_backup.bin", TrustFilesListed},
      {"/ext/APPS_DATA/WIFI/SETTINGS.JSON", TrustFilesListed},
      {"/ext/APPS_D~1/wifi/settings.json", TrustFilesListed},
      {"/ext/apps_data/wifi/SETTIN~1.JSO", TrustFilesListed},
      {"/ext/apps_data/wifi/\xc5\xbf" "ettings.json", TrustFilesListed},
      {"/ext/apps_data//wifi/settings.json", TrustFilesListed},
      {"/ext\\apps_data\\wifi\\settings.json", TrustFilesListed},
      {"/ext/./apps_data/wifi/settings.json/", TrustFilesListed},
      {"/ext/apps_data/wifi/settings.json. .", TrustFilesListed},
      {"/ext/docs/../apps_data/wifi/settings.json", TrustFilesListed},
      {"/ext/UPDATE.", TrustFilesListed},
      {"/ext/.SYS_U~1.TXT", TrustFilesListed},
      // The folders on the way to them.
      {"/", TrustFilesHolder},
      {"/ext", TrustFilesHolder},
      {"/ext/", TrustFilesHolder},
      {"/bkp", TrustFilesHolder},
      {"/ext/apps_data", TrustFilesHolder},
      {"/ext/apps_data/wifi", TrustFilesHolder},
      {"/ext/apps_data/wifi/", TrustFilesHolder},
      // An alias may be any name of its folder, the pointer file's too.
      {"/ext/APPS_D~1", TrustFilesListed},
      {"/ext/apps_data/WIFI~1", TrustFilesHolder},
      {"/ext/apps_assets", TrustFilesHolder},
      {"/ext/apps_assets/ca", TrustFilesHolder},
      {"/ext/apps_data/mqtt_client", TrustFilesHolder},
      // Beside them.
      {"/ext/apps_data/wifi/notes.txt", TrustFilesNone},
      {"/ext/apps_data/wifi/settings.jso", TrustFilesNone},
      {"/ext/apps_data/wifi/settings.json.bak", TrustFilesNone},
      {"/ext/apps_data/tavo/settings.json", TrustFilesNone},
      {"/ext/apps_assets/ca/other.pem", TrustFilesNone},
      {"/ext/apps_assets/tavo", TrustFilesNone},
      {"/ext/updates", TrustFilesNone},
      {"/ext/docs/update", TrustFilesNone},
      {"/bkp/other.bin", TrustFilesNone},
      {"/int/apps_data/wifi/settings.json", TrustFilesNone},
      {"/ext/photos/file~1.jpg", TrustFilesNone},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(trust_files_kind(c.path, "cli"), c.kind) << c.path;
}

TEST(TrustFiles, DataAndAssetsAreTheCallersOwnFolders) {
  // The same path changes its kind with the caller: for "wifi" it names
  // "/ext/apps_data/wifi/settings.json", for "tavo" a file that is not listed.
  EXPECT_EQ(trust_files_kind("/data/settings.json", "wifi"), TrustFilesListed);
  EXPECT_EQ(trust_files_kind("/data/settings.json", "tavo"), TrustFilesNone);
  EXPECT_EQ(trust_files_kind("/data", "wifi"), TrustFilesHolder);
  EXPECT_EQ(trust_files_kind("/data\\access.json", "web_server"), TrustFilesListed);
  EXPECT_EQ(trust_files_kind("/assets/device.key", "mqtt_client"), TrustFilesListed);
  // The whole asset folder of this caller is listed, so its alias is too, whereas "/data" above is
  // only the holder of a listed file.
  EXPECT_EQ(trust_files_kind("/assets", "mqtt_client"), TrustFilesListed);
  EXPECT_EQ(trust_files_kind("/assets/x.png", "gui"), TrustFilesNone);
  // The alias is replaced before ".." is applied: "/ext/apps_data/tavo/../../update/a" climbs two
  // levels to "/ext" and ends at "/ext/update/a".
  EXPECT_EQ(trust_files_kind("/data/../../update/a", "tavo"), TrustFilesListed);
  // Only the whole alias: "/datax" is a name of the root.
  EXPECT_EQ(trust_files_kind("/datax/settings.json", "wifi"), TrustFilesNone);
}

TEST(TrustFiles, AFolderHoldingAnEntryIsKeptFromTreeUsesOnly) {
  EXPECT_TRUE(trust_files_keeps("/ext/update/x", "cli", TrustFilesUseContent));
  EXPECT_TRUE(trust_files_keeps("/ext/update/x", "cli", TrustFilesUseTree));
  // The folder is not listed itself, so using its content is allowed, but a use of the whole tree
  // would reach the listed files below it.
  EXPECT_FALSE(trust_files_keeps("/ext/apps_data", "cli", TrustFilesUseContent));
  EXPECT_TRUE(trust_files_keeps("/ext/apps_data", "cli", TrustFilesUseTree));
  EXPECT_FALSE(trust_files_keeps("/ext/docs", "cli", TrustFilesUseContent));
  EXPECT_FALSE(trust_files_keeps("/ext/docs", "cli", TrustFilesUseTree));
}

}  // namespace
