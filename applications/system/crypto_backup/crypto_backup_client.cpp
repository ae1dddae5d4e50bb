/*
 * Moves the user data between the co-processor and the backup file, one session on the link at a
 * time. The calling thread sends a record and sleeps on a semaphore; the channel callback stores
 * the answer or the piece in the shared CryptoBackup object and wakes it. A session is NwpInit,
 * then either Read and its incoming pieces or a wipe and acknowledged Writes, then NwpDeinit. The
 * console commands at the end of the chain combine these sessions with the file functions, which
 * do not use the link.
 */
#include "crypto_backup/crypto_backup_client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/args.h"
#include "intercom/intercom.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova/core/stream_buffer.h"
#include "storage/client/storage.h"

#define TAG "CryptoBackup"

// State of one operation, shared by the thread that runs it and the channel callback. The callback
// reaches it through Receiver::current and under the Receiver's mutex.
struct CryptoBackup {
  IntercomChannel* intercom;
  KovaStreamBuffer* rx_buffer;
  // Code of the last accepted record, stored before the semaphore is released so that the woken
  // thread reads the answer it was woken for.
  std::atomic<uint32_t> cmd;
  KovaSemaphore* access_semaphore;
  std::atomic<size_t> received;  // bytes in rx_buffer, in order from address 0
};

