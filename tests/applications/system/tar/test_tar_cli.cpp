// The console command "tar" on a card of the storage service, with the
// distribution's GNU tar and bsdtar as the peers on this computer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_registry.h"
#include "kova/core/record.h"
#include "pipe_terminal.h"
#include "run_command.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "tar/tar_cli.h"

namespace {

// Expected when arguments are missing or the command letter is unknown. No "RET:" line follows it,
// unlike the refusals further down.
const char kUsage[] =
    "Usage:\r\n"
    "tar <cmd> <path> <args>\r\n"
    "The path must start with /bkp or /ext\r\n"
    "Cmd list:\r\n"
    "\tc\t - Compress directory to tar archive, <path> is the destination path, <args> is the source directory\r\n"
    "\tx\t - Extract files from tar archive, <path> is the tar file path, <args> is the destination directory\r\n";

// A tree of files, by path below its folder.
using Tree = std::map<std::string, std::string>;

// The files cover an empty one, one with bytes that are not text, a name with spaces, nested
// folders, and one that spans many tar blocks. The lines add up to exactly 40,000 bytes, which is
// 78 blocks of 512 and 64 bytes more, so the last block needs padding.
Tree sample_tree() {
  std::string big;
  for (int i = 0; big.size() < 40'000; i++) big += "line " + std::to_string(i) + "\n";
  return {{"a.txt", "hello"},
          {"empty.bin", ""},
          {"sub/b.bin", std::string("\0\1\2\3\xff", 5)},
          {"sub/deeper/big.txt", big},
          {"a name with spaces.txt", "spaced"}};
}

// Reads in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string and no error, so a caller that needs the file has to check for that.
std::string host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_host_tree(const std::string& dir, const Tree& tree) {
  for (const auto& [path, bytes] : tree) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a tar program reads them.
    std::ofstream(dir + "/" + path, std::ios::binary) << bytes;
  }
}

// Keys are paths relative to dir, in the form Tree uses, so the result compares directly with the
// tree that was packed. Folders are skipped, but an extra, missing or changed file makes the two
// differ.
Tree read_host_tree(const std::string& dir) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      tree[std::filesystem::relative(entry.path(), dir).string()] = host_file(entry.path().string());
    }
  }
  return tree;
}

// The tree on the card, its folders made first.
void put_tree(Storage* storage, const std::string& dir, const Tree& tree) {
  // The results of the mkdir calls are not checked, as a folder may be asked for twice: "sub"
  // comes up for both files below it. A folder that is really missing shows when the file is
  // written.
  storage_simply_mkdir(storage, dir.c_str());
  for (const auto& [path, bytes] : tree) {
    // Makes the parents from the top down: "sub/deeper/big.txt" stops at its two slashes and makes
    // "sub", then "sub/deeper". The end++ steps past the slash just found, or the search would
    // find it again for ever.
    for (size_t end = 0; (end = path.find('/', end)) != std::string::npos; end++) {
      storage_simply_mkdir(storage, (dir + "/" + path.substr(0, end)).c_str());
    }
    // A failed assertion leaves this helper but not the test that called it; the caller goes on
    // with an incomplete tree.
    ASSERT_TRUE(storage_test_put(storage, dir + "/" + path, bytes)) << path;
  }
}

class TarCliTest : public StorageTest {
 protected:
  // A console whose registry holds the command as the table row has it.
  void with_console(std::function<void(PipeTerminal&, Storage*)> body) {
    with_storage([&](Storage* storage) {
      CliRegistry* registry = cli_registry_alloc();
      cli_registry_add_command_ex(registry, "tar", CliCommandFlagDefault, tar_command, nullptr, 2048);
      {
        // The inner scope ends the terminal before the registry it uses is freed.
        PipeTerminal terminal(registry);
        // Takes the first prompt out of the pipe, so that the output of the first command does not
        // begin with the console's greeting.
        terminal.read_until(">: ");
        body(terminal, storage);
      }
      cli_registry_free(registry);
    });
  }

  // Gives an empty folder on this computer. Whatever an earlier run left is removed first, because
  // the tests compare whole folders and a stale file would count as a difference.
  std::string work(const std::string& name) {
    const std::string path = dir_ + "/host-" + name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }

  // The command's output; its last line must be the result.
  std::string run_tar(PipeTerminal& terminal, const std::string& line, bool ok) {
    const std::string out = terminal.run(line);
    // This is an expectation and not an assertion, so the output is still returned and the
    // caller's own checks run after a wrong result.
    EXPECT_TRUE(out.ends_with(ok ? "RET: 0\r\n" : "RET: 1\r\n")) << line << ": " << PipeTerminal::escaped(out);
    return out;
  }
};

