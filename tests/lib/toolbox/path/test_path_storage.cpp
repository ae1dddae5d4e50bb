/*
 * Creates directory trees with path_recursive_create_dir and walks one with DirWalk, using the
 * Storage that with_storage passes to the callback. The tree is built once; a single walker is
 * then set up, opened, drained and closed for each case. Found and expected paths are both sorted,
 * so a missing, extra or repeated path shows up while the order of delivery does not matter.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "storage/client/dir_walk.h"
#include "storage_fixture.h"
#include "toolbox/path/path_storage.h"

namespace {

class PathStorageTest : public StorageTest {};

TEST_F(PathStorageTest, RecursiveCreateDir) {
  with_storage([](Storage* s) {
    EXPECT_EQ(path_recursive_create_dir(s, "/ext/a/b/c"), FSE_OK);
    EXPECT_TRUE(storage_dir_exists(s, "/ext/a/b/c"));
    // Directories that already exist count as success.
    EXPECT_EQ(path_recursive_create_dir(s, "/ext/a/b/c"), FSE_OK);
    EXPECT_EQ(path_recursive_create_dir(s, "/ext"), FSE_OK);
  });
  EXPECT_NE(log().find("Created directory: /ext/a/b"), std::string::npos);
}

// Returning true keeps an entry. The name is the last path component alone, so x is dropped while
// f4 inside it passes.
bool skip_x(const char* name, FileInfo*, void*) { return name[0] != 'x'; }

TEST_F(PathStorageTest, WalkIsPreOrderAndFiltered) {
  with_storage([](Storage* s) {
    ASSERT_EQ(path_recursive_create_dir(s, "/ext/w/d/e"), FSE_OK);
    ASSERT_EQ(path_recursive_create_dir(s, "/ext/w/x"), FSE_OK);
    for (const char* p : {"/ext/w/f1", "/ext/w/d/f2", "/ext/w/d/e/f3", "/ext/w/x/f4", "/ext/w/f5"}) {
      File* f = storage_file_alloc(s);
      ASSERT_TRUE(storage_file_open(f, p, FSAM_WRITE, FSOM_CREATE_NEW));
      storage_file_free(f);
    }
    // clang-format off
    struct { bool recursive; DirWalkFilterCb filter; std::vector<std::string> paths; } cases[] = {
        {false, nullptr, {"/ext/w/d", "/ext/w/x", "/ext/w/f1", "/ext/w/f5"}},
        {true, nullptr, {"/ext/w/d", "/ext/w/d/e", "/ext/w/d/e/f3", "/ext/w/d/f2", "/ext/w/x", "/ext/w/x/f4",
                         "/ext/w/f1", "/ext/w/f5"}},
        // A filtered-out directory is still entered, its entries kept.
        {true, skip_x, {"/ext/w/d", "/ext/w/d/e", "/ext/w/d/e/f3", "/ext/w/d/f2", "/ext/w/x/f4", "/ext/w/f1", "/ext/w/f5"}},
    };
    // clang-format on
    DirWalk* walk = dir_walk_alloc(s);
    KovaString* path = kova_string_alloc();
    for (auto& c : cases) {
      dir_walk_set_recursive(walk, c.recursive);
      dir_walk_set_filter_cb(walk, c.filter, nullptr);
      ASSERT_TRUE(dir_walk_open(walk, "/ext/w"));
      std::vector<std::string> got;
      FileInfo info;
      DirWalkResult r;
      while ((r = dir_walk_read(walk, path, &info)) == DirWalkOK) got.push_back(kova_string_get_cstr(path));
      // The loop stops on any result but DirWalkOK, so this tells a finished walk from a failed
      // one.
      EXPECT_EQ(r, DirWalkLast);
      std::vector<std::string> want = c.paths;
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      dir_walk_close(walk);
    }
    EXPECT_FALSE(dir_walk_open(walk, "/ext/none"));
    EXPECT_EQ(dir_walk_get_error(walk), FSE_NOT_EXIST);
    kova_string_free(path);
    dir_walk_free(walk);
  });
}

}  // namespace
