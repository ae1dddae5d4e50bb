// A signed bundle's trust as the installer and the boot-time path read it:
// the manifest's signature against an update key, the manifest's digests,
// the file list and the stage's vector table. The signature holds only for
// the one manifest that key signed (no other bytes pass: nothing is
// forged), the list's entries agree with a model of sha256sum's lines, and
// no heap is left behind.
//
// A signature is taken only in its one canonical encoding, as a model of
// DER re-encoding says, and never with a high S.
//
// Input: one byte, the signature's length N; N bytes of signature; the rest
// is the manifest, read also as a file list and as a stage's first bytes.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_runtime.h"
#include "toolbox/update_lib/update_manifest.h"
#include "toolbox/update_lib/update_verify.h"

namespace {

// A key of the fuzzer's own, and its signature of kSignedManifest (openssl).
constexpr uint8_t kKey[kUpdateKeySize] = {0x04, 0xe8, 0xc9, 0x72, 0x2f, 0x5c, 0xf5, 0x65, 0x97, 0x2a, 0x44, 0xbc, 0xf8,
                                          0x46, 0x7a, 0xff, 0xc1, 0xa0, 0x0d, 0x20, 0xa6, 0xd7, 0x9d, 0x7c, 0x72, 0x8d,
                                          0x75, 0x02, 0xda, 0x2e, 0x2e, 0x87, 0x4d, 0xc5, 0xd9, 0x85, 0x57, 0x4c, 0x18,
                                          0xba, 0x66, 0x1c, 0x5f, 0x65, 0x43, 0x12, 0xf8, 0x8b, 0x21, 0x8d, 0x2c, 0x31,
                                          0x92, 0x27, 0x2e, 0x9c, 0x38, 0x0f, 0x9d, 0xfb, 0x05, 0xeb, 0xa3, 0xd5, 0x00};
constexpr std::string_view kSignedManifest = R"({"version":1,"target":52})";
constexpr uint8_t kSignature[] = {
    0x30, 0x45, 0x02, 0x21, 0x00, 0xef, 0x51, 0xaf, 0xe0, 0xcb, 0x93, 0xdd, 0x33, 0x24, 0xb2, 0x55, 0x09, 0x90,
    0x2f, 0xfd, 0x02, 0x9a, 0x1c, 0x0e, 0x70, 0x74, 0x54, 0xba, 0x4d, 0x83, 0x28, 0x27, 0xec, 0x5d, 0xf2, 0x09,
    0xaa, 0x02, 0x20, 0x3e, 0xc6, 0x7c, 0x85, 0xe0, 0xdf, 0x42, 0x51, 0xb6, 0x3b, 0xbd, 0x72, 0x55, 0x37, 0x93,
    0x8c, 0xb0, 0xa6, 0x94, 0xec, 0xdd, 0xd3, 0x0a, 0x09, 0xfb, 0xb9, 0x7e, 0x20, 0x65, 0xbd, 0x52, 0xc3};

struct Entry {
  std::string path;
  std::string digest;  // 32 bytes
};

bool collect(const char* path, size_t size, const uint8_t digest[kUpdateDigestSize], void* context) {
  static_cast<std::vector<Entry>*>(context)->push_back(
      {std::string(path, size), std::string(reinterpret_cast<const char*>(digest), kUpdateDigestSize)});
  return true;
}

// sha256sum's line as the model reads it; false for any other line.
bool model_line(std::string_view line, Entry* out) {
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return false;
  out->digest.clear();
  for (size_t i = 0; i < 64; i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) || !std::isxdigit(static_cast<unsigned char>(line[i + 1])))
      return false;
    out->digest += static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16));
  }
  std::string_view path = line.substr(66);
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find('\0') != std::string_view::npos ||
      path.find('\r') != std::string_view::npos) {
    return false;
  }
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  out->path = path;
  return true;
}

