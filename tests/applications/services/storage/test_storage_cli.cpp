/*
 * Runs the `storage` console command from end to end: each test types lines into a console, reads
 * back what comes out and compares it with the exact text expected, then checks the files
 * themselves through the storage service or the fixture's view of the card. The fixture builds a
 * console with this one command registered, and `run` carries a line from echo to next prompt.
 * Commands that stop to ask or to wait for data are driven by hand with `type` and `read_until`,
 * since `run` returns only at a prompt. State on the card carries over from one command to the
 * next inside a test, so the order of steps and table rows matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "big_backup_card.h"
#include "cli/cli_registry.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"
#include "pipe_terminal.h"
#include "run_command.h"
#include "soc/host_chip.h"
#include "storage_cli.h"
#include "storage_fixture.h"

namespace {

// Compared in full, tabs and line ends included, so any change to the command's help text has to
// be made here as well.
const char kUsage[] =
    "Usage:\r\n"
    "storage <cmd> <path> <args>\r\n"
    "The path must start with /bkp or /ext\r\n"
    "Cmd list:\r\n"
    "\twrite_chunk\t - read data from cli and append it to file, <args> should contain how many bytes you want to "
    "write\r\n"
    "\tread_chunks\t - read data from file and print file size and content to cli, <args> should contain how many "
    "bytes you want to read in block\r\n"
    "\tlist\t\t - list files and dirs\r\n"
    "\tmd5\t\t - md5 hash of the file\r\n"
    "\tstat\t\t - info about file or dir\r\n"
    "\tinfo\t\t - get FS info\r\n"
    "\ttree\t\t - list files and dirs, recursive\r\n"
    "\tread\t\t - read text from file and print file size and content to cli\r\n"
    "\twrite\t\t - read text from cli and append it to file, stops by ctrl+c\r\n"
    "\tcopy\t\t - copy file to new file, <args> must contain new path\r\n"
    "\tremove\t\t - delete the file or directory\r\n"
    "\trename\t\t - move file to new file, <args> must contain new path\r\n"
    "\tmkdir\t\t - creates a new directory\r\n"
    "\ttimestamp\t - last modification timestamp\r\n"
    "\textract\t\t - extract tar archive to destination\r\n"
    "\tformat\t\t - format filesystem on specified partition\r\n"
    "\tmkfs\t\t - create filesystem, path must be \"/\"\r\n";

// Puts a file in place without going through the command under test. An open failure or a short
// write gives false; empty `bytes` counts as success when the write reports 0, which is how the
// tests make a zero-length file.
bool write_file(Storage* storage, const char* path, const std::string& bytes) {
  File* f = storage_file_alloc(storage);
  bool ok = storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
            storage_file_write(f, bytes.data(), bytes.size()) == bytes.size();
  // Reached on success and failure alike, because the result is kept in `ok` rather than returned
  // early; an early return would leak the handle.
  storage_file_free(f);
  return ok;
}

// Gives an empty string both for a file that can't be opened and for an empty one, so a test that
// must tell them apart has to ask `storage_common_exists` too.
std::string read_file(Storage* storage, const char* path) {
  File* f = storage_file_alloc(storage);
  std::string bytes;
  if (storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    bytes.resize(storage_file_size(f));
    // The buffer first takes the file's full size, then shrinks to the count really read, so a
    // short read shows up as a shorter string and not as trailing NULs.
    bytes.resize(storage_file_read(f, bytes.data(), bytes.size()));
  }
  storage_file_free(f);
  return bytes;
}

// Reads from the host's own file system, not from the card. A missing file yields an empty string,
// which callers can test for.
std::string host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string shell(const std::string& command) { return run_command(command).output; }

// The command's output: what comes between the echoed line and the next prompt.
std::string run(PipeTerminal& terminal, const std::string& line, uint32_t max_ms = 60'000) {
  // The previous prompt must already have been consumed, or the text read here would not begin
  // with the echo and the check below would fail. `with_console` sees to that for the first line.
  terminal.type(line + "\r");
  std::string out = terminal.read_until("\r\n>: ", max_ms);
  const std::string echo = line + "\r\n";
  EXPECT_EQ(out.substr(0, echo.size()), echo) << PipeTerminal::escaped(out);
  // Guards the subtraction below, which is unsigned and would wrap. It also covers a prompt that
  // directly follows the echo: there the echo's own line end is part of the five characters of
  // "\r\n>: ", so the total is two short.
  if (out.size() < echo.size() + 5) return "";
  // The command's own last line end stays in the result; only the one belonging to the prompt
  // goes. For "storage stat /ext/d" the echo is 21 characters, the answer "Directory\r\n" 11 and
  // the prompt 5, so 37 are read and characters 21 to 31 are returned.
  return out.substr(echo.size(), out.size() - echo.size() - 5);
}

// Splits at each CR LF and leaves the separators out. Text after the last CR LF is dropped, so
// "a\r\nb" gives just "a", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Adds a console to the storage fixture. Test bodies run inside `with_console`, and checks made
// after it returns look at the card once that console is gone.
class StorageCliTest : public StorageTest {
 protected:
  // A console whose registry holds the command as the table row has it.
  // `remote`: the console's far end is a peer on the network (TCP).
  void with_console(std::function<void(PipeTerminal&, Storage*)> body, uint64_t max_ms = 600'000, bool remote = false) {
    // The whole life of the console happens on the thread that `run_thread` starts, within
    // `max_ms`. The lambdas capture by reference, which relies on `run_thread` returning only
    // after the thread is done.
    run_thread(
        [&] {
          CliRegistry* registry = cli_registry_alloc();
          // As its row states it: the command checks its paths itself.
          static constexpr CliRemoteRule kPathsChecked = cli_remote_rule(cli_remote_paths_checked());
          cli_registry_add_command_remote(registry, "storage", CliCommandFlagDefault, storage_command, nullptr, 2048,
                                          kPathsChecked);
          auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
          {
            // The inner block ends the terminal before the record is closed and the registry
            // freed, as the terminal was built on that registry. Moving the terminal out of the
            // block would reverse that order.
            PipeTerminal terminal(registry);
            // Has to come before the body types anything, so that the first command already runs
            // under the network rule.
            if (remote) terminal.set_remote();
            // Consumes the first prompt, so that the body starts with nothing pending and the next
            // text is the echo of its own line.
            terminal.read_until(">: ");
            // A failed ASSERT inside the body returns from the body alone, so the clean-up below
            // still runs.
            body(terminal, storage);
          }
          kova_record_close(RECORD_STORAGE);
          cli_registry_free(registry);
        },
        max_ms);
  }

  // One row of a table: the line to type without its CR, and the full output expected, including
  // its closing line end.
  struct Case {
    std::string line;
    std::string out;
  };
  // Runs the rows in order on one terminal, so a row may build on what earlier ones did. Both
  // sides are escaped to make control characters readable in a failure message, and a mismatch
  // doesn't stop the remaining rows.
  void expect_outputs(PipeTerminal& terminal, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(PipeTerminal::escaped(run(terminal, c.line)), PipeTerminal::escaped(c.out)) << c.line;
    }
  }
};

TEST_F(StorageCliTest, UsageForAMissingUnknownOrBadArgument) {
  with_console([this](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a.txt", "hello"));
    // Covers a missing command or path, an unknown command, a wrong-case name ("List"), an
    // unclosed quote, a count that is absent, not a number or negative, and a missing second path.
    expect_outputs(terminal, {
                                 {"storage", kUsage},
                                 {"storage list", kUsage},
                                 {"storage frob /ext", kUsage},
                                 {"storage List /ext", kUsage},
                                 {"storage read \"/ext/a.txt", kUsage},
                                 {"storage read_chunks /ext/a.txt", kUsage},
                                 {"storage read_chunks /ext/a.txt x", kUsage},
                                 {"storage write_chunk /ext/a.txt", kUsage},
                                 {"storage write_chunk /ext/a.txt -1", kUsage},
                                 {"storage copy /ext/a.txt", kUsage},
                                 {"storage rename /ext/a.txt", kUsage},
                                 {"storage extract /ext/a.tar", kUsage},
                             });
    // The refused write, copy and rename lines must not have touched the file they named.
    EXPECT_EQ(read_file(storage, "/ext/a.txt"), "hello");
  });
}

TEST_F(StorageCliTest, ShortAnswersAndStorageErrors) {
  with_console([this](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a.txt", "hello"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
    const std::string not_exist = "Storage error: file/dir not exist\r\n";
    // The file and folder made above are what separate the good rows from the failing ones: "mkdir
    // /ext/d" fails because the folder exists. A block size of 0 prints the size and an empty line
    // with no "Ready?" wait, which is why it can be run from this table.
    expect_outputs(terminal, {
                                 {"storage list /", "\t[D] bkp\r\n\t[D] ext\r\n"},
                                 {"storage list /ext/d", "\tEmpty\r\n"},
                                 {"storage list /ext/nope", not_exist},
                                 {"storage tree /ext/d", "\tEmpty\r\n"},
                                 {"storage tree /ext/nope", not_exist},
                                 {"storage read /ext/missing.txt", not_exist},
                                 {"storage read /ext/a.txt", "Size: 5\r\nhello\r\n"},
                                 {"storage read_chunks /ext/a.txt 0", "Size: 5\r\n\r\n"},
                                 {"storage read_chunks /ext/missing.txt 4", not_exist},
                                 {"storage md5 /ext/missing.txt", not_exist},
                                 {"storage stat /", "Storage\r\n"},
                                 {"storage stat /ext/a.txt", "File, size: 5b\r\n"},
                                 {"storage stat /ext/d", "Directory\r\n"},
                                 {"storage stat /ext/nope", not_exist},
                                 {"storage stat /nope", "Storage error: invalid name/path\r\n"},
                                 {"storage timestamp /nope", "Invalid arguments\r\n"},
                                 {"storage mkdir /ext/d", "Storage error: file/dir already exist\r\n"},
                                 {"storage mkdir /bkp/x", "Storage error: access denied\r\n"},
                                 {"storage remove /ext/nope", not_exist},
                                 {"storage copy /ext/nope /ext/b", not_exist},
                                 {"storage write /bkp/w.txt", "Storage error: access denied\r\n"},
                                 {"storage write_chunk /bkp/w.txt 3", "Storage error: access denied\r\n"},
                                 {"storage extract /ext/nope.tar /ext/out", "Failed to open archive\r\n"},
                             });
  });
}

TEST_F(StorageCliTest, StatInfoAndTimestampShowTheServicesFigures) {
  with_console([](PipeTerminal& terminal, Storage* storage) {
    // Holds iterators into the string it was matched against, so each match is made on a named
    // `out` that outlives the reads of `m`. After the loop it is stale until the next match
    // refills it.
    std::smatch m;
    for (const char* root : {"/ext", "/bkp"}) {
      uint64_t total = 0, free_space = 0;
      bool read_only = false;
      ASSERT_EQ(storage_common_fs_info(storage, root, &total, &free_space, &read_only), FSE_OK);
      const std::string out = run(terminal, std::string("storage stat ") + root);
      ASSERT_TRUE(std::regex_match(out, m, std::regex("Storage(, read-only)?, (\\d+)KiB total, (\\d+)KiB free\r\n")))
          << PipeTerminal::escaped(out);
      EXPECT_EQ(m[1].matched, read_only) << root;
      // The service reports bytes and the command shows KiB, rounded down by integer division:
      // 2047 bytes would show as 1.
      EXPECT_EQ(std::stoull(m[2]), total / 1024) << root;
      EXPECT_EQ(std::stoull(m[3]), free_space / 1024) << root;
    }

    SDInfo info{};
    ASSERT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
    const std::string out = run(terminal, "storage info /ext");
    ASSERT_TRUE(
        std::regex_match(out, m,
                         std::regex("Label: [^\r]*\r\nType: ([^\r]+)\r\nTotal: (\\d+)KiB\r\n"
                                    "Free: (\\d+)KiB\r\nUsed: (\\d+)KiB\r\nID: [0-9a-f]{2}[^\r]* v\\d+\\.\\d+\r\n"
                                    "SN: [0-9a-f]{4,} \\d{2}/\\d+\r\n")))
        << PipeTerminal::escaped(out);
    EXPECT_EQ(m[1].str(), sd_api_get_fs_type_text(info.fs_type));
    EXPECT_EQ(std::stoul(m[2]), info.kb_total);
    EXPECT_EQ(std::stoul(m[3]), info.kb_free);
    // Used room isn't a field of its own in this comparison; it must equal total less free, both
    // already in KiB.
    EXPECT_EQ(std::stoul(m[4]), info.kb_total - info.kb_free);

    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
    uint32_t stamp = 0;
    ASSERT_EQ(storage_common_timestamp(storage, "/ext", &stamp), FSE_OK);
    // Nothing named "anything" was created, yet the command answers with the stamp of "/ext": the
    // figure belongs to the storage and not to the file in the path.
    EXPECT_EQ(run(terminal, "storage timestamp /ext/anything"), "Timestamp " + std::to_string(stamp) + "\r\n");
  });
}

TEST_F(StorageCliTest, MkdirCopyRenameAndRemove) {
  with_console([this](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a.txt", "hello"));
    // One continuous story: the copy goes to a quoted path with a space, the rename takes it away
    // from there, and the listing shows only the new name. The folder can't be removed while b.txt
    // is in it, and the same line succeeds once the file is gone.
    expect_outputs(terminal, {
                                 {"storage mkdir /ext/docs", ""},
                                 {"storage copy /ext/a.txt \"/ext/docs/my copy.txt\"", ""},
                                 {"storage rename \"/ext/docs/my copy.txt\" /ext/docs/b.txt", ""},
                                 {"storage list /ext/docs", "\t[F] b.txt 5b\r\n"},
                                 {"storage remove /ext/docs", "Storage error: access denied\r\n"},
                                 {"storage remove /ext/docs/b.txt", ""},
                                 {"storage remove /ext/docs", ""},
                                 {"storage copy /ext/a.txt /ext/c.txt", ""},
                             });
    EXPECT_FALSE(storage_common_exists(storage, "/ext/docs"));
    EXPECT_EQ(read_file(storage, "/ext/c.txt"), "hello");
  });
  // Looks again after the console has closed, through the fixture's helpers instead of the service
  // calls used above.
  EXPECT_EQ(ext_read("c.txt"), "hello");
  EXPECT_EQ(ext_list("docs").find("b.txt"), std::string::npos);
}

// Each command that reads, writes, creates, removes, moves or unpacks over a
// file of the trust list (or removes, moves or unpacks over a folder holding
// one) is refused on a console over the network, in every form of the path;
// names, sizes and room are still shown. The device's own console may do all
// of it.
TEST_F(StorageCliTest, AConsoleOverTheNetworkKeepsOffTheTrustList) {
  const char* const kRefused = "Refused: the trust list's files are kept from consoles over the network\r\n";
  const std::vector<std::string> listed = {
      "/ext/apps_data/wifi/settings.json",
      "/ext/apps_data/web_server/access.json",
      "/ext/apps_data/mqtt_client/config.json",
      "/ext/apps_data/mqtt_client/session.json",
      "/ext/apps_assets/mqtt_client/device.key",
      "/ext/apps_assets/mqtt_client/ca_bundle.crt",
      "/ext/apps_data/update_checker/config.json",
      "/ext/apps_assets/ca/cacert.pem",
      "/ext/.sys_update.txt",
      "/ext/update/upload.tar",
  };
  // Five spellings of the first listed file: other case, a doubled slash, a "." step with a
  // trailing dot, FAT short names and a backslash. A short name is the first six letters, "~1" and
  // three letters of the extension, so settings.json becomes SETTIN~1.JSO. A check that compared
  // plain text would miss them.
  const std::vector<std::string> forms = {"/ext/APPS_DATA/WIFI/SETTINGS.JSON", "/ext/apps_data//wifi/settings.json",
                                          "/ext/apps_data/wifi/./settings.json.", "/ext/APPS_D~1/wifi/SETTIN~1.JSO",
                                          "\"/ext/apps_data/wifi\\settings.json\""};
  // clang-format off
  const std::vector<std::string> on_a_file = {
      "storage read %s", "storage read_chunks %s 4", "storage md5 %s", "storage write_chunk %s 3",
      "storage write %s", "storage copy %s /ext/stolen", "storage copy /ext/mine.txt %s",
      "storage rename %s /ext/stolen", "storage rename /ext/mine.txt %s", "storage remove %s",
      "storage mkdir %s/x", "storage extract %s /ext/out",
  };
  // "/ext/mine.tar" is never created, so an extract that got as far as opening it would answer
  // "Failed to open archive" instead. Expecting the refusal shows that the destination is checked
  // first. For `format` it likewise shows that the refusal comes before the question.
  const std::vector<std::string> on_a_holder = {
      "storage remove %s", "storage rename %s /ext/stolen", "storage copy %s /ext/stolen",
      "storage extract /ext/mine.tar %s", "storage format %s",
  };
  // clang-format on
  auto line = [](const std::string& pattern, const std::string& path) {
    // Swaps the path in for the first "%s" only, so each pattern must hold exactly one; without
    // any, `find` returns npos and `replace` throws.
    std::string text = pattern;
    text.replace(text.find("%s"), 2, path);
    return text;
  };
  with_console(
      [&](PipeTerminal& terminal, Storage* storage) {
        // Parents stand before their children, as each call makes one level. The results aren't
        // checked here; a folder that is missing makes the `write_file` assertion below fail.
        for (const char* folder : {"/ext/apps_data", "/ext/apps_data/wifi", "/ext/apps_data/web_server",
                                   "/ext/apps_data/mqtt_client", "/ext/apps_assets", "/ext/apps_assets/mqtt_client",
                                   "/ext/apps_data/update_checker", "/ext/apps_assets/ca", "/ext/update"}) {
          storage_simply_mkdir(storage, folder);
        }
        // Each file's content names its own path, so the comparison after the commands also
        // catches one listed file ending up in place of another.
        for (const std::string& path : listed) ASSERT_TRUE(write_file(storage, path.c_str(), "secret of " + path));
        ASSERT_TRUE(write_file(storage, "/ext/mine.txt", "mine"));
        std::vector<std::string> paths = listed;
        paths.insert(paths.end(), forms.begin(), forms.end());
        // Ten listed paths and five spellings against twelve patterns make 180 commands, all
        // expected to end in the same refusal.
        for (const std::string& path : paths) {
          for (const std::string& pattern : on_a_file) {
            const std::string command = line(pattern, path);
            EXPECT_EQ(PipeTerminal::escaped(run(terminal, command)), PipeTerminal::escaped(kRefused)) << command;
          }
        }
        // Folders at different depths above the listed files, up to the root itself, plus one in
        // other case with a trailing slash. Acting on any of them would take the files inside
        // along.
        for (const char* path : {"/ext/apps_data/wifi", "/ext/apps_data", "/ext", "/ext/APPS_DATA/", "/"}) {
          for (const std::string& pattern : on_a_holder) {
            const std::string command = line(pattern, path);
            EXPECT_EQ(PipeTerminal::escaped(run(terminal, command)), PipeTerminal::escaped(kRefused)) << command;
          }
        }
        for (const std::string& path : listed) EXPECT_EQ(read_file(storage, path.c_str()), "secret of " + path);
        EXPECT_EQ(read_file(storage, "/ext/mine.txt"), "mine");
        // Several patterns above name this path as their destination, so its absence shows that no
        // copy or move got through.
        EXPECT_FALSE(storage_common_exists(storage, "/ext/stolen"));
        // Names and sizes are no secret; files beside the listed ones are the user's.
        EXPECT_EQ(run(terminal, "storage stat /ext/apps_data/wifi/settings.json"), "File, size: 43b\r\n");
        EXPECT_NE(run(terminal, "storage list /ext/apps_data/wifi").find("settings.json"), std::string::npos);
        // Typed by hand because the command stops at "Ready" for its data. The file lies in the
        // same folder as a listed one and must still be writable and readable, so the rule works
        // by file and not by folder.
        terminal.type("storage write_chunk /ext/apps_data/wifi/notes.txt 4\r");
        terminal.read_until("Ready\r\n");
        terminal.type("note");
        terminal.read_until(">: ");
        EXPECT_EQ(run(terminal, "storage read /ext/apps_data/wifi/notes.txt"), "Size: 4\r\nnote\r\n");
      },
      600'000, true);
  // The device's own console: the owner's tool.
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    EXPECT_EQ(run(terminal, "storage read /ext/apps_data/wifi/settings.json"),
              "Size: 43\r\nsecret of /ext/apps_data/wifi/settings.json\r\n");
    EXPECT_EQ(run(terminal, "storage remove /ext/update/upload.tar"), "");
    EXPECT_FALSE(storage_common_exists(storage, "/ext/update/upload.tar"));
  });
}

TEST_F(StorageCliTest, Md5AgreesWithMd5sum) {
  std::string bytes;
  for (int i = 0; i < 1500; i++) bytes.push_back(static_cast<char>((i * 7919 + i / 3) & 0xff));
  const std::string host = dir_ + "/bytes.bin";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before `md5sum` reads it.
  std::ofstream(host, std::ios::binary) << bytes;
  // `md5sum` prints the 32 hex digits first and then the file name, so the cut leaves the bare
  // digest.
  const std::string expected = shell("md5sum '" + host + "'").substr(0, 32);
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/bytes.bin", bytes));
    EXPECT_EQ(run(terminal, "storage md5 /ext/bytes.bin"), expected + "\r\n");
  });
}

TEST_F(StorageCliTest, ReadPrintsEveryByteAndReadChunksWaitsForAKeyPerBlock) {
  std::string bytes;
  // Values 0 to 255 and then 0 to 43 again. CR is followed by 14 and not by LF, so the data can't
  // contain the "\r\n>: " that `run` looks for and cut the reading short.
  for (int i = 0; i < 300; i++) bytes.push_back(static_cast<char>(i % 256));  // NULs, CR, LF and Ctrl+C too
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/bytes.bin", bytes));
    ASSERT_TRUE(write_file(storage, "/ext/a.txt", "hello"));
    EXPECT_EQ(run(terminal, "storage read /ext/bytes.bin"), "Size: 300\r\n" + bytes + "\r\n");

    // Five bytes in blocks of two come as "he", "ll" and "o", with a "Ready?" before each. The
    // first is read here, the loop answers two and reads the next two, and the "x" after it
    // releases the last block. Space and "x" both serve as the key.
    terminal.type("storage read_chunks /ext/a.txt 2\r");
    std::string out = terminal.read_until("Ready?\r\n");
    for (int i = 0; i < 2; i++) {
      // Reading for 50 ms with nothing arriving shows that the block is held back until the key.
      EXPECT_EQ(terminal.read_for(50), "");  // nothing until a key
      terminal.type(" ");
      out += terminal.read_until("Ready?\r\n");
    }
    terminal.type("x");
    out += terminal.read_until("\r\n>: ");
    EXPECT_EQ(PipeTerminal::escaped(out),
              PipeTerminal::escaped("storage read_chunks /ext/a.txt 2\r\nSize: 5\r\n\r\nReady?\r\nhe\r\nReady?\r\nll"
                                    "\r\nReady?\r\no\r\n\r\n>: "));
  });
}

TEST_F(StorageCliTest, WriteChunkAppendsExactlyTheCountedBytes) {
  with_console([](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a.bin", "ab"));
    terminal.type("storage write_chunk /ext/a.bin 5\r");
    terminal.read_until("Ready\r\n");
    // The length is given because the data contains a NUL, at which a plain literal would end.
    // Ctrl+C (\x03) is ordinary data here, unlike in `write`; the two bytes already in the file
    // plus these five make the seven expected.
    terminal.type(std::string("\r\n\x03\0z", 5));
    terminal.read_until("\r\n>: ");
    EXPECT_EQ(read_file(storage, "/ext/a.bin"), std::string("ab\r\n\x03\0z", 7));
  });
}

// Typed text is echoed and appended when Ctrl+C ends it.
TEST_F(StorageCliTest, WriteAppendsTheTypedTextOnCtrlC) {
  const std::string intro = "Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n";
  std::string text;
  for (int i = 0; i < 1000; i++) text.push_back(static_cast<char>('a' + i % 26));
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/w.txt", "0123456789"));
    // The first pass types nothing and must leave the file at 10 bytes; the second adds 1000 for
    // 1010. This only adds up because the empty pass appends nothing.
    for (size_t count : {size_t{0}, size_t{1000}}) {
      terminal.type("storage write /ext/w.txt\r");
      terminal.read_until(intro);
      for (size_t at = 0; at < count; at += 250) {
        terminal.type(text.substr(at, 250));
        // Waits for the echo of each 250-byte piece before sending the next, so input never runs
        // far ahead of the command. The equality also shows that nothing but the typed text is
        // echoed.
        EXPECT_EQ(terminal.read_until(text.substr(at, 250)), text.substr(at, 250));
      }
      terminal.type("\x03");
      EXPECT_EQ(PipeTerminal::escaped(terminal.read_until("\r\n>: ")), "\\r\\n\\r\\n>: ") << count;
      FileInfo info{};
      ASSERT_EQ(storage_common_stat(storage, "/ext/w.txt", &info), FSE_OK);
      EXPECT_EQ(info.size, 10 + count);
    }
  });
  EXPECT_EQ(ext_read("w.txt"), "0123456789" + text);
}

// What was typed before the console went away is kept.
TEST_F(StorageCliTest, WriteKeepsTheTypedTextWhenTheConsoleGoesAway) {
  with_console([](PipeTerminal& terminal, Storage* storage) {
    terminal.type("storage write /ext/w.txt\r");
    terminal.read_until("Ctrl+C.\r\n");
    terminal.type("typed");
    // The echo shows that the command has taken the text in; hanging up before it could lose input
    // that was still on its way.
    terminal.read_until("typed");
    terminal.hang_up();
    // The file is read only after the shell has ended, when the command has finished with it.
    EXPECT_TRUE(terminal.wait_shell_end());
    EXPECT_EQ(read_file(storage, "/ext/w.txt"), "typed");
  });
}

TEST_F(StorageCliTest, ListAndTreeShowFullPathsAndLongNames) {
  const std::string long_name = std::string(251, 'n') + ".txt";  // 255 characters, the longest FAT name
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/d"));
    ASSERT_TRUE(write_file(storage, "/ext/t/f", "12345"));
    ASSERT_TRUE(write_file(storage, "/ext/t/d/g", ""));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/long"));
    ASSERT_TRUE(write_file(storage, ("/ext/long/" + long_name).c_str(), "abc"));

    const std::vector<std::string> list = lines_of(run(terminal, "storage list /ext/t"));
    // Compared as a set, because the order in which a directory gives its entries isn't part of
    // what is tested.
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), (std::set<std::string>{"\t[D] d", "\t[F] f 5b"}));
    EXPECT_EQ(run(terminal, "storage list /ext/long"), "\t[F] " + long_name + " 3b\r\n");
    EXPECT_EQ(run(terminal, "storage tree /ext/long"), "\t[F] /ext/long/" + long_name + " 3b\r\n");

    // Pre-order: a directory's own line, then its contents.
    const std::vector<std::string> tree = lines_of(run(terminal, "storage tree /ext/t"));
    // The two siblings may come in either order, but g must directly follow its folder d in both.
    const std::vector<std::string> d_first = {"\t[D] /ext/t/d", "\t[F] /ext/t/d/g 0b", "\t[F] /ext/t/f 5b"};
    const std::vector<std::string> f_first = {"\t[F] /ext/t/f 5b", "\t[D] /ext/t/d", "\t[F] /ext/t/d/g 0b"};
    EXPECT_TRUE(tree == d_first || tree == f_first) << PipeTerminal::escaped(run(terminal, "storage tree /ext/t"));

    const std::string all = run(terminal, "storage tree /");
    const size_t ext = all.find("\t[D] ext\r\n");
    // `rfind` with position 0 tries only the start of the text, so this asks whether the output
    // begins with the bkp line.
    EXPECT_EQ(all.rfind("\t[D] bkp\r\n", 0), 0u) << PipeTerminal::escaped(all);
    ASSERT_NE(ext, std::string::npos);
    EXPECT_GT(all.find("\t[F] /ext/t/d/g 0b\r\n"), ext);
    // No bkp path may appear after the ext line, so everything under bkp has been printed before
    // ext starts.
    EXPECT_EQ(all.find("/bkp", ext), std::string::npos);
  });
}

// Only y/Y acts; n/N cancels; any other key is ignored.
class StorageCliAnswerTest : public StorageCliTest {
 protected:
  // `keys` is sent in one go after the question. `out` is everything between the echoed line and
  // the prompt, question included.
  struct Answer {
    std::string line;
    std::string keys;
    std::string out;
  };
  // Types each line and, once the question is out, the keys.
  void expect_answers(const std::vector<Answer>& answers, bool formats) {
    with_console([&](PipeTerminal& terminal, Storage* storage) {
      ASSERT_TRUE(write_file(storage, "/ext/keep.txt", "kept"));
      for (const Answer& a : answers) {
        terminal.type(a.line + "\r");
        std::string out = terminal.read_until("(y/n)?\r\n");
        EXPECT_EQ(terminal.read_for(50), "");  // it waits for the answer
        terminal.type(a.keys);
        // Gets a much longer limit than other commands, as a format may run between the key and
        // the prompt.
        out += terminal.read_until("\r\n>: ", 600'000);
        EXPECT_EQ(PipeTerminal::escaped(out), PipeTerminal::escaped(a.line + "\r\n" + a.out + "\r\n>: "));
      }
      EXPECT_EQ(storage_file_exists(storage, "/ext/keep.txt"), !formats);
    });
  }
  const std::string mkfs_question = " All data will be lost and device will be rebooted! Are you sure (y/n)?\r\n";
  const std::string format_question = ", All data will be lost! Are you sure (y/n)?\r\n";
};

TEST_F(StorageCliAnswerTest, RefusalsAndCancelsLeaveTheCardAsItWas) {
  // The first two rows say yes and are still refused, which shows that these errors come after the
  // answer. In "x?\r3 N" the five keys before N, Enter among them, neither answer nor print
  // anything.
  expect_answers(
      {
          {"storage format /bkp", "y",
           "Formatting \"/bkp\"" + format_question + "Formatting, please wait...\r\nStorage error: access denied\r\n"},
          {"storage mkfs /ext", "Y",
           "Creating filesystem on \"/ext\"." + mkfs_question +
               "Creating filesystem, please wait...\r\nStorage error: invalid name/path\r\n"},
          {"storage mkfs /", "n", "Creating filesystem on \"/\"." + mkfs_question + "Cancelled.\r\n"},
          {"storage format /ext", "x?\r3 N", "Formatting \"/ext\"" + format_question + "Cancelled.\r\n"},
      },
      false);
}

TEST_F(StorageCliAnswerTest, FormatEmptiesTheStorageAfterY) {
  // The "q" is passed over and the capital Y acts.
  expect_answers(
      {
          {"storage format /ext", "qY",
           "Formatting \"/ext\"" + format_question +
               "Formatting, please wait...\r\nPatition was successfully formatted.\r\n"},
      },
      true);
  EXPECT_EQ(ext_list(""), "");
}

using BigBackupCliTest = BigBackup<StorageCliTest>;

// After the start check refused the backup, formatting "/ext" from the
// console makes it usable at once.
TEST_F(BigBackupCliTest, FormatAfterAFailedStartCheckMountsTheStorage) {
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    EXPECT_EQ(run(terminal, "storage stat /ext"), "Storage error: filesystem not ready\r\n");
    terminal.type("storage format /ext\r");
    terminal.read_until("(y/n)?\r\n");
    terminal.type("y");
    // The question was already consumed above, so unlike in `expect_answers` the expected text
    // starts with the progress line.
    EXPECT_EQ(PipeTerminal::escaped(terminal.read_until("\r\n>: ", 600'000)),
              PipeTerminal::escaped("Formatting, please wait...\r\nPatition was successfully formatted.\r\n\r\n>: "));
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    // Creating and listing a folder in the same console session shows that the storage was mounted
    // without a restart.
    EXPECT_EQ(run(terminal, "storage mkdir /ext/d"), "");
    EXPECT_EQ(run(terminal, "storage list /ext"), "\t[D] d\r\n");
  });
  EXPECT_EQ(ext_list(""), "d\n");
}

TEST_F(StorageCliTest, FormatAndMkfsDoNothingWhenTheConsoleGoesAway) {
  for (const char* line : {"storage format /ext\r", "storage mkfs /\r"}) {
    with_console([&](PipeTerminal& terminal, Storage* storage) {
      storage_backup_set_readonly(storage, false);  // so that mkfs could act
      ASSERT_TRUE(write_file(storage, "/ext/keep.txt", "kept"));
      terminal.type(line);
      terminal.read_until("(y/n)?\r\n");
      // A key that doesn't answer, so the question is still open when the console goes away.
      terminal.type("?");
      terminal.hang_up();
      EXPECT_TRUE(terminal.wait_shell_end());
      // Leaves time for a format that had wrongly been started to show its effect before the file
      // is read.
      kova_delay_ms(1000);
      EXPECT_EQ(read_file(storage, "/ext/keep.txt"), "kept") << line;
    });
  }
}

// A new file system, a fresh non-volatile block, then a reset of the chip.
TEST_F(StorageCliTest, MkfsCreatesTheFileSystemsResetsTheNvmAndReboots) {
  // The statement runs in a child process, because the reset ends the process with its own exit
  // code. Only that code, the text on stderr and what is left on the card reach the parent, so the
  // child reports its findings by printing them.
  EXPECT_EXIT(
      {
        with_console([](PipeTerminal& terminal, Storage* storage) {
          storage_backup_set_readonly(storage, false);
          // Set beforehand so that the 0 printed later means that mkfs cleared it, not that it had
          // been clear all along.
          kova_hal_nvm_set_flag(KovaHalNvmFlagDetailedFilename);
          // Exits with a code other than the reset's, so a failed set-up can't pass for a reboot.
          if (!write_file(storage, "/ext/gone.txt", "x")) _exit(1);
          terminal.type("storage mkfs /\r");
          terminal.read_until("(y/n)?\r\n");
          terminal.type("y");
          const std::string out = terminal.read_until("Rebooting...\r\n", 600'000);
          // The record is fresh before the reset.
          fprintf(stderr, "[%s] flag %d\n", PipeTerminal::escaped(out).c_str(),
                  kova_hal_nvm_is_flag_set(KovaHalNvmFlagDetailedFilename));
          // Keeps the child alive while the reset is on its way; if none comes, the exit below
          // fails the test.
          kova_delay_ms(10'000);
        });
        _exit(1);  // no reset came
      },
      ::testing::ExitedWithCode(kHostExitResetBase + HostResetSoftware),
      "please wait\\.\\.\\.\\\\r\\\\nFilesystem was successfully created\\.\\\\r\\\\nRebooting\\.\\.\\.\\\\r\\\\n] "
      "flag 0");
  // The card the reset left behind: an empty "/ext".
  EXPECT_EQ(ext_list(""), "");
}

// Archives are made on the host with the real `bsdtar` and copied to the card as bytes, so the
// extractor is tested against another program's output.
class StorageCliExtractTest : public StorageCliTest {
 protected:
  // Builds an archive with bsdtar from `script` (run in a fresh folder) and
  // puts it on the card as `card_path`.
  std::string make_tar(const std::string& script) {
    // Returns the archive's bytes; the tests write them to "/ext/a.tar" themselves. The script
    // runs in "in" and must leave its result one level up as "a.tar".
    const std::string work = dir_ + "/tar";
    shell("rm -rf '" + work + "' && mkdir -p '" + work + "/in'");
    const std::string out = shell("cd '" + work + "/in' && " + script);
    // The script is expected to print nothing, so output from a failing step is reported here with
    // the script that caused it.
    EXPECT_EQ(out, "") << script;
    return host_file(work + "/a.tar");
  }
};

TEST_F(StorageCliExtractTest, ExtractListsAndWritesEveryEntry) {
  const std::string tar = make_tar(
      "mkdir -p pkg/sub && printf hello > pkg/a.txt && printf 12345678 > pkg/sub/b.bin && "
      "bsdtar -cf ../a.tar --format ustar pkg");
  ASSERT_FALSE(tar.empty());
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a.tar", tar));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out"));
    const std::string out = run(terminal, "storage extract /ext/a.tar /ext/out");
    EXPECT_TRUE(std::regex_search(out, std::regex("^Unpacking to /ext/out\r\n")));
    EXPECT_TRUE(std::regex_search(out, std::regex("\r\nDecompression success in \\d+ ticks \r\n$")))
        << PipeTerminal::escaped(out);
    // These are regular expressions: "/?" accepts a folder name with or without its closing slash.
    // Each is searched for on its own, so the order of the entries is left open.
    for (const char* entry : {"\tD pkg/?\r\n", "\tD pkg/sub/?\r\n", "\tF pkg/a.txt\r\n", "\tF pkg/sub/b.bin\r\n"}) {
      EXPECT_TRUE(std::regex_search(out, std::regex(entry))) << entry << PipeTerminal::escaped(out);
    }
    EXPECT_EQ(read_file(storage, "/ext/out/pkg/a.txt"), "hello");
    EXPECT_EQ(read_file(storage, "/ext/out/pkg/sub/b.bin"), "12345678");
  });
}

// The tar layer refuses names that leave the destination.
TEST_F(StorageCliExtractTest, ExtractOfAHostileArchiveFailsAndWritesNothingOutside) {
  // `-P` makes `bsdtar` keep the "../" in the stored name. Unpacked into "/ext/out", "../evil"
  // would land at "/ext/evil", the path checked below.
  const std::string tar = make_tar("mkdir -p ../x && printf evil > ../evil && bsdtar -cPf ../a.tar ../evil");
  // Makes sure the archive really holds the outward name; if it had been stripped, the test would
  // no longer exercise the refusal.
  ASSERT_NE(shell("bsdtar -tPf '" + dir_ + "/tar/a.tar'").find("../evil"), std::string::npos);
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a.tar", tar));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out"));
    const std::string out = run(terminal, "storage extract /ext/a.tar /ext/out");
    EXPECT_TRUE(std::regex_search(out, std::regex("^Unpacking to /ext/out\r\n")));
    EXPECT_TRUE(std::regex_search(out, std::regex("\r\nDecompression failed in \\d+ ticks \r\n$")))
        << PipeTerminal::escaped(out);
    EXPECT_FALSE(storage_common_exists(storage, "/ext/evil"));
    EXPECT_EQ(run(terminal, "storage list /ext/out"), "\tEmpty\r\n");
  });
}

}  // namespace