namespace {

// Limits each wait for an acknowledgement, and separately the whole polling phase for the pieces
// of a Read.
constexpr uint32_t kWaitMs = 15000;
constexpr uint32_t kProgressMs = 100;

// Lives as long as the system: the link has no channel close, so records
// that come after an operation ended must find no freed object.
struct Receiver {
  // Guards `current`, and is held while a record is handled, so an operation cannot be freed under
  // the callback.
  KovaMutex* mutex;
  IntercomChannel* channel;  // opened at the first operation
  CryptoBackup* current;     // the running operation, or null
};

Receiver* receiver() {
  // The static initialiser runs once, even with several callers, and the object is not freed
  // afterwards.
  static Receiver* r = [] {
    auto* made = static_cast<Receiver*>(calloc(1, sizeof(Receiver)));
    kova_check(made != nullptr);
    made->mutex = kova_mutex_alloc(KovaMutexTypeNormal);
    return made;
  }();
  return r;
}

void receive(const void* data, size_t size, void* context) {
  auto* r = static_cast<Receiver*>(context);
  kova_check(kova_mutex_acquire(r->mutex, KovaWaitForever) == KovaStatusOk);
  CryptoBackup* backup = r->current;
  if (backup != nullptr) {
    CryptoBackupEvent event;
    const size_t received = backup->received.load();
    // The room cannot wrap below zero, because a piece larger than the room is dropped before it
    // is counted.
    switch (crypto_backup_client_parse(data, size, received, CRYPTO_BACKUP_USER_DATA_SIZE - received, &event)) {
      case CryptoBackupRecordDrop: KOVA_LOG_W(TAG, "Record dropped (%zu bytes held)", received); break;
      case CryptoBackupRecordPiece:
        // Needs no wait: the buffer is allocated for the whole copy, it is emptied only after the
        // session, and the parser has checked the room.
        kova_stream_buffer_send(backup->rx_buffer, event.data, event.data_size, 0);
        // Counted after the bytes are in the buffer, so a thread that sees 20480 here can take
        // them all out at once.
        backup->received.store(received + event.data_size);
        [[fallthrough]];
      case CryptoBackupRecordAnswer:
        backup->cmd.store(event.cmd);
        kova_semaphore_release(backup->access_semaphore);
        break;
    }
  }
  kova_mutex_release(r->mutex);
}

void red(const char* line) { printf("\033[31m%s\033[0m", line); }

// Sends one full-sized record whatever the command. `piece_size` must not exceed
// CRYPTO_BACKUP_PIECE_SIZE, since it is copied into the record's fixed array; without a piece,
// data_size stays 0.
bool send(CryptoBackup* backup, CryptoBackupCmd cmd, uint32_t address = 0, const uint8_t* piece = nullptr,
          size_t piece_size = 0) {
  CryptoBackupEvent event;
  memset(&event, 0, sizeof(event));
  event.cmd = cmd;
  event.address = address;
  if (piece != nullptr) {
    // The full piece size is announced even for a shorter piece, whose tail is then the zeros of
    // the memset. With 20480 bytes in pieces of 512 there are exactly 40 full ones, so no padding
    // arises.
    event.data_size = CRYPTO_BACKUP_PIECE_SIZE;
    memcpy(event.data, piece, piece_size);
  }
  return intercom_tx(backup->intercom, &event, sizeof(event), KovaWaitForever) == sizeof(event);
}

// A step: its record sent and acknowledged within the wait, or its error line.
bool step(CryptoBackup* backup, CryptoBackupCmd cmd, const char* timeout_line, const char* failed_line) {
  // A record that could not be sent whole is reported with the same line as an answer that did not
  // come in time.
  if (!send(backup, cmd) ||
      kova_semaphore_acquire(backup->access_semaphore, kova_ms_to_ticks(kWaitMs)) != KovaStatusOk) {
    red(timeout_line);
    return false;
  }
  // Success is Ask alone. A Nack counts as failure, and so does any other code the callback
  // stored, such as that of a Read piece.
  if (backup->cmd.load() != CryptoBackupCmdAsk) {
    red(failed_line);
    return false;
  }
  return true;
}

bool nwp_init(CryptoBackup* backup) {
  return step(backup, CryptoBackupCmdNwpInit, "Error: NWP initialization timeout\r\n",
              "Error: NWP initialization failed\r\n");
}

// The messages start with a line break because a progress line, which ends without one, may still
// be on the screen.
bool nwp_deinit(CryptoBackup* backup) {
  return step(backup, CryptoBackupCmdNwpDeinit, "\r\nError: NWP deinitialization timeout\r\n",
              "\r\nError: NWP deinitialization failed\r\n");
}

// Rounds down: 512 bytes give 51200 / 20480 = 2, and 10240 give 50. The product is at most
// 2048000, well inside 32 bits.
int percent(size_t bytes) { return static_cast<int>(bytes * 100 / CRYPTO_BACKUP_USER_DATA_SIZE); }

// Waits for the pieces after an acknowledged Read, showing how far they got.
void await_pieces(CryptoBackup* backup) {
  // The time is counted in nominal steps of 100 ms and does not start again when a piece arrives,
  // so all pieces share the 15 s, about 150 rounds.
  for (uint32_t waited = 0; backup->received.load() < CRYPTO_BACKUP_USER_DATA_SIZE && waited < kWaitMs;
       waited += kProgressMs) {
    printf("\rProgress: %d%%, timeout: %ld s ", percent(backup->received.load()),
           static_cast<long>((kWaitMs - waited) / 1000));
    fflush(stdout);
    kova_delay_ms(kProgressMs);
  }
  // Pieces release the semaphore too, and its limit of 1 folds several releases into one. That one
  // is taken here, before nwp_deinit waits for its own answer on the same semaphore. If no piece
  // came at all, this waits up to another 15 s.
  kova_semaphore_acquire(backup->access_semaphore, kova_ms_to_ticks(kWaitMs));
}

// Writes the pieces after an acknowledged wipe; true when all were acknowledged.
bool write_pieces(CryptoBackup* backup, const uint8_t* data) {
  // One piece is under way at a time: the next is sent only after the last was acknowledged. The
  // final round has offset 19968 and ends at 20480.
  for (size_t offset = 0; offset < CRYPTO_BACKUP_USER_DATA_SIZE; offset += CRYPTO_BACKUP_PIECE_SIZE) {
    const size_t piece = std::min(CRYPTO_BACKUP_PIECE_SIZE, CRYPTO_BACKUP_USER_DATA_SIZE - offset);
    if (!send(backup, CryptoBackupCmdWrite, static_cast<uint32_t>(offset), data + offset, piece) ||
        kova_semaphore_acquire(backup->access_semaphore, kova_ms_to_ticks(kWaitMs)) != KovaStatusOk) {
      red("Error: User data write timeout\r\n");
      return false;
    }
    if (backup->cmd.load() != CryptoBackupCmdAsk) {
      red("Error: User data write failed\r\n");
      return false;
    }
    printf("\rProgress: %d%%, write: %u bytes ", percent(offset + piece), static_cast<unsigned>(offset + piece));
    fflush(stdout);
  }
  printf("\rProgress: 100%%, write: %u bytes\r\n", static_cast<unsigned>(CRYPTO_BACKUP_USER_DATA_SIZE));
  return true;
}

// Runs `body` between NwpInit and NwpDeinit, then `after` once both the
// body and the deinit succeeded. The deinit goes whenever the init was
// acknowledged, after a failed body too.
template <typename Body, typename After>
bool in_session(Body body, After after) {
  CryptoBackup* backup = crypto_backup_client_init();
  bool ok = false;
  if (nwp_init(backup)) {
    const bool done = body(backup);
    // The order of the operands matters: nwp_deinit comes first so that it runs even when `done`
    // is false, and `after` runs only if both are true. It still has the operation's buffer, which
    // is freed just below.
    ok = nwp_deinit(backup) && done && after(backup);
  }
  crypto_backup_client_deinit(backup);
  return ok;
}

// Both texts serve as printf formats and must contain exactly one %s, for the file path. The RET
// line gives the result in a fixed form.
void print_result(bool ok, const char* success, const char* failure) {
  printf(ok ? success : failure, CRYPTO_BACKUP_FILE_PATH);
  printf(ok ? "RET: 0\r\n" : "RET: 1\r\n");
}

void command_create(KovaString*) {
  auto* data = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
  kova_check(data != nullptr);
  if (crypto_backup_client_read_917_user_data(data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
    // The file is opened as a new one, so an existing backup is not overwritten: it has to be
    // removed before another can be created.
    print_result(crypto_backup_client_file_write(data, CRYPTO_BACKUP_USER_DATA_SIZE),
                 "\033[32mData successfully created to %s\r\n\033[0m",
                 "\033[31mError: Failed to create to %s\r\n\033[0m");
  }
  free(data);
}

void command_remove(KovaString* args) {
  // `args` holds what is left after the command name was taken off. It must be exactly "Yes",
  // capital included; anything else gives the warning and leaves the file alone.
  if (!kova_string_equal_str(args, "Yes")) {
    red("Deleting this file in the future may result in the device not functioning properly.\r\n");
    printf("RET: 1\r\n");
    return;
  }
  print_result(crypto_backup_client_file_delete(), "\33[32mFile %s removed successfully\r\n\33[0m",
               "\033[31mError: Failed to remove file %s\r\n\033[0m");
}

void command_restore(KovaString*) {
  auto* data = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
  kova_check(data != nullptr);
  // The file is read in full before the link is used, because the restore begins by wiping the
  // user data. An unreadable or short file therefore ends here with the co-processor untouched.
  if (!crypto_backup_client_file_read(data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
    printf("\033[31mError: Failed to read data from %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    printf("RET: 1\r\n");
  } else {
    print_result(crypto_backup_client_write_917_user_data(data, CRYPTO_BACKUP_USER_DATA_SIZE),
                 "\33[32mData successfully restored to %s\r\n\33[0m",
                 "\033[31mError: Failed to restore data to %s\r\n\033[0m");
  }
  free(data);
}

// Holds both copies in memory, two buffers of 20480 bytes, and compares them byte for byte. The
// file is not opened unless the read over the link succeeded.
void command_verify(KovaString*) {
  auto* user_data = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
  auto* file_data = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
  kova_check(user_data != nullptr && file_data != nullptr);
  if (!crypto_backup_client_read_917_user_data(user_data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
    red("Error: Failed to read user data\r\n");
  } else if (!crypto_backup_client_file_read(file_data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
    printf("\33[31mError: Failed to read data from file\r\n\33[0m");
  } else {
    print_result(memcmp(user_data, file_data, CRYPTO_BACKUP_USER_DATA_SIZE) == 0,
                 "\33[32mData verification successful to %s\r\n\33[0m",
                 "\033[31mError: Data verification failed to %s\r\n\033[0m");
  }
  free(file_data);
  free(user_data);
}

struct CryptoBackupCliCommand {
  const char* command;
  const char* help;
  void (*impl)(KovaString* args);
};

// Drives both the dispatch in crypto_backup_client_command and the list in print_usage, so a new
// row is enough to add a command.
constexpr CryptoBackupCliCommand crypto_backup_client_cli_commands[] = {
    {"create", "create user_data NWP", command_create},
    {"remove", "remove user_data NWP", command_remove},
    {"restore", "restore user_data NWP", command_restore},
    {"verify", "verify user_data NWP", command_verify},
};

void print_usage() {
  printf("Usage:\r\n");
  printf("crypto_backup <cmd> <args>\r\n");
  printf("Cmd list:\r\n");
  for (const CryptoBackupCliCommand& row : crypto_backup_client_cli_commands) {
    printf("\t%s%s - %s\r\n", row.command, strlen(row.command) <= 8 ? "\t\t" : "\t", row.help);
  }
}

// Runs `io` on the backup file opened as asked; false, logged, when it
// cannot be opened. A write counts only once closed.
template <typename Io>
bool with_file(FS_AccessMode access, FS_OpenMode mode, Io io) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  File* file = storage_file_alloc(storage);
  bool ok = false;
  if (!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, access, mode)) {
    if (storage_file_get_error(file) == FSE_EXIST) {
      KOVA_LOG_E(TAG, "File already exists");
    } else {
      KOVA_LOG_E(TAG, "Failed to open file");
    }
  } else {
    ok = io(file);
    // The close is the left operand so that it happens after a failed `io` as well; either failure
    // makes the result false.
    ok = storage_file_close(file) && ok;
  }
  storage_file_free(file);
  kova_record_close(RECORD_STORAGE);
  return ok;
}

}  // namespace

// Judges a record from its arguments alone, without touching the operation. `event` is overwritten
// as soon as the size fits, even if the record is then dropped, so use it only for the other two
// results.
CryptoBackupRecordKind crypto_backup_client_parse(const void* data, size_t size, size_t received, size_t room,
                                                  CryptoBackupEvent* event) {
  if (data == nullptr || size != sizeof(CryptoBackupEvent)) return CryptoBackupRecordDrop;
  // Copied rather than cast, so the incoming data needs no particular alignment.
  memcpy(event, data, sizeof(*event));
  switch (event->cmd) {
    case CryptoBackupCmdWrite:
    case CryptoBackupCmdAsk:
    case CryptoBackupCmdNack: return CryptoBackupRecordAnswer;
    case CryptoBackupCmdRead:
      // Only the piece that comes next: a reordered or repeated one would
      // shift everything after it.
      if (event->data_size > CRYPTO_BACKUP_PIECE_SIZE || event->data_size > room || event->address != received) {
        return CryptoBackupRecordDrop;
      }
      return CryptoBackupRecordPiece;
    default: return CryptoBackupRecordDrop;
  }
}

CryptoBackup* crypto_backup_client_init() {
  Receiver* r = receiver();
  auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  // Opened once, with the lasting Receiver as context rather than the operation, which is freed at
  // its end. Later operations reuse the channel.
  if (r->channel == nullptr) r->channel = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, receive, r);
  auto* backup = static_cast<CryptoBackup*>(calloc(1, sizeof(CryptoBackup)));
  kova_check(backup != nullptr);
  backup->intercom = r->channel;
  backup->rx_buffer = kova_stream_buffer_alloc(CRYPTO_BACKUP_USER_DATA_SIZE, 1);
  // Starts empty, so the first wait blocks until a record arrives.
  backup->access_semaphore = kova_semaphore_alloc(1, 0);
  kova_check(kova_mutex_acquire(r->mutex, KovaWaitForever) == KovaStatusOk);
  // Published last, so the callback cannot meet an operation whose buffer or semaphore does not
  // exist yet.
  r->current = backup;
  kova_mutex_release(r->mutex);
  return backup;
}

void crypto_backup_client_deinit(CryptoBackup* backup) {
  Receiver* r = receiver();
  kova_check(kova_mutex_acquire(r->mutex, KovaWaitForever) == KovaStatusOk);
  // Once this is cleared under the mutex, no callback can hold the operation and its parts may be
  // freed. The comparison leaves another operation's entry in place.
  if (r->current == backup) r->current = nullptr;
  kova_mutex_release(r->mutex);
  kova_semaphore_free(backup->access_semaphore);
  kova_stream_buffer_free(backup->rx_buffer);
  free(backup);
  kova_record_close(RECORD_INTERCOM);
}

bool crypto_backup_client_read_917_user_data(uint8_t* data, size_t size) {
  kova_check(data != nullptr && size == CRYPTO_BACKUP_USER_DATA_SIZE);
  auto read = [](CryptoBackup* backup) {
    if (!step(backup, CryptoBackupCmdRead, "Error: User data read timeout\r\n", "Error: User data read failed\r\n")) {
      return false;
    }
    await_pieces(backup);
    // True even if pieces are lacking: whether the copy is complete is decided in copy_out, after
    // the session has been closed.
    return true;
  };
  auto copy_out = [&](CryptoBackup* backup) {
    const size_t received = backup->received.load();
    if (received != size) {
      printf("\033[31mError: Failed to receive all data, received only %d bytes\r\n\033[0m",
             static_cast<int>(received));
      return false;
    }
    printf("\rProgress: 100%% \r\n");
    return kova_stream_buffer_receive(backup->rx_buffer, data, size, 0) == size;
  };
  return in_session(read, copy_out);
}

bool crypto_backup_client_write_917_user_data(const uint8_t* data, size_t size) {
  kova_check(data != nullptr && size == CRYPTO_BACKUP_USER_DATA_SIZE);
  auto write = [&](CryptoBackup* backup) {
    // The wipe must be acknowledged before the first Write goes out; if it fails, write_pieces is
    // not started.
    return step(backup, CryptoBackupCmdUserDataWipe, "Error: User data wipe timeout\r\n",
                "Error: User data wipe failed\r\n") &&
           write_pieces(backup, data);
  };
  return in_session(write, [](CryptoBackup*) { return true; });
}

bool crypto_backup_client_file_write(const uint8_t* data, size_t size) {
  return with_file(FSAM_WRITE, FSOM_CREATE_NEW, [&](File* file) {
    if (storage_file_write(file, data, size) == size) return true;
    KOVA_LOG_E(TAG, "Failed to write data to file");
    return false;
  });
}

bool crypto_backup_client_file_read(uint8_t* data, size_t size) {
  return with_file(FSAM_READ, FSOM_OPEN_EXISTING, [&](File* file) {
    // A shorter file fails here. Of a longer one the first `size` bytes are taken, and the
    // contents are not checked.
    if (storage_file_read(file, data, size) == size) return true;
    KOVA_LOG_E(TAG, "Failed to read data from file");
    return false;
  });
}

bool crypto_backup_client_file_delete() {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  const bool ok = storage_common_remove(storage, CRYPTO_BACKUP_FILE_PATH) == FSE_OK;
  if (!ok) KOVA_LOG_E(TAG, "Failed to delete file");
  kova_record_close(RECORD_STORAGE);
  return ok;
}

void crypto_backup_client_command(PipeSide*, KovaString* args, void*) {
  KovaStringPtr name(kova_string_alloc());
  // Takes the first word off `args`, so the command gets only what follows it. A lacking or
  // unknown name falls through to the usage text.
  if (args_read_string_and_trim(args, name.get())) {
    for (const CryptoBackupCliCommand& row : crypto_backup_client_cli_commands) {
      if (kova_string_equal_str(name.get(), row.command)) return row.impl(args);
    }
  }
  print_usage();
}
