#include <cstdio>

#include "cli_intercom/cli_intercom.h"
#include "kova/core/record.h"

void cli_command_sl_cli(PipeSide* pipe, KovaString*, void*) {
  auto* cli_intercom = static_cast<CliIntercom*>(kova_record_open(RECORD_CLI_INTERCOM));
  switch (cli_intercom_spawn(cli_intercom, pipe)) {
    case CliIntercomSpawnStatusOk:
      // The bridge now reads and writes this console until the connection ends.
      cli_intercom_join(cli_intercom);
      break;
    case CliIntercomSpawnStatusChannelTaken:
      printf("Co-processor console is busy\r\n");
      break;
    case CliIntercomSpawnStatusTimeout:
      printf("Co-processor console did not answer\r\n");
      break;
  }
  kova_record_close(RECORD_CLI_INTERCOM);
}