TEST_F(TarCliTest, UsageAndRefusedPathsPrintTheirTexts) {
  const std::string red = "\033[31m";
  const std::string reset = "\033[0m";
  struct Case {
    std::string line;
    std::string out;
  };
  // A bare "/ext" is refused as an archive path just like one under /tmp: the path has to name
  // something below the card's root. The last two cases have acceptable paths and fail later, on a
  // folder or an archive that does not exist.
  const std::vector<Case> cases = {
      {"tar", kUsage},
      {"tar c", kUsage},
      {"tar c /ext/a.tar", kUsage},
      {"tar z /ext/a.tar /ext/src", kUsage},
      {"tar c /tmp/a.tar /ext/src", red + "Error: Destination path must start with /ext or /bkp: /tmp/a.tar\r\n" +
                                        reset + "Example: tar c /ext/backup.tar /ext/mydir\r\nRET: 1\r\n"},
      {"tar c /ext /ext/src", red + "Error: Destination path must start with /ext or /bkp: /ext\r\n" + reset +
                                  "Example: tar c /ext/backup.tar /ext/mydir\r\nRET: 1\r\n"},
      {"tar x /ext/a.tar /tmp/out", red + "Error: Source path must start with /ext or /bkp: /tmp/out\r\n" + reset +
                                        "Example: tar x /ext/backup.tar /ext/mydir\r\nRET: 1\r\n"},
      {"tar c /ext/a.tar /ext/missing",
       red + "Error: Destination directory does not exist: /ext/missing\r\n" + reset + "RET: 1\r\n"},
      {"tar x /ext/missing.tar /ext/out", red + "Error: Failed to open archive for reading\r\n" + reset + "RET: 1\r\n"},
  };
  with_console([&](PipeTerminal& terminal, Storage*) {
    for (const Case& c : cases) {
      // Both sides are escaped, so a mismatch shows colour codes and line ends as readable text.
      EXPECT_EQ(PipeTerminal::escaped(terminal.run(c.line)), PipeTerminal::escaped(c.out)) << c.line;
    }
  });
}

// What the device packs, both tar programs of this computer read whole.
TEST_F(TarCliTest, AnArchiveMadeOnTheDeviceIsReadByGnuTarAndBsdtar) {
  const Tree tree = sample_tree();
  std::string archive;
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    put_tree(storage, "/ext/src", tree);
    const std::string out = run_tar(terminal, "tar c /ext/backup.tar /ext/src", true);
    // The duration differs from run to run, so the pattern takes any number of milliseconds but
    // fixes the texts and the colour around them.
    EXPECT_TRUE(std::regex_search(out, std::regex("^Compressing directory /ext/src to /ext/backup.tar\r\n"
                                                  "Compression \033\\[32msuccess\033\\[0m in \\d+ ms \r\n")))
        << PipeTerminal::escaped(out);
    // The bytes are carried out of the console's scope, so the programs of this computer work on
    // them after the storage is closed.
    archive = storage_test_get(storage, "/ext/backup.tar");
  });
  ASSERT_FALSE(archive.empty());
  const std::string host = work("c");
  std::ofstream(host + "/backup.tar", std::ios::binary) << archive;
  for (const char* peer : {"tar", "bsdtar"}) {
    // Each program unpacks into a folder of its own; in a shared one, the files of the first could
    // hide what the second failed to write.
    const std::string out = host + "/" + peer;
    std::filesystem::create_directories(out);
    CommandResult r = run_command(std::string(peer) + " -xf '" + host + "/backup.tar' -C '" + out + "' 2>&1", false);
    EXPECT_EQ(r.status, 0) << peer << ": " << r.output;
    EXPECT_EQ(read_host_tree(out), tree) << peer;
    CommandResult list = run_command(std::string(peer) + " -tf '" + host + "/backup.tar' 2>&1", false);
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("sub/deeper/"), std::string::npos) << list.output;  // the folders have entries
  }
}

// The archive is written inside the folder it packs: it is left out, not
// read while it grows.
TEST_F(TarCliTest, AnArchiveInsideTheFolderItPacksLeavesItselfOut) {
  const Tree tree = sample_tree();
  std::string archive;
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    put_tree(storage, "/ext/src", tree);
    // The archive's own name is in mixed case and two folders below the one being packed, so
    // leaving it out has to work below the top level too.
    run_tar(terminal, "tar c /ext/src/sub/Self.TAR /ext/src", true);
    archive = storage_test_get(storage, "/ext/src/sub/Self.TAR");
  });
  const std::string host = work("self");
  std::ofstream(host + "/self.tar", std::ios::binary) << archive;
  CommandResult list = run_command("tar -tf '" + host + "/self.tar' 2>&1", false);
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(list.output.find("Self.TAR"), std::string::npos) << list.output;
  const std::string out = host + "/out";
  std::filesystem::create_directories(out);
  CommandResult r = run_command("tar -xf '" + host + "/self.tar' -C '" + out + "' 2>&1", false);
  EXPECT_EQ(r.status, 0) << r.output;
  // Leaving the archive out must not cost its neighbours: the files beside it in "sub" are still
  // packed.
  EXPECT_EQ(read_host_tree(out), tree);
}

