// Whole files on the card through the storage client, for tests and fuzz
// targets that put an input on the card and look at what came of it.
#pragma once

#include <string>

#include "storage/client/storage.h"

inline bool storage_test_put(Storage* s, const std::string& path, const std::string& bytes) {
  File* f = storage_file_alloc(s);
  bool ok = storage_file_open(f, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
            storage_file_write(f, bytes.data(), bytes.size()) == bytes.size();
  storage_file_free(f);
  return ok;
}

// The file's bytes; empty when it does not open.
inline std::string storage_test_get(Storage* s, const std::string& path) {
  File* f = storage_file_alloc(s);
  std::string bytes;
  if (storage_file_open(f, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
    bytes.resize(storage_file_size(f));
    bytes.resize(storage_file_read(f, bytes.data(), bytes.size()));
  }
  storage_file_free(f);
  return bytes;
}
