// The files that steer what the device trusts or that hold its secrets: the
// Wi-Fi settings, the API's access settings, the cloud client's settings,
// session, certificates, key and CA bundle, the update checker's settings,
// the CA bundle of fetch, the update pointer file, the update folder and the
// co-processor's backup. Every path a remote peer names (the storage API,
// the cloud relay through it, the TCP console) is looked up here; the
// services that own these files write them through their own calls.
//
// How it works. A path is taken as the storage service takes it: "/data"
// and "/assets" stand for the caller's application folders, "/" and "\"
// both separate names, empty names and "." are skipped, ".." goes up, and
// trailing dots and spaces are dropped. The card's file system ignores
// letter case and answers 8.3 aliases ("APPS_D~1"): names are compared
// without ASCII case, and a name that may be an alias (a "~" or a byte
// outside ASCII) is taken as matching.
#pragma once

#include <cstdint>
#include <string_view>

typedef enum : uint8_t {
  TrustFilesNone = 0,    // outside the list
  TrustFilesHolder = 1,  // a folder on the way to an entry of the list
  TrustFilesListed = 2,  // an entry of the list, or inside a listed folder
} TrustFilesKind;

// What `path` is to the list; `appid` is the caller's application id (what
// "/data" and "/assets" stand for).
TrustFilesKind trust_files_kind(std::string_view path, std::string_view appid);

// What a remote peer would do with a path.
typedef enum : uint8_t {
  TrustFilesUseContent = 0,  // read, write or create it
  TrustFilesUseTree = 1,     // remove, move, copy or pack it with all it holds, or unpack over it
} TrustFilesUse;

// Whether the list keeps `path` from a remote peer for that use: its
// entries from every use, the folders that hold them from a tree's.
bool trust_files_keeps(std::string_view path, std::string_view appid, TrustFilesUse use);