// One way of making an archive on this computer. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct HostTar {
  const char* name;
  const char* create;  // run in the tree's folder; writes ../in.tar
};

class TarCliExtractTest : public TarCliTest, public ::testing::WithParamInterface<HostTar> {};

// Archives of both programs, with "./" names as `tar -C dir .` writes them,
// unpack into a folder whose parents are made too.
TEST_P(TarCliExtractTest, AHostMadeArchiveUnpacksWhole) {
  const Tree tree = sample_tree();
  const std::string host = work("x");
  write_host_tree(host + "/tree", tree);
  // Runs inside the tree so that the names are relative, while the archive goes one folder up and
  // cannot pack itself. With "." the names begin with "./"; with "*" the shell passes the top
  // names bare, as in "a.txt".
  CommandResult made = run_command("cd '" + host + "/tree' && " + GetParam().create + " 2>&1", false);
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string archive = host_file(host + "/in.tar");
  with_console([&](PipeTerminal& terminal, Storage* storage) {
    ASSERT_TRUE(storage_test_put(storage, "/ext/in.tar", archive));
    // Neither /ext/new nor /ext/new/dest has been made at this point, so the command has to make
    // both.
    const std::string out = run_tar(terminal, "tar x /ext/in.tar /ext/new/dest", true);
    EXPECT_TRUE(std::regex_search(out, std::regex("^Extracting archive /ext/in.tar to /ext/new/dest\r\n"
                                                  "Decompression \033\\[32msuccess\033\\[0m in \\d+ ms \r\n")))
        << PipeTerminal::escaped(out);
    for (const auto& [path, bytes] : tree) {
      EXPECT_EQ(storage_test_get(storage, "/ext/new/dest/" + path), bytes) << path;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Peers, TarCliExtractTest,
                         ::testing::Values(HostTar{"gnu", "tar -cf ../in.tar ."},
                                           HostTar{"gnu_ustar", "tar --format=ustar -cf ../in.tar *"},
                                           HostTar{"bsdtar", "bsdtar -cf ../in.tar ."},
                                           HostTar{"bsdtar_pax", "bsdtar --format pax -cf ../in.tar *"}),
                         [](const auto& peer) { return std::string(peer.param.name); });

// Names that would leave the destination fail the run and write nothing
// outside it.
TEST_F(TarCliTest, ArchivesWhoseNamesWouldEscapeAreRefused) {
  const std::string host = work("evil");
  // ok.txt lies in d/tree and evil.txt one folder above it, so packing from d/tree reaches the
  // second file as "../evil.txt".
  write_host_tree(host + "/d/tree", {{"ok.txt", "fine"}});
  write_host_tree(host + "/d", {{"evil.txt", "evil"}});
  struct Case {
    const char* name;
    std::string create;
  };
  // The -P option keeps names as given; without it the programs would strip or refuse such names
  // and the archive would be harmless. The second case puts "./" before the "..", so that a look
  // at the start of the name is not enough. The third renames ok.txt to an absolute card path,
  // with commas as delimiters because the names hold slashes.
  const Case cases[] = {
      {"parent", "cd '" + host + "/d/tree' && tar -cPf ../../a.tar ok.txt ../evil.txt"},
      {"inner_parent", "cd '" + host + "/d/tree' && bsdtar -cPf ../../a.tar ok.txt ./../evil.txt"},
      {"absolute", "cd '" + host + "/d' && bsdtar -cPf ../a.tar -s ',^tree/ok.txt$,/ext/evil.txt,' tree/ok.txt"},
  };
  for (const Case& c : cases) {
    // All the cases write the same a.tar, so the old one goes first: a command that wrote nothing
    // must not pass with the archive of the case before.
    std::filesystem::remove(host + "/a.tar");
    CommandResult made = run_command(c.create + " 2>&1", false);
    ASSERT_EQ(made.status, 0) << c.name << made.output;
    const std::string archive = host_file(host + "/a.tar");
    ASSERT_FALSE(archive.empty()) << c.name;
    with_console([&](PipeTerminal& terminal, Storage* storage) {
      ASSERT_TRUE(storage_test_put(storage, "/ext/a.tar", archive));
      // The destination is two folders deep, so "../evil.txt" would land in /ext/dest/evil.txt,
      // still on the card, where the check below can see it.
      const std::string out = run_tar(terminal, "tar x /ext/a.tar /ext/dest/inner", false);
      EXPECT_NE(out.find("Decompression \033[31mfailed\033[0m in "), std::string::npos) << PipeTerminal::escaped(out);
      EXPECT_FALSE(storage_common_exists(storage, "/ext/dest/evil.txt")) << c.name;
      EXPECT_FALSE(storage_common_exists(storage, "/ext/evil.txt")) << c.name;
      // Removes what the run left below /ext/dest, so that the next case does not meet it.
      storage_simply_remove_recursive(storage, "/ext/dest");
    });
  }
}

}  // namespace
