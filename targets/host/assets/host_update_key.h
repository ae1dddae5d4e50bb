// The update key of a data folder, made once as a device's factory makes
// it: an ECDSA P-256 key pair in DIR/update-key ("private.pem" for the
// user's bundle tool, scripts/make_bundle.sh; "public.pem"), whose public
// point the factory programs into the chip's first OTP block. The private
// key never reaches the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the firmware reads it: the start of the first OTP block.
constexpr uint32_t kHostUpdateKeyOtpOffset = 0;
constexpr const char* kHostUpdateKeyInterrupted = "interrupted";

// The public key's 65 bytes (0x04, X, Y), the pair made first when the
// folder has none; empty (and `error` set) when openssl could not make or
// read it, `error` kHostUpdateKeyInterrupted when a signal (Ctrl+C) cut
// openssl short (nothing half made is kept: the next start makes it).
std::vector<uint8_t> host_update_key(const std::string& data_dir, std::string* error);
