// The device name on a card of the test's own: the rules of a new name, the
// file's bytes, files that are missing, empty or too long, the JSON form,
// and the name kept across a reboot of the whole firmware.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "device_name/device_name.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "kova/core/record.h"
#include "log_line.h"
#include "run_command.h"
#include "storage_fixture.h"

namespace {

// Runs the device name service on the test's card and reaches its file from both sides. with_name
// starts the service and hands a test body the open name and storage records; file and put touch
// DEVICE_NAME_PATH directly through storage, while get asks the service. Comparing the two views
// shows whether a name was really stored and whether a changed file is noticed.
class DeviceNameTest : public StorageTest {
 protected:
  void with_name(std::function<void(DeviceName*, Storage*)> body) {
    run_thread([&] {
      device_name_startup();
      auto* name = static_cast<DeviceName*>(kova_record_open(RECORD_DEVICE_NAME));
      auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
      body(name, storage);
      kova_record_close(RECORD_STORAGE);
      kova_record_close(RECORD_DEVICE_NAME);
    });
  }
  static std::string file(Storage* storage) {
    StorageFilePtr f(storage_file_alloc(storage));
    if (!storage_file_open(f.get(), DEVICE_NAME_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) return "<none>";
    char buffer[64];
    return std::string(buffer, storage_file_read(f.get(), buffer, sizeof buffer));
  }
  // FSOM_CREATE_ALWAYS drops the old contents, so a shorter text leaves no tail of a longer one. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  static void put(Storage* storage, const std::string& bytes) {
    StorageFilePtr f(storage_file_alloc(storage));
    ASSERT_TRUE(storage_file_open(f.get(), DEVICE_NAME_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(f.get(), bytes.data(), bytes.size()), bytes.size());
  }
  // The text is copied into a std::string before the KovaString that owns it is freed.
  static std::string get(DeviceName* name) {
    KovaString* s = kova_string_alloc();
    device_name_get(name, s);
    std::string out = kova_string_get_cstr(s);
    kova_string_free(s);
    return out;
  }
};

TEST_F(DeviceNameTest, AFirstStartWritesTheDefaultAndLogsIt) {
  with_name([this](DeviceName* name, Storage* storage) {
    // The file is looked at before the first get, because a get can write the default too; this
    // order shows that the startup wrote it.
    EXPECT_EQ(file(storage), "TAVO Bar");
    EXPECT_EQ(get(name), "TAVO Bar");
    EXPECT_NE(log().find(log_line('I', "Name", "Default name used\r\n")), std::string::npos);
    EXPECT_NE(log().find(log_line('I', "Name", "Device name: TAVO Bar\r\n")), std::string::npos);
  });
}

TEST_F(DeviceNameTest, NewNamesFollowTheRules) {
  struct Case {
    std::string name;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"", false, "Name is empty"},
      {std::string(20, 'x'), true, ""},
      {std::string(21, 'x'), false, "Name exceeds 20 symbols"},
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", false,
       "Name exceeds 20 symbols"},  // 11 characters, 22 bytes
      {"Desk \"7\" \\ back", true, ""},
      {"two\nlines", false, "Name has control characters"},
      {"tab\there", false, "Name has control characters"},
      {"bell\x07", false, "Name has control characters"},
      {"del\x7F", false, "Name has control characters"},
  };
  with_name([&](DeviceName* name, Storage* storage) {
    for (const Case& c : cases) {
      // A fresh string for each case, so the text of an earlier refusal cannot show up where an
      // accepted name expects "".
      KovaString* error = kova_string_alloc();
      EXPECT_EQ(device_name_set(name, c.name.c_str(), error), c.ok) << c.name;
      EXPECT_STREQ(kova_string_get_cstr(error), c.error) << c.name;
      kova_string_free(error);
      if (c.ok) {
        EXPECT_EQ(file(storage), c.name);
        EXPECT_EQ(get(name), c.name);
      } else {
        // One service runs through all cases, so after a refusal the file still has whatever came
        // before; this only checks that the refused name did not reach it.
        EXPECT_NE(file(storage), c.name);
      }
    }
    // The error text is optional.
    EXPECT_FALSE(device_name_set(name, "", nullptr));
    // The log carries the name as it is, with quotes and backslash unescaped, unlike the JSON
    // form.
    EXPECT_NE(log().find(log_line('I', "Name", "New name: Desk \"7\" \\ back\r\n")), std::string::npos);
  });
}

