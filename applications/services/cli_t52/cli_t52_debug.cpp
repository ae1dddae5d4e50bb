// The commands that exist only while the debug flag is set: pins, factory
// reset and the one-time-programmable area.
#include <cstdio>
#include <cstring>

#include "cli/args.h"
#include "cli_t52/cli_t52.h"
#include "cli_t52/cli_t52_args.h"
#include "cli_t52/cli_t52_i.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_flash.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_resources.h"
#include "power/power.h"
#include "storage/client/storage.h"

namespace {

// Pause between the flushed "Rebooting..." text and the reboot, which gives the console time to
// deliver it.
constexpr uint32_t kRebootDelayMs = 100;

struct NamedPin {
  const char* name;
  const GpioPin* pin;
};
// Only pins in this table can be driven by the gpio command. Its usage text is printed from the
// same table, so a new row shows up there by itself.
constexpr NamedPin kGpios[] = {
    {"en_back_disp", &gpio_back_display_vcc_en},
    {"en_front_disp", &gpio_front_display_power_en},
    {"en_audio", &gpio_audio_en},
};

struct OtpRegion {
  const char* name;
  uint32_t base;
};
// The regions lie back to back, one block each: OTP3 starts two blocks after the base. The usage
// texts of otp_dump and otp_program spell these names out and must be kept in step by hand.
constexpr OtpRegion kOtpRegions[] = {
    {"OTP1", kKovaHalFlashOtpBase},
    {"OTP2", kKovaHalFlashOtpBase + kKovaHalFlashOtpBlockSize},
    {"OTP3", kKovaHalFlashOtpBase + 2 * kKovaHalFlashOtpBlockSize},
    {"OTP4", kKovaHalFlashOtpBase + 3 * kKovaHalFlashOtpBlockSize},
};
// Programming starts at a region's base, so the longest data the parser accepts must be no longer
// than one block, or it would run into the next region.
static_assert(kCliOtpDataMax == kKovaHalFlashOtpBlockSize);

// Waits for y/Y (true) or n/N (false, "Cancelled." printed); other
// characters are ignored. A closed console is no answer: false.
bool confirmed(PipeSide* pipe) {
  // The question may still sit in stdout's buffer, and the loop below blocks until a key arrives.
  fflush(stdout);
  char c = 0;
  while (pipe_receive(pipe, &c, 1) == 1) {
    if (c == 'y' || c == 'Y') return true;
    if (c == 'n' || c == 'N') {
      printf("\r\nCancelled.");
      return false;
    }
  }
  return false;
}

// ---- gpio ---------------------------------------------------------------

void cli_command_gpio(PipeSide*, KovaString* args, void*) {
  KovaStringPtr name(kova_string_alloc());
  int32_t value = -1;
  const NamedPin* found = nullptr;
  if (args_read_string_and_trim(args, name.get()) && args_read_int_and_trim(args, &value)) {
    for (const NamedPin& pin : kGpios) {
      if (kova_string_equal_str(name.get(), pin.name)) found = &pin;
    }
  }
  // A failed parse leaves `found` null, so the first test covers a missing name, a missing number
  // and an unknown pin. The second catches a known pin with a value such as 2.
  if (found == nullptr || (value != 0 && value != 1)) {
    printf("Usage:\r\n");
    printf("gpio <pin_name> <0|1>\t - Set gpio value\r\n");
    printf("Pins: ");
    for (size_t i = 0; i < std::size(kGpios); i++) printf("%s%s", i == 0 ? "" : ", ", kGpios[i].name);
    printf("\r\n");
    return;
  }
  kova_hal_gpio_write(found->pin, value == 1);
  printf("Pin %s => %u", found->name, static_cast<unsigned>(value));
}

// ---- factory_reset ------------------------------------------------------

void cli_command_factory_reset(PipeSide* pipe, KovaString*, void*) {
  printf("Warning! This will wipe all the data from the device! Are you sure? y/n\r\n");
  if (!confirmed(pipe)) return;
  printf("Performing factory reset...\r\n");
  printf("Format EMMC...\r\n");
  fflush(stdout);
  {
    // The scope closes the storage record before the NVM reset and the reboot. A format error is
    // only reported: the steps after it run all the same.
    CliRecord<Storage> storage(RECORD_STORAGE);
    const FS_Error error = storage_sd_format(storage.get(), "/ext");
    if (error == FSE_OK) {
      printf("EMMC was successfully formatted.\r\n");
    } else {
      printf("Error: %s", storage_error_get_desc(error));
    }
  }
  kova_hal_nvm_reset();
  printf("Done\r\nRebooting...\r\n");
  // Without the flush the last lines could be lost in the buffer when the device goes down.
  fflush(stdout);
  kova_delay_ms(kRebootDelayMs);
  CliRecord<Power> power(RECORD_POWER);
  power_reboot(power.get(), PowerRebootNormal);
}

// ---- otp ----------------------------------------------------------------

const OtpRegion* otp_region(KovaString* args) {
  KovaStringPtr name(kova_string_alloc());
  // Takes the region's name off `args`, so that otp_program finds its data next. Null stands for a
  // missing name as well as an unknown one.
  if (!args_read_string_and_trim(args, name.get())) return nullptr;
  for (const OtpRegion& region : kOtpRegions) {
    if (kova_string_equal_str(name.get(), region.name)) return &region;
  }
  return nullptr;
}

void otp_usage() {
  printf("Usage:\r\n");
  printf("otp <cmd>\r\n");
  printf("Cmd list:\r\n");
  printf("\tdump - dump OTP content\r\n");
  printf("\tprogram - program OTP\r\n");
}

void otp_dump(KovaString* args) {
  const OtpRegion* region = otp_region(args);
  if (region == nullptr) {
    printf("Usage:\r\n");
    printf("otp dump <OTP1/OTP2/OTP3/OTP4>\r\n");
    return;
  }
  uint8_t bytes[kKovaHalFlashOtpBlockSize];
  kova_hal_flash_read_otp(region->base, bytes, sizeof bytes);
  // The inner loop has no bound of its own, so the block size must be a multiple of 16. With 128
  // bytes it prints eight lines.
  for (size_t line = 0; line < sizeof bytes; line += 16) {
    for (size_t i = line; i < line + 16; i++) printf("%02X ", bytes[i]);
    printf("\r\n");
  }
}

void otp_program(PipeSide* pipe, KovaString* args) {
  const OtpRegion* region = otp_region(args);
  KovaStringPtr data(kova_string_alloc());
  uint8_t bytes[kCliOtpDataMax];
  size_t size = 0;
  // The tests run left to right and stop at the first failure, so the data is parsed only for a
  // known region, and `bytes` and `size` are used only after a full parse. "0AFF" gives the bytes
  // 0A and FF and a size of 2. Bad input ends here, before the question is asked.
  if (region == nullptr || !args_read_string_and_trim(args, data.get()) ||
      !cli_otp_parse_data(kova_string_get_cstr(data.get()), kova_string_size(data.get()), bytes, &size)) {
    printf("Usage:\r\n");
    printf("otp program <OTP1/OTP2/OTP3/OTP4> <data: 1 to 128 bytes in hex, 0-9 and A-F>\r\n");
    return;
  }
  printf("Warning! This operation is irreversible! Are you sure? y/n\r\n");
  if (!confirmed(pipe)) return;
  printf("Programming OTP...\r\n");
  fflush(stdout);
  // The parser has limited `size` to 128, so the narrowing loses nothing. Shorter data goes to the
  // start of the region.
  const bool ok = kova_hal_flash_program_otp(region->base, bytes, static_cast<uint16_t>(size));
  printf(ok ? "Done\r\n" : "Programming error\r\n");
}

void cli_command_otp(PipeSide* pipe, KovaString* args, void*) {
  KovaStringPtr word(kova_string_alloc());
  if (!args_read_string_and_trim(args, word.get())) {
    otp_usage();
  } else if (kova_string_equal_str(word.get(), "dump")) {
    otp_dump(args);
  } else if (kova_string_equal_str(word.get(), "program")) {
    otp_program(pipe, args);
  } else {
    otp_usage();
  }
}

constexpr CliRemoteRule kAllowed = cli_remote_rule(cli_remote_allowed());
constexpr CliRemoteRule kFactoryReset =
    cli_remote_rule(cli_remote_refused("factory_reset wipes /ext and its settings, keys and files, for good"));
// A blank block programmed from afar could become the update key.
constexpr CliRemoteWord kOtpWords[] = {
    {"program", cli_remote_refused("otp program writes the one-time-programmable area for good")},
};
// Only the listed word is refused to a remote caller. The second argument covers the rest, so "otp
// dump" stays allowed.
constexpr CliRemoteRule kOtp = cli_remote_rule(kOtpWords, cli_remote_allowed());

struct DebugCommand {
  const char* name;
  CliCommandExecuteCallback callback;
  CliRemote remote;
};
// Adding and deleting both walk this table, so a new row is registered and removed without further
// changes.
constexpr DebugCommand kDebugCommands[] = {
    {"gpio", cli_command_gpio, kAllowed},
    {"factory_reset", cli_command_factory_reset, kFactoryReset},
    {"otp", cli_command_otp, kOtp},
};

}  // namespace

void cli_debug_commands_add(CliRegistry* registry) {
  for (const DebugCommand& command : kDebugCommands) {
    // The null context is why the callbacks leave their last parameter unnamed.
    cli_registry_add_command_remote(registry, command.name, CliCommandFlagParallelSafe, command.callback, nullptr,
                                    CLI_REGISTRY_DEFAULT_STACK_SIZE, command.remote);
  }
}

void cli_debug_commands_delete(CliRegistry* registry) {
  for (const DebugCommand& command : kDebugCommands) cli_registry_delete_command(registry, command.name);
}

// Brings the registry into line with the debug flag in NVM, so a caller must write the flag first.
// "sysctl debug" calls this even when its argument was wrong or the flag already had that value,
// so commands may be added or deleted twice in a row.
void cli_command_update_debug_mode(void) {
  CliRecord<CliRegistry> registry(RECORD_CLI);
  if (kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug)) {
    cli_debug_commands_add(registry.get());
  } else {
    cli_debug_commands_delete(registry.get());
  }
}
