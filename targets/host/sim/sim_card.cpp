#include "sim_card.h"

#include <string_view>

#include "chip/sd_card.h"
#include "sim_script.h"

namespace {

bool card_line(std::string_view line) {
  if (line != "card pull" && line != "card insert") return false;
  host_sd_card_set_inserted(line == "card insert");
  return true;
}

}  // namespace

bool sim_card_start_script(const std::string& path) {
  return path.empty() || sim_script_start(path, "card", card_line);
}
