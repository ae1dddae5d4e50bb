// The receive side of "crypto_backup" (applications/system/crypto_backup):
// records from the co-processor as the link hands them over. The copy that
// the taken pieces make never grows past the user data's size, and every
// byte of it sits where the address of its piece put it.
//
// Input: records one after another, each a length byte (0: a whole 524-byte
// record, else that many bytes) and the bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto_backup/crypto_backup_client.h"
#include "support/fuzz_fail_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy;
  while (size > 0) {
    const size_t want = data[0] == 0 ? sizeof(CryptoBackupEvent) : data[0];
    const size_t length = want < size - 1 ? want : size - 1;
    const uint8_t* record = data + 1;
    data += 1 + length;
    size -= 1 + length;
    CryptoBackupEvent event;
    const CryptoBackupRecordKind kind =
        crypto_backup_client_parse(record, length, copy.size(), CRYPTO_BACKUP_USER_DATA_SIZE - copy.size(), &event);
    if (kind == CryptoBackupRecordDrop) continue;
    if (length != sizeof(CryptoBackupEvent)) fuzz_fail_plain("a record of another size was taken");
    if (std::memcmp(&event, record, sizeof(event)) != 0) fuzz_fail_plain("the record read differs from its bytes");
    if (kind == CryptoBackupRecordAnswer) {
      if (event.cmd != CryptoBackupCmdAsk && event.cmd != CryptoBackupCmdNack && event.cmd != CryptoBackupCmdWrite) {
        fuzz_fail_plain("an answer of another command");
      }
      continue;
    }
    if (event.cmd != CryptoBackupCmdRead) fuzz_fail_plain("a piece that is no Read");
    if (event.address != copy.size()) fuzz_fail_plain("a piece taken away from where the copy stands");
    if (event.data_size > CRYPTO_BACKUP_PIECE_SIZE) fuzz_fail_plain("a piece larger than a record holds");
    copy.insert(copy.end(), event.data, event.data + event.data_size);
    if (copy.size() > CRYPTO_BACKUP_USER_DATA_SIZE) fuzz_fail_plain("a copy larger than the user data");
  }
  return 0;
}
