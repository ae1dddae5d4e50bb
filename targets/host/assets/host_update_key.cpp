/*
 * Keeps one P-256 key pair for each data folder and returns the public half as raw point bytes.
 * The pair is made with openssl only when private.pem is absent. Converting public.pem to DER and
 * cutting the point off its end runs on every call, so a kept key goes through the same check as a
 * new one.
 */
#include "assets/host_update_key.h"

#include "assets/host_assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

constexpr size_t kPointSize = 65;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<uint8_t> host_update_key(const std::string& data_dir, std::string* error) {
  const std::filesystem::path dir = std::filesystem::path(data_dir) / "update-key";
  const std::string quoted = "'" + dir.string() + "'";
  if (!std::filesystem::exists(dir / "private.pem")) {
    std::filesystem::create_directories(dir);
    // The umask holds only inside the parentheses: private.pem is made for its owner alone,
    // public.pem with the user's usual rights.
    const std::string make = "cd " + quoted +
                             " && (umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out private.pem)"
                             " && openssl ec -in private.pem -pubout -out public.pem";
    const int made = host_assets_shell(make + " >make.log 2>&1");
    if (made != 0) {
      *error =
          made == kHostAssetsInterrupted ? kHostUpdateKeyInterrupted : "openssl failed: " + slurp(dir / "make.log");
      // private.pem marks a finished pair, so it has to go or the next call would skip making it.
      std::filesystem::remove(dir / "private.pem");
      std::filesystem::remove(dir / "public.pem");
      std::filesystem::remove(dir / "make.log");
      return {};
    }
    std::filesystem::remove(dir / "make.log");
  }
  // The DER public key ends with the point, uncompressed.
  const std::string point = "cd " + quoted +
                            " && openssl ec -pubin -in public.pem -outform DER -conv_form uncompressed"
                            " -out public.der 2>point.log";
  const int status = host_assets_shell(point);
  if (status == kHostAssetsInterrupted) {
    *error = kHostUpdateKeyInterrupted;
    return {};
  }
  const bool read = status == 0;
  const std::string der = slurp(dir / "public.der");
  std::filesystem::remove(dir / "public.der");
  // The size is tested before the index, which would otherwise wrap below zero. A P-256 public key
  // in DER is 91 bytes, so the byte looked at is 91 - 65 = 26, the 0x04 that opens an uncompressed
  // point.
  if (!read || der.size() < kPointSize || der[der.size() - kPointSize] != 0x04) {
    *error = "no P-256 public key in " + (dir / "public.pem").string() + ": " + slurp(dir / "point.log");
    return {};
  }
  std::filesystem::remove(dir / "point.log");
  return std::vector<uint8_t>(der.end() - kPointSize, der.end());
}