TEST_F(DeviceNameTest, FilesAreReadAsTheyStand) {
  struct Case {
    std::string bytes;
    std::string name;
  };
  // clang-format off
  const Case cases[] = {
      {"", "TAVO Bar"},                               // empty counts as missing, the default is written
      {std::string("abcdefghijklmnopqrstuvwxy"), "abcdefghijklmnopqrst"},  // 25 bytes: the first 20
      {std::string("ab\0cd", 5), "ab"},               // up to the first zero byte
      {std::string("\0cd", 3), "TAVO Bar"},           // nothing before it
      {"line\n", "line\n"},                           // no trimming
  };
  // clang-format on
  with_name([&](DeviceName* name, Storage* storage) {
    for (const Case& c : cases) {
      put(storage, c.bytes);
      // put changed the file without telling the service, so each get has to go back to the card.
      // A name remembered from the row before would fail here.
      EXPECT_EQ(get(name), c.name) << c.bytes;
      // A file that gave no name holds the default afterwards.
      if (c.name == "TAVO Bar") {
        // Must follow the get, which is what replaces the file. For "\0cd" the three old bytes
        // give way to the eight of the default.
        EXPECT_EQ(file(storage), "TAVO Bar") << c.bytes;
      }
    }
    // Checked once after the loop, so it does not tell which row caused the warning.
    EXPECT_NE(log().find(log_line('W', "Name", "File is empty\r\n")), std::string::npos);
  });
}

TEST_F(DeviceNameTest, TheJsonFormEscapesQuotesBackslashesAndControls) {
  struct Case {
    const char* name;
    const char* json;
  };
  // clang-format off
  const Case cases[] = {
      {"TAVO Bar", "TAVO Bar"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"line\n", "line\\n"},
      {"x\r\ty", "x\\r\\ty"},
      {"\x01\x1F\x7F", "\\u0001\\u001f\\u007f"},
      {"\xC3\xA4", "\xC3\xA4"},
  };
  // clang-format on
  run_thread([&] {
    // Works on plain text without the service. The control row shows four lowercase hex digits and
    // that 0x7F is escaped as well, while the UTF-8 bytes C3 A4 pass through unchanged.
    for (const Case& c : cases) {
      KovaString* out = kova_string_alloc();
      device_name_escape_json(c.name, out);
      EXPECT_STREQ(kova_string_get_cstr(out), c.json) << c.name;
      kova_string_free(out);
    }
  });
}

// A hook of the test beside the build's: sets the name at the first boot,
// reads it at the second.
std::string seen_name;
// Has to be assigned before name_hook runs: left true at the second boot, the hook would store the
// name again and the test would prove nothing about the card.
bool set_name = true;
void name_hook() {
  auto* name = static_cast<DeviceName*>(kova_record_open(RECORD_DEVICE_NAME));
  if (set_name) {
    EXPECT_TRUE(device_name_set(name, "Office \"B\"", nullptr));
  }
  KovaString* s = kova_string_alloc();
  device_name_get(name, s);
  // A non-empty seen_name is also the signal that the test's wait polls for.
  seen_name = kova_string_get_cstr(s);
  kova_string_free(s);
  kova_record_close(RECORD_DEVICE_NAME);
}

TEST(DeviceNameFirmware, TheNameOutlivesAReboot) {
  const std::string dir = ::testing::TempDir() + "device-name-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  make_firmware_folder(TAVOBAR_SIM, dir);
  // A fatal failure inside make_firmware_folder returns only from that helper, so the test has to
  // stop itself here.
  if (HasFatalFailure()) return;
  static std::vector<TessandInternalOnStartHook> hooks(TESSAND_ON_SYSTEM_START,
                                                       TESSAND_ON_SYSTEM_START + TESSAND_ON_SYSTEM_START_COUNT);
  // Must come before the tables take hooks.data(): a later push_back may move the array and leave
  // them with a dangling pointer.
  hooks.push_back(name_hook);
  static const LoaderTables tables{nullptr, 0, hooks.data(), hooks.size(), ""};
  // Both boots use the same folder, which is what carries the name from the first to the second.
  for (bool first : {true, false}) {
    run_firmware_child(dir, &tables, [first] {
      set_name = first;
      EXPECT_TRUE(firmware_run_until([] { return !seen_name.empty(); }, 5000)) << firmware_log();
      EXPECT_EQ(seen_name, "Office \"B\"");
      // The second boot reads it at start, without a default.
      if (!first) {
        EXPECT_NE(firmware_log().find(log_line('I', "Name", "Device name: Office \"B\"\r\n")), std::string::npos);
        // Without this, a boot that fell back to the default before the name came back could go
        // unnoticed.
        EXPECT_EQ(firmware_log().find("Default name used"), std::string::npos);
      }
    });
  }
  // After a failure the folder stays behind for a look at its contents.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
