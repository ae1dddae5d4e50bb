// The memory card in the SDMMC1 slot: an SD card (version 2 high capacity,
// or version 1 standard capacity) or an eMMC device, over the sparse image
// file "card.img" of the data folder.
//
// How it works. The card answers commands the way the SD Physical Layer and
// JEDEC eMMC standards describe: it walks its states (idle, ready,
// identification, stand-by, transfer, sending, receiving, programming) and
// answers with R1 status words, OCR, CID, CSD and relative address, and with
// EXT_CSD, SD status and SCR data. A command that is illegal in the current
// state gets no answer and shows ILLEGAL_COMMAND in the next status. Power-up
// and programming take time on the chip's clock. Block data goes straight to
// and from the image (block addressing for high capacity, byte addressing
// otherwise). The SDMMC1 controller model is its only user; tests reach it
// through the calls at the end of this header to inject faults and to see the
// commands it received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "soc/host_chip.h"

struct HostBoardChip;

// An application command (after CMD55) is recorded as its index plus this.
constexpr uint8_t kHostSdAppCommand = 0x40;

enum HostSdReply : uint8_t {
  HostSdReplyNone,      // no answer: the host's command time-out
  HostSdReplyCrcError,  // an answer with a bad CRC
  HostSdReplyShort,     // 48-bit answer in word 0
  HostSdReplyLong,      // 136-bit answer (CID, CSD) in words 0..3, word 0 the high bits
};

struct HostSdAnswer {
  HostSdReply reply;
  uint32_t words[4];
  // The command starts a data transfer of this direction.
  bool data;
  bool data_to_host;
};

// What the data lines do during one block.
enum HostSdBlockResult : uint8_t {
  HostSdBlockOk,
  HostSdBlockCrcError,  // bad CRC (read) or a negative CRC status (write)
  HostSdBlockTimeout,   // the card sends nothing / never ends its busy signal
};

// The controller's side of the card.
class HostSdCard {
 public:
  virtual ~HostSdCard() = default;
  virtual HostSdAnswer command(uint8_t index, uint32_t argument, uint64_t now_ns) = 0;
  // The next block of the transfer the last data command started; `size` is
  // the controller's block size.
  virtual HostSdBlockResult read_block(uint8_t* out, size_t size, uint64_t now_ns) = 0;
  // Up to `count` next blocks at once, as that many read_block calls would
  // read them: returns the blocks read well, and in `failure` the result of
  // the next one when that is below `count`.
  virtual uint32_t read_blocks(uint8_t* out, size_t size, uint32_t count, uint64_t now_ns,
                               HostSdBlockResult* failure) = 0;
  virtual HostSdBlockResult write_block(const uint8_t* in, size_t size, uint64_t now_ns) = 0;
  // The controller's data path has moved all the bytes it was set up for.
  virtual void data_done(uint64_t now_ns) = 0;
  // Time the card needs before the first block of a read, and to program one
  // written block.
  virtual uint64_t access_ns() const = 0;
  virtual uint64_t program_ns() const = 0;
  // The bus as the card drives it: 1, 4 or 8 data lines, double data rate.
  virtual unsigned bus_width() const = 0;
  virtual bool ddr() const = 0;
};

// The card of the current chip (null before host_chip_configure).
HostSdCard* host_sd_card();
// A new card in the slot of its board row (host_board_chip.h; the board's
// is SDMMC1's, the only one), made by the board's reset from the chip's
// card settings; "card.img" is made with `size_mib` (0: 1024) when it is
// not there, and otherwise its size is the card's.
void host_sd_card_attach(const HostBoardChip* chip, HostCardKind kind, uint32_t size_mib);
// The host's error (errno) of the image's first write that failed, 0: none
// (a full disk is ENOSPC): what the card's own error does not say.
int host_sd_card_write_errno();

// ---- For tests -------------------------------------------------------------------

enum HostSdFault : uint8_t {
  HostSdFaultNoResponse,   // the command gets no answer
  HostSdFaultCommandCrc,   // the command's answer has a bad CRC
  HostSdFaultDataCrc,      // the first block of the command's data has a bad CRC
  HostSdFaultDataTimeout,  // the command's data never comes (or its busy never ends)
};
// Applies `fault` to the next `count` commands of index `command` (with
// kHostSdAppCommand for an application command), or to every command when
// `command` is negative; `count` 0 means for ever.
void host_sd_card_inject(HostSdFault fault, int command, uint32_t count);
void host_sd_card_clear_faults();
// Overrides one EXT_CSD byte of an eMMC device (device type, power classes).
void host_sd_card_set_ext_csd(uint16_t index, uint8_t value);
// Whether the SD card's status announces a UHS speed grade (default yes).
void host_sd_card_set_uhs(bool uhs);
// Pulls the card out of its slot (it stops answering, blocks time out) or
// puts it back (it starts again as after power-up). Any thread.
void host_sd_card_set_inserted(bool inserted);
bool host_sd_card_inserted();
// A power cut for the card after `blocks` more blocks are written: the next
// block is lost and the card is pulled (host_sd_card_set_inserted puts it
// back); -1 never.
void host_sd_card_cut_after_writes(long blocks);

struct HostSdCommandRecord {
  uint8_t command;  // index, plus kHostSdAppCommand for an application command
  uint32_t argument;
};
// The commands the card was sent since it was configured or the log was
// cleared, in order: the latest kHostSdCommandsKept at least, and never
// more than twice as many.
inline constexpr size_t kHostSdCommandsKept = 1024;
const std::vector<HostSdCommandRecord>& host_sd_card_commands();
void host_sd_card_clear_commands();
// "CMD17", "ACMD41": the name of a recorded command.
std::string host_sd_card_command_name(uint8_t command);
