// The command layer: each standard command as the SD Physical Layer and the
// JEDEC eMMC standard define it, and the mapping of the controller's and the
// card's error bits to KovaHalSdError.
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_sdmmc_i.h"

namespace {

// Far longer than any answer takes at 400 kHz; only a controller that is
// not sending anything runs into it.
constexpr uint32_t kCommandTimeoutUs = 100'000;
constexpr uint32_t kCommandFlags = kSdmmcCcrcFail | kSdmmcCtimeout | kSdmmcCmdRend | kSdmmcCmdSent | kSdmmcBusyD0End;

enum Wait : uint32_t { kNoResponse = 0, kShort = 1, kShortNoCrc = 2, kLong = 3 };

// R1 card status error bits and their errors.
struct R1Error {
  uint32_t bit;
  uint32_t error;
};
// clang-format off
constexpr R1Error kR1Errors[] = {
    {1u << 31, KovaHalSdErrorAddrOutOfRange},   {1u << 30, KovaHalSdErrorAddrMisaligned},
    {1u << 29, KovaHalSdErrorBlockLenErr},       {1u << 28, KovaHalSdErrorEraseSeqErr},
    {1u << 27, KovaHalSdErrorBadEraseParam},     {1u << 26, KovaHalSdErrorWriteProtViolation},
    {1u << 24, KovaHalSdErrorLockUnlockFailed},  {1u << 23, KovaHalSdErrorComCrcFailed},
    {1u << 22, KovaHalSdErrorIllegalCmd},        {1u << 21, KovaHalSdErrorCardEccFailed},
    {1u << 20, KovaHalSdErrorCcErr},             {1u << 19, KovaHalSdErrorGeneralUnknownErr},
    {1u << 18, KovaHalSdErrorStreamReadUnderrun}, {1u << 17, KovaHalSdErrorStreamWriteOverrun},
    {1u << 16, KovaHalSdErrorCidCsdOverwrite},   {1u << 15, KovaHalSdErrorWpEraseSkip},
    {1u << 14, KovaHalSdErrorCardEccDisabled},   {1u << 13, KovaHalSdErrorEraseReset},
    {1u << 3, KovaHalSdErrorAkeSeqErr},
};
// clang-format on

void send(uint8_t index, uint32_t argument, Wait wait, bool data) {
  host_chip_write(SDMMC1, HostSdmmcArgr, argument);
  // CMDSTOP is the caller's (the abort of a transfer); the rest is this command's.
  uint32_t stop = host_chip_read(SDMMC1, HostSdmmcCmdr) & kSdmmcCmdrCmdStop;
  host_chip_write(SDMMC1, HostSdmmcCmdr,
                  stop | index | wait << kSdmmcCmdrWaitRespShift | (data ? kSdmmcCmdrCmdTrans : 0) | kSdmmcCmdrCpsmEn);
}

// The status once one of `flags` is up and the command path is done; 0 when
// nothing came.
uint32_t wait_for(uint32_t flags) {
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(kCommandTimeoutUs);
  for (;;) {
    uint32_t sta = host_chip_read(SDMMC1, HostSdmmcStar);
    if ((sta & flags) && !(sta & kSdmmcCpsmAct)) return sta;
    if (kova_hal_cortex_timer_is_expired(timer)) {
      // A look after the time ran out: the thread may have been held
      // between the last look and the timer's check.
      sta = host_chip_read(SDMMC1, HostSdmmcStar);
      return (sta & flags) && !(sta & kSdmmcCpsmAct) ? sta : 0;
    }
  }
}

uint32_t answer(bool check_crc) {
  uint32_t sta = wait_for(kSdmmcCcrcFail | kSdmmcCmdRend | kSdmmcCtimeout);
  uint32_t error = KovaHalSdErrorNone;
  if (sta == 0) {
    error = KovaHalSdErrorTimeout;
  } else if (sta & kSdmmcCtimeout) {
    error = KovaHalSdErrorCmdRspTimeout;
  } else if ((sta & kSdmmcCcrcFail) && check_crc) {
    error = KovaHalSdErrorComCrcFailed;
  }
  host_chip_write(SDMMC1, HostSdmmcIcr, kCommandFlags);
  return error;
}

uint32_t r1_errors(uint32_t status) {
  uint32_t error = KovaHalSdErrorNone;
  for (const R1Error& e : kR1Errors) {
    if (status & e.bit) error |= e.error;
  }
  return error;
}

uint32_t r1(uint8_t index) {
  uint32_t error = answer(true);
  if (error != KovaHalSdErrorNone) return error;
  if (host_chip_read(SDMMC1, HostSdmmcRespcmdr) != index) return KovaHalSdErrorComCrcFailed;
  return r1_errors(sdmmc_response());
}

uint32_t command_r1(uint8_t index, uint32_t argument, bool data = false) {
  send(index, argument, kShort, data);
  return r1(index);
}

}  // namespace

