/*
 * Makes the certificates and the device key with the openssl command line and returns those that
 * go on the card as assets. A generated shell script does the signing inside DIR/mqtt-ca. Later
 * calls find device.crt there and only read the files back, so the identity stays the same from
 * card to card.
 */
#include "assets/host_mqtt_identity.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kCardFolder = "/ext/apps_assets/mqtt_client/";

// Key type, lifetimes and extensions as a factory would choose them; the
// CA's key never leaves the data folder.
constexpr const char* kScript = R"(set -e
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $key -keyout ca.key -out ca.crt -days 3650 -subj "/CN=Tavobar Simulator CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
sign() {  # name subject issuer extensions
  openssl req $key -keyout "$1.key" -out "$1.csr" -subj "$2"
  printf "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 3650 -extfile "$1.ext" -out "$1.crt"
  rm -f "$1.csr" "$1.ext"
}
sign signing-ca "/CN=Tavobar Device Signing CA" ca 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n'
sign device "/CN=Tavobar device" signing-ca 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n'
sign broker "/CN=10.0.2.2" ca 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:10.0.2.2,IP:10.0.2.2,DNS:localhost,IP:127.0.0.1\n'
chmod 600 *.key
)";

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<HostAsset> host_mqtt_identity(const std::string& data_dir, std::string* error) {
  const std::filesystem::path dir = std::filesystem::path(data_dir) / "mqtt-ca";
  // Kept from an earlier card of the same folder: the user's broker trusts it.
  if (!std::filesystem::exists(dir / "device.crt")) {
    // device.crt stands for the whole set, so a folder without it is emptied first and no key of
    // an earlier attempt mixes with the new ones.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the script is on disk
    // before the shell runs it.
    std::ofstream(dir / "make.sh") << kScript;
    const std::string command = "cd '" + dir.string() + "' && sh make.sh >make.log 2>&1";
    const int status = host_assets_shell(command);
    if (status != 0) {
      *error = status == kHostAssetsInterrupted ? kHostMqttIdentityInterrupted
                                                : "openssl failed: " + slurp(dir / "make.log");
      // Comes after the log was read into the error, since the log lies in this folder; with the
      // folder gone the next call starts afresh.
      std::filesystem::remove_all(dir);
      return {};
    }
    std::filesystem::remove(dir / "make.sh");
    std::filesystem::remove(dir / "make.log");
  }
  std::vector<HostAsset> files;
  // Pairs of card name and local name; only the CA certificate is renamed, from ca.crt to
  // ca_bundle.crt.
  for (const auto& [card, local] : {std::pair<const char*, const char*>{"ca_bundle.crt", "ca.crt"},
                                    {"device.crt", "device.crt"},
                                    {"signing-ca.crt", "signing-ca.crt"},
                                    {"device.key", "device.key"}}) {
    files.push_back({std::string(kCardFolder) + card, slurp(dir / local)});
  }
  return files;
}