void check_list(std::string_view text) {
  std::vector<Entry> got;
  const bool ok = updater_files_list_parse(text.data(), text.size(), collect, &got);
  std::vector<Entry> want;
  bool want_ok = true;
  for (std::string_view rest = text; want_ok && !rest.empty();) {
    const size_t end = rest.find('\n');
    Entry e;
    want_ok = end != std::string_view::npos && model_line(rest.substr(0, end), &e);
    if (want_ok) want.push_back(e);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (ok != want_ok) fuzz_fail(ok ? "a file list against the rules was taken" : "a good file list was refused");
  if (ok && got.size() != want.size()) fuzz_fail("the file list's entries differ in number");
  for (size_t i = 0; ok && i < got.size(); ++i) {
    if (got[i].path != want[i].path || got[i].digest != want[i].digest) fuzz_fail("a file list entry differs");
  }
}

// Canonical as a model reads it: the bytes are the shortest DER of two
// positive integers of at most 32 bytes, re-encoded, and S is at most half
// the group's order.
bool model_canonical(const uint8_t* d, size_t n) {
  if (n < 2 || d[0] != 0x30 || d[1] != n - 2) return false;
  std::string again;
  std::string s;
  size_t at = 2;
  for (int i = 0; i < 2; ++i) {
    if (n - at < 2 || d[at] != 0x02 || d[at + 1] > n - at - 2) return false;
    std::string v(reinterpret_cast<const char*>(d + at + 2), d[at + 1]);
    at += 2 + v.size();
    if (v.empty() || (static_cast<uint8_t>(v[0]) & 0x80) != 0) return false;
    const size_t first = v.find_first_not_of('\0');
    if (first == std::string::npos) return false;
    std::string magnitude = v.substr(first);
    if (magnitude.size() > 32) return false;
    if ((static_cast<uint8_t>(magnitude[0]) & 0x80) != 0) magnitude.insert(0, 1, '\0');
    again += '\x02';
    again += static_cast<char>(magnitude.size());
    again += magnitude;
    if (i == 1) s = v.substr(first);
  }
  if (at != n || again != std::string(reinterpret_cast<const char*>(d + 2), n - 2)) return false;
  const std::string half(
      "\x7f\xff\xff\xff\x80\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff\xde\x73\x7d\x56\xd3\x8b\xcf\x42"
      "\x79\xdc\xe5\x61\x7e\x31\x92\xa8",
      32);
  return std::string(32 - s.size(), '\0') + s <= half;
}

// kSignature with S replaced by the order less S: as valid to ECDSA, and
// refused for its high S.
std::vector<uint8_t> high_s_signature() {
  constexpr uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                  0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  const uint8_t* s = kSignature + sizeof kSignature - 32;  // a 32-byte S without a leading zero
  uint8_t high[32];
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int d = kOrder[i] - s[i] - borrow;
    borrow = d < 0;
    high[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  std::vector<uint8_t> out(kSignature, kSignature + sizeof kSignature - 34);
  out.push_back(0x02);
  out.push_back(33);
  out.push_back(0x00);
  out.insert(out.end(), high, high + 32);
  out[1] = static_cast<uint8_t>(out.size() - 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t signature_size = std::min<size_t>(data[0], size - 1);
  const uint8_t* signature = data + 1;
  const auto* manifest = reinterpret_cast<const char*>(data + 1 + signature_size);
  const size_t manifest_size = size - 1 - signature_size;
  fuzz_runtime_run(
      [&] {
        const size_t heap = fuzz_runtime_free_heap();
        {
          if (update_verify_signature_canonical(signature, signature_size) !=
              model_canonical(signature, signature_size)) {
            fuzz_fail("the canonical signature check and its model differ");
          }
          static bool high_s_checked = false;
          if (!high_s_checked) {
            high_s_checked = true;
            const std::vector<uint8_t> high = high_s_signature();
            if (update_verify_manifest_with_key(kKey, kSignedManifest.data(), kSignedManifest.size(), high.data(),
                                                high.size()) != UpdateVerifyBadSignature) {
              fuzz_fail("the key's signature with a high S was taken");
            }
          }
          const UpdateVerifyResult result =
              update_verify_manifest_with_key(kKey, manifest, manifest_size, signature, signature_size);
          const bool same = std::string_view(manifest, manifest_size) == kSignedManifest;
          if (result == UpdateVerifyOK && !same) fuzz_fail("a signature held for bytes the key never signed");
          if (result == UpdateVerifyKeyInvalid) fuzz_fail("the key was refused");
          if (same && signature_size == sizeof kSignature &&
              std::memcmp(signature, kSignature, sizeof kSignature) == 0 && result != UpdateVerifyOK) {
            fuzz_fail("the key's own signature was refused");
          }
          // The same bytes as a key: only a point of the curve is one.
          if (manifest_size >= kUpdateKeySize) {
            (void)update_verify_manifest_with_key(reinterpret_cast<const uint8_t*>(manifest), kSignedManifest.data(),
                                                  kSignedManifest.size(), kSignature, sizeof kSignature);
          }
          if (manifest_size > 0) {
            UpdateManifest* m = updater_manifest_alloc();
            if (updater_manifest_init_from_memory(m, manifest, manifest_size)) {
              uint8_t digest[kUpdateDigestSize];
              for (const KovaString* hex : {m->updater_stage_sha256, m->updater_files_sha256}) {
                if (!kova_string_empty(hex) &&
                    !updater_digest_from_hex(kova_string_get_cstr(hex), kova_string_size(hex), digest)) {
                  fuzz_fail("a manifest with a digest that is no digest was taken");
                }
              }
            }
            updater_manifest_free(m);
          }
          check_list(std::string_view(manifest, manifest_size));
          (void)update_verify_vector_table(reinterpret_cast<const uint8_t*>(manifest), manifest_size,
                                           manifest_size + signature_size);
        }
        if (fuzz_runtime_free_heap() != heap) fuzz_fail("the check left heap behind");
      },
      1000);
  return 0;
}
