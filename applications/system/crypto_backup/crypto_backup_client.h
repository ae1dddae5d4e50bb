// The console command "crypto_backup": copies the radio co-processor's
// 20480 bytes of user data (its keys among them) over link channel 6 into
// "/bkp/crypto_backup.bin", writes them back from it, compares the two and
// removes the file. The bytes are opaque here and the file is not
// encrypted: it lives on the backup partition, which no client of the web
// storage API can reach, and is written only while that partition is
// unlocked.
//
// How it works. Each read or write is one operation with its own object;
// the channel's receive callback has one context for the system's life that
// hands records to the running operation and drops them while none runs
// (late data after a time-out). A piece of the user data is taken only at
// the address the copy has reached, so a reordered or repeated piece can
// never make a corrupt copy: it is dropped, and the copy comes out short.
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/pipe.h"
#include "kova/core/string.h"

constexpr size_t CRYPTO_BACKUP_USER_DATA_SIZE = 20480;
constexpr size_t CRYPTO_BACKUP_PIECE_SIZE = 512;
constexpr const char* CRYPTO_BACKUP_FILE_PATH = "/bkp/crypto_backup.bin";

typedef enum : uint32_t {
  CryptoBackupCmdRead = 0,
  CryptoBackupCmdWrite = 1,
  CryptoBackupCmdNwpInit = 2,
  CryptoBackupCmdNwpDeinit = 3,
  CryptoBackupCmdUserDataWipe = 4,
  CryptoBackupCmdAsk = 5,
  CryptoBackupCmdNack = 6,
} CryptoBackupCmd;

// One record on channel 6, both ways (little-endian on both ends).
#pragma pack(push, 1)
typedef struct {
  uint32_t cmd;  // CryptoBackupCmd
  uint32_t address;
  uint32_t data_size;
  uint8_t data[CRYPTO_BACKUP_PIECE_SIZE];
} CryptoBackupEvent;
#pragma pack(pop)
static_assert(sizeof(CryptoBackupEvent) == 524);

typedef struct CryptoBackup CryptoBackup;

// The command's body (a row of the console's command table).
void crypto_backup_client_command(PipeSide* pipe, KovaString* args, void* context);

// An operation on the channel (opened at the first one).
CryptoBackup* crypto_backup_client_init();
void crypto_backup_client_deinit(CryptoBackup* backup);

// `size` must be CRYPTO_BACKUP_USER_DATA_SIZE. Progress and errors go to
// standard output; true when the whole copy was acknowledged.
bool crypto_backup_client_read_917_user_data(uint8_t* data, size_t size);
bool crypto_backup_client_write_917_user_data(const uint8_t* data, size_t size);

// The backup file; errors are logged.
bool crypto_backup_client_file_write(const uint8_t* data, size_t size);
bool crypto_backup_client_file_read(uint8_t* data, size_t size);
bool crypto_backup_client_file_delete();

// What the receive callback makes of a record from the co-processor, given
// the bytes the copy holds (`received`) and the room left after them.
typedef enum : uint8_t {
  CryptoBackupRecordDrop,    // not a record of ours, or a piece out of place
  CryptoBackupRecordAnswer,  // an acknowledgement, a refusal (or a Write)
  CryptoBackupRecordPiece,   // a Read at `received`, at most 512 bytes, that fits
} CryptoBackupRecordKind;
CryptoBackupRecordKind crypto_backup_client_parse(const void* data, size_t size, size_t received, size_t room,
                                                  CryptoBackupEvent* event);