uint32_t sdmmc_response(void) { return host_chip_read(SDMMC1, HostSdmmcResp1r); }

void sdmmc_clear_flags(void) { host_chip_write(SDMMC1, HostSdmmcIcr, kSdmmcStaticFlags); }

uint32_t sdmmc_cmd_go_idle_state(void) {
  send(0, 0, kNoResponse, false);
  uint32_t sta = wait_for(kSdmmcCmdSent);
  host_chip_write(SDMMC1, HostSdmmcIcr, kCommandFlags);
  return sta == 0 ? KovaHalSdErrorTimeout : KovaHalSdErrorNone;
}

uint32_t sdmmc_cmd_op_condition(uint32_t argument, uint32_t* ocr) {
  send(1, argument, kShortNoCrc, false);
  uint32_t error = answer(false);  // R3 carries no CRC
  if (error == KovaHalSdErrorNone) *ocr = sdmmc_response();
  return error;
}

uint32_t sdmmc_cmd_send_if_cond(void) {
  send(8, 0x1AA, kShort, false);  // 2.7 to 3.6 V, check pattern 0xAA
  uint32_t error = answer(true);
  if (error == KovaHalSdErrorNone && (sdmmc_response() & 0xFFF) != 0x1AA) error = KovaHalSdErrorUnsupportedFeature;
  return error;
}

uint32_t sdmmc_cmd_app_command(uint32_t argument) { return command_r1(55, argument); }

uint32_t sdmmc_cmd_app_op_command(uint32_t argument, uint32_t* ocr) {
  send(41, argument, kShortNoCrc, false);
  uint32_t error = answer(false);
  if (error == KovaHalSdErrorNone) *ocr = sdmmc_response();
  return error;
}

uint32_t sdmmc_cmd_send_cid(uint32_t cid[4]) {
  send(2, 0, kLong, false);
  uint32_t error = answer(true);
  for (uint32_t i = 0; i < 4 && error == KovaHalSdErrorNone; ++i) {
    cid[i] = host_chip_read(SDMMC1, HostSdmmcResp1r + i);
  }
  return error;
}

uint32_t sdmmc_cmd_set_rel_addr(uint16_t* rca) {
  send(3, 0, kShort, false);
  uint32_t error = answer(true);
  if (error != KovaHalSdErrorNone) return error;
  if (host_chip_read(SDMMC1, HostSdmmcRespcmdr) != 3) return KovaHalSdErrorComCrcFailed;
  uint32_t r6 = sdmmc_response();
  // R6 carries three status bits beside the address.
  if (r6 & 0x8000) error |= KovaHalSdErrorComCrcFailed;
  if (r6 & 0x4000) error |= KovaHalSdErrorIllegalCmd;
  if (r6 & 0x2000) error |= KovaHalSdErrorGeneralUnknownErr;
  if (error == KovaHalSdErrorNone) *rca = static_cast<uint16_t>(r6 >> 16);
  return error;
}

uint32_t sdmmc_cmd_set_rel_addr_mmc(uint16_t rca) { return command_r1(3, uint32_t{rca} << 16); }

uint32_t sdmmc_cmd_send_csd(uint32_t argument, uint32_t csd[4]) {
  send(9, argument, kLong, false);
  uint32_t error = answer(true);
  for (uint32_t i = 0; i < 4 && error == KovaHalSdErrorNone; ++i) {
    csd[i] = host_chip_read(SDMMC1, HostSdmmcResp1r + i);
  }
  return error;
}

uint32_t sdmmc_cmd_sel_desel(uint32_t argument) { return command_r1(7, argument); }
uint32_t sdmmc_cmd_send_status(uint32_t argument) { return command_r1(13, argument); }
uint32_t sdmmc_cmd_send_ext_csd(uint32_t argument) { return command_r1(8, argument, true); }
uint32_t sdmmc_cmd_switch(uint32_t argument) { return command_r1(6, argument); }
uint32_t sdmmc_cmd_block_length(uint32_t length) { return command_r1(16, length); }
uint32_t sdmmc_cmd_status_register(void) { return command_r1(13, 0, true); }
uint32_t sdmmc_cmd_send_scr(void) { return command_r1(51, 0, true); }
uint32_t sdmmc_cmd_bus_width(uint32_t width) { return command_r1(6, width); }
uint32_t sdmmc_cmd_read_single_block(uint32_t address) { return command_r1(17, address, true); }
uint32_t sdmmc_cmd_read_multi_block(uint32_t address) { return command_r1(18, address, true); }
uint32_t sdmmc_cmd_write_single_block(uint32_t address) { return command_r1(24, address, true); }
uint32_t sdmmc_cmd_write_multi_block(uint32_t address) { return command_r1(25, address, true); }
uint32_t sdmmc_cmd_stop_transfer(void) { return command_r1(12, 0); }
