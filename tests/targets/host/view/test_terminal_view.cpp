// The terminal view: the layout each terminal size gets, and the whole
// simulator in a tmux pane of its own (real time), read back as the text a
// person sees, through a start, resizes and Ctrl+C.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_command.h"
#include "view/sim_view.h"

namespace {

using Lines = std::vector<std::string>;

struct FitCase {
  SimViewTerminalSize size;
  int front_step, back_step;  // 0: none fits
};

constexpr FitCase kFits[] = {
    {{160, 51}, 1, 1}, {{300, 100}, 1, 1}, {{159, 51}, 1, 2}, {{160, 50}, 1, 2}, {{80, 32}, 1, 2},
    {{80, 31}, 1, 4},  {{80, 24}, 1, 4},   {{76, 22}, 1, 4},  {{80, 21}, 2, 4},  {{76, 18}, 2, 4},
    {{75, 40}, 0, 0},  {{80, 17}, 0, 0},   {{60, 20}, 0, 0},
};

std::string repeat(const char* text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// The simulator in a pane of a tmux server of the test's own.
class TerminalViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_command("tmux -V").status != 0) GTEST_SKIP() << "tmux is missing (apt-get install tmux)";
    dir_ = ::testing::TempDir() + "terminal-view-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    tmux_ = "tmux -L tavo-view-" + std::to_string(getpid()) + " -f /dev/null ";
  }
  void TearDown() override {
    if (tmux_.empty()) return;
    if (HasFailure()) std::cerr << "last capture:\n" << text(capture());
    run_command(tmux_ + "kill-server");
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // `log`: the log goes to that file instead of under the view.
  void start(SimViewTerminalSize size, const std::string& log = "") {
    const std::string script = dir_ + "/run.sh";
    std::ofstream(script) << TAVOBAR_SIM << " --data " << dir_ << "/data --http-port 0 --console-port 0 --iperf-port 0"
                          << (log.empty() ? "" : " 2>" + log)
                          << "\n"
                             "echo \"exit status $?\"\n"
                             "exec cat\n";
    CommandResult r = run_command(tmux_ + "new-session -d -s view -x " + std::to_string(size.cols) + " -y " +
                                  std::to_string(size.rows) + " 'bash " + script + "'");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void resize(SimViewTerminalSize size) {
    CommandResult r = run_command(tmux_ + "resize-window -t view -x " + std::to_string(size.cols) + " -y " +
                                  std::to_string(size.rows));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  Lines capture() {
    std::istringstream in(run_command(tmux_ + "capture-pane -p -t view", false).output);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string text(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
  // Captures until `ok` holds; a generous guard for a loaded machine.
  Lines wait_for(const std::function<bool(const Lines&)>& ok, const char* what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Lines lines;
    while (!ok(lines = capture())) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "never saw " << what;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  // The back display's lines of the compact view (80 x 24), colours included.
  std::string back_picture() {
    std::istringstream in(run_command(tmux_ + "capture-pane -e -p -t view", false).output);
    std::string picture, line;
    for (int i = 0; i < 19 && std::getline(in, line); ++i) {
      if (i >= 9) picture += line + "\n";
    }
    return picture;
  }

  void keys(const std::string& keys) {
    CommandResult r = run_command(tmux_ + "send-keys -t view " + keys);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static bool file_has(const std::string& path, const std::string& text, size_t from) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text, from) != std::string::npos;
  }
  // Reads the file until it holds `text` after `from`; where it ends.
  size_t wait_in_file(const std::string& path, const std::string& text, size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      std::ifstream in(path);
      std::stringstream all;
      all << in.rdbuf();
      const size_t at = all.str().find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "never saw \"" << text << "\" in " << path << ":\n" << all.str().substr(from);
        return from;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string dir_, tmux_;
};

// The view's lines as a layout draws them: each display's lines whole
// half blocks, the figures between them, the key help last (or at the
// right of the figures, where the drawing is wide enough).
bool shows(const Lines& lines, SimViewTerminalLayout l, bool help_beside) {
  const int front = 8 / l.front_step, back = 40 / l.back_step;
  if (static_cast<int>(lines.size()) < front + back + 2) return false;
  for (int i = 0; i < front; ++i) {
    if (lines[i] != repeat("\u2580", 72 / l.front_step)) return false;
  }
  static const std::regex figures("Front [0-9]+%  Back contrast [0-9]+  Lights .*");
  if (!std::regex_match(lines[front], figures)) return false;
  for (int i = 0; i < back; ++i) {
    if (lines[front + 1 + i] != repeat("\u2580", 160 / l.back_step)) return false;
  }
  const std::string help = kSimViewKeyHelp;
  if (help_beside) return lines[front].size() > help.size() && lines[front].ends_with("  " + help);
  return lines[front + 1 + back] == help;
}

// Some log below line `last` of the view.
bool logs_below(const Lines& lines, int last) {
  for (size_t i = static_cast<size_t>(last) + 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) return true;
  }
  return false;
}

}  // namespace

TEST(TerminalViewLayout, TheLargestLayoutThatLeavesTwoLogLinesIsChosen) {
  for (const FitCase& c : kFits) {
    const SimViewTerminalLayout* l = sim_view_terminal_fit(c.size);
    const std::string name = std::to_string(c.size.cols) + "x" + std::to_string(c.size.rows);
    if (c.front_step == 0) {
      EXPECT_EQ(l, nullptr) << name;
      continue;
    }
    ASSERT_NE(l, nullptr) << name;
    EXPECT_EQ(l->front_step, c.front_step) << name;
    EXPECT_EQ(l->back_step, c.back_step) << name;
  }
  EXPECT_EQ(sim_view_terminal_needs(kSimViewTerminalLayouts[0]), (SimViewTerminalSize{160, 51}));
}

TEST_F(TerminalViewTest, TheViewFitsEachSizeAndTheExitStatusFollowsIt) {
  start({160, 51});
  Lines lines = wait_for([](const Lines& l) { return shows(l, {1, 1}, true) && logs_below(l, 48); }, "the full view");

  resize({60, 20});
  lines =
      wait_for([](const Lines& l) { return !l.empty() && l[0] == "terminal too small: 60x20, needs at least 76x18"; },
               "the too-small line");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("\u2580"), std::string::npos) << "line " << i;

  resize({80, 24});
  wait_for([](const Lines& l) { return shows(l, {1, 4}, false) && logs_below(l, 19); }, "the compact view");

  ASSERT_EQ(run_command(tmux_ + "send-keys -t view C-c").status, 0);
  lines = wait_for([](const Lines& l) { return std::find(l.begin(), l.end(), "exit status 130") != l.end(); },
                   "the exit status");
  // On a line of its own below the view, which it leaves whole.
  const auto help = std::find(lines.begin(), lines.end(), kSimViewKeyHelp);
  const auto status = std::find(lines.begin(), lines.end(), "exit status 130");
  ASSERT_NE(help, lines.end());
  EXPECT_GT(status, help);
}

// A terminal sends no key release: a capital holds its key until the same
// capital again. The Input Test ends only on a held Back.
TEST_F(TerminalViewTest, ACapitalHoldsItsKeyAndAHeldBackLeavesTheInputTest) {
  const std::string log = dir_ + "/log.txt";
  start({80, 24}, log);
  // A new folder's welcome holds the switch until Start.
  size_t at = wait_in_file(log, "[Loader] Starting Power On");
  wait_for([](const Lines& l) { return shows(l, {1, 4}, false); }, "the view");
  keys("s");
  at = wait_in_file(log, "[Loader] Starting Tavo", at);
  // The switch at Settings, its title (again while the desktop still
  // fades to Tavo: a position set twice is set once).
  for (int i = 0; i < 60 && !file_has(log, "[Loader] Starting Settings", at); ++i) {
    keys("4");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  at = wait_in_file(log, "[Loader] Starting Settings", at);
  // The screens log nothing as they change: a person's pace, a second and
  // a half for each key. The title's Ok, its menu (Sound, Brightness, FW
  // Update, Debug apps; the arrows follow it), then Debug apps' list
  // (About, Power, AnimationPlayer, Lottie Player, HTTPS Test, Sound,
  // Input Test).
  for (const char* step : {"o", "Down", "Down", "Down", "o", "Down", "Down", "Down", "Down", "Down", "Down", "o"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    keys(step);
  }
  at = wait_in_file(log, "[Loader] Starting Input Test", at);
  // Clicks of Back do not leave it. Each shows on the back display: Ok
  // counts one, Back clears the count. Once the third clear is drawn, all
  // three were taken as clicks, and a click ended cannot become a hold.
  for (int i = 0; i < 3; ++i) {
    for (const char* key : {"o", "b"}) {
      const std::string before = back_picture();
      keys(key);
      wait_for([&](const Lines&) { return back_picture() != before; }, key);
    }
  }
  EXPECT_FALSE(file_has(log, "Application stopped", at)) << "clicks of Back left the Input Test";
  // Held for a second and a half, then let go.
  keys("B");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  keys("B");
  wait_in_file(log, "[Loader] Application stopped", at);
}

// The scripted-keys recipe as a reader types it into an interactive shell:
// the simulator in the background takes its keys from the named pipe and
// leaves the shell's terminal alone (no stop for terminal output or input,
// no view drawn over the shell).
TEST_F(TerminalViewTest, TheNamedPipeRecipeRunsInTheBackgroundOfAShell) {
  CommandResult r = run_command(tmux_ + "new-session -d -s view -x 100 -y 30 -c " + dir_ + " 'bash --norc -i'");
  ASSERT_EQ(r.status, 0) << r.output;
  keys("'PS1=\"$ \"' Enter");
  keys(std::string("'mkfifo keys && ") + TAVOBAR_SIM +
       " --data data --input keys --http-port 0 --console-port 0 --iperf-port 0 2>log.txt &' Enter");
  // Keys count once the welcome shows; it holds the switch until Start.
  wait_in_file(dir_ + "/log.txt", "[Loader] Starting Power On");
  keys("'echo \"start click\" > keys; echo \"switch 3\" > keys; echo \"echo returned $?\"' Enter");
  wait_for([](const Lines& l) { return std::find(l.begin(), l.end(), "echo returned 0") != l.end(); },
           "the echo's return");
  wait_in_file(dir_ + "/log.txt", "[Loader] Starting AppsMenu");
  keys("'jobs' Enter");
  const Lines lines = wait_for(
      [](const Lines& l) {
        return std::any_of(l.begin(), l.end(),
                           [](const std::string& line) { return line.find("Running") != std::string::npos; });
      },
      "the job running");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Stopped"), std::string::npos) << text(lines);
    EXPECT_EQ(line.find("\u2580"), std::string::npos) << "the view drew on the shell's terminal:\n" << text(lines);
  }
  keys("'kill %1; wait %1; echo \"ended $?\"' Enter");
  wait_for([](const Lines& l) { return std::find(l.begin(), l.end(), "ended 143") != l.end(); }, "the run's end");
}
