// A virtual X server of the test's own for `command`: Xvfb picks a free
// display itself (-displayfd), so tests that run at the same time, in this
// build folder or another, never share one, which xvfb-run's guessed
// server numbers could. The server ends with the command.
#pragma once

#include <fstream>
#include <string>

#include "run_command.h"

inline bool have_xvfb() { return run_command("command -v Xvfb").status == 0; }

// `dir` holds the wrapper and the display number; `command` runs with
// DISPLAY set and its status is the result's.
inline CommandResult run_under_xvfb(const std::string& dir, const std::string& command) {
  const std::string script = dir + "/xvfb.sh", display = dir + "/display";
  std::ofstream(script) << "rm -f '" << display << "'\n"
                        << "Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>'" << display
                        << "' >/dev/null 2>&1 </dev/null &\n"
                        << "x=$!\n"
                        // Until it listens, or has ended; three minutes are only a guard.
                        << "for i in $(seq 1800); do [ -s '" << display
                        << "' ] && break; kill -0 $x 2>/dev/null || break; sleep 0.1; done\n"
                        << "[ -s '" << display << "' ] || { echo 'Xvfb did not start'; exit 1; }\n"
                        << "export DISPLAY=:$(cat '" << display << "')\n"
                        << command << "\n"
                        << "s=$?\nkill $x\nwait $x\nexit $s\n";
  return run_command("sh " + script);
}
