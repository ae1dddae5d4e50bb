// The co-processor's user data (link channel 6): 20480 opaque bytes of its
// network processor, kept across runs in "coprocessor_user_data.bin" of the
// data folder (in memory only without one). A fresh store holds a fixed
// pattern of every byte value, so that a copy of it can be told apart.
//
// Every frame on the channel is one 524-byte record, little-endian: command
// (4), address (4), data size (4, at most 512), data (512). The device's
// commands and the model's answers: NwpInit opens a session (Ask); Read
// (Ask, then the store as 40 Read records of 512 bytes at addresses 0, 512,
// ...); UserDataWipe sets the store to 0xFF and starts a rewrite (Ask);
// Write takes a piece of 512 bytes at the address where the rewrite stands
// (Ask; another address or size, or a Write without a wipe before it, gets
// Nack and changes nothing); NwpDeinit ends the session (Ask). A command
// outside a session, a record of another size or another command gets Nack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kHostCoprocessorUserDataSize = 20480;

// Faults of the model, until changed (attach clears them).
enum HostCoprocessorBackupFault : uint8_t {
  HostCoprocessorBackupFaultNone = 0,
  HostCoprocessorBackupFaultShort = 1,       // a Read sends only the first 10240 bytes
  HostCoprocessorBackupFaultReorder = 2,     // pieces 2 and 3 swap places (each with its address)
  HostCoprocessorBackupFaultRepeat = 3,      // piece 1 goes twice
  HostCoprocessorBackupFaultRefuseRead = 4,  // Nack to Read
  HostCoprocessorBackupFaultRefuseWipe = 5,  // Nack to UserDataWipe
};

// The names of the simulator's option: "short", "reorder", "repeat",
// "refuse-read", "refuse-wipe"; false for another.
bool host_coprocessor_backup_fault_parse(const char* name, HostCoprocessorBackupFault* fault);
void host_coprocessor_backup_set_fault(HostCoprocessorBackupFault fault);

// A copy of the store; any thread.
std::vector<uint8_t> host_coprocessor_backup_data();
// True between an acknowledged NwpInit and its NwpDeinit.
bool host_coprocessor_backup_in_session();
