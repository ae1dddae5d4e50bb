// Every picture, animation and sound the firmware opens is on a new
// simulator card. The firmware's sources are read as the compiler
// reads their string literals: comments dropped, string macros (object-like
// and with arguments) expanded, adjacent literals joined. Each literal that
// names a file under the asset folders ("/ext/apps_assets/", or an
// application's own "/assets/") with an asset extension is a file the
// firmware opens. A name that the scan cannot place (a bare file name, a
// path made with printf) fails too, so that no asset escapes the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "assets/host_assets.h"

namespace {

namespace fs = std::filesystem;

struct Token {
  enum Kind { Literal, Name, Other } kind;
  std::string text;  // a literal's contents, without quotes or escapes
};

struct Macro {
  bool function = false;
  std::vector<std::string> params;
  std::vector<Token> body;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tokens of `text` outside comments; the preprocessor's lines apart (a
// line that continues with '\' included).
void tokenise(const std::string& text, std::vector<Token>* code, std::vector<std::vector<Token>>* directives) {
  std::vector<Token>* out = code;
  bool line_start = true;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      out = code;
      line_start = true;
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      i += 2;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) i = text.size();
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      i = i == std::string::npos ? text.size() : i + 2;
    } else if (c == '#' && line_start) {
      directives->emplace_back();
      out = &directives->back();
      out->push_back({Token::Other, "#"});
      line_start = false;
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string s;
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        s.push_back(text[i]);
      }
      ++i;
      out->push_back({c == '"' ? Token::Literal : Token::Other, s});
      line_start = false;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      // A raw string literal's prefix: its contents are not paths.
      if (text.compare(i, end - i, "R") == 0 && end < text.size() && text[end] == '"') {
        const size_t open = text.find('(', end);
        const std::string close = ")" + text.substr(end + 1, open - end - 1) + "\"";
        i = text.find(close, open);
        i = i == std::string::npos ? text.size() : i + close.size();
        out->push_back({Token::Other, "R\"\""});
      } else {
        out->push_back({Token::Name, text.substr(i, end - i)});
        i = end;
      }
      line_start = false;
    } else {
      out->push_back({Token::Other, std::string(1, c)});
      line_start = false;
      ++i;
    }
  }
}

// `#define NAME body` and `#define NAME(a, b) body` whose bodies hold only
// literals and names (string macros).
void collect_macros(const std::vector<std::vector<Token>>& directives, std::map<std::string, Macro>* macros) {
  for (const std::vector<Token>& d : directives) {
    if (d.size() < 3 || d[1].text != "define" || d[2].kind != Token::Name) continue;
    Macro m;
    size_t at = 3;
    if (at < d.size() && d[at].text == "(") {
      m.function = true;
      for (++at; at < d.size() && d[at].text != ")"; ++at) {
        if (d[at].kind == Token::Name) m.params.push_back(d[at].text);
      }
      ++at;
    }
    m.body.assign(d.begin() + long(std::min(at, d.size())), d.end());
    const bool strings = !m.body.empty() && std::any_of(m.body.begin(), m.body.end(), [](const Token& t) {
      return t.kind == Token::Literal;
    }) && std::all_of(m.body.begin(), m.body.end(), [](const Token& t) { return t.kind != Token::Other; });
    if (strings) (*macros)[d[2].text] = m;
  }
}

void expand(const std::vector<Token>& in, const std::map<std::string, Macro>& macros, int depth,
            std::vector<Token>* out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const auto found = in[i].kind == Token::Name && depth < 16 ? macros.find(in[i].text) : macros.end();
    if (found == macros.end()) {
      out->push_back(in[i]);
      continue;
    }
    const Macro& m = found->second;
    if (!m.function) {
      expand(m.body, macros, depth + 1, out);
      continue;
    }
    if (i + 1 >= in.size() || in[i + 1].text != "(") {
      out->push_back(in[i]);
      continue;
    }
    // The arguments, split at the commas outside parentheses.
    std::vector<std::vector<Token>> args(1);
    size_t at = i + 2;
    for (int nest = 0; at < in.size() && (nest > 0 || in[at].text != ")"); ++at) {
      if (in[at].text == "(") ++nest;
      if (in[at].text == ")") --nest;
      if (nest == 0 && in[at].text == ",") {
        args.emplace_back();
      } else {
        args.back().push_back(in[at]);
      }
    }
    std::vector<Token> body;
    for (const Token& t : m.body) {
      const auto param = std::find(m.params.begin(), m.params.end(), t.text);
      if (t.kind == Token::Name && param != m.params.end() && size_t(param - m.params.begin()) < args.size()) {
        const auto& arg = args[size_t(param - m.params.begin())];
        body.insert(body.end(), arg.begin(), arg.end());
      } else {
        body.push_back(t);
      }
    }
    expand(body, macros, depth + 1, out);
    i = at;
  }
}

struct Scan {
  std::set<std::string> opened;       // full card paths
  std::vector<std::string> unplaced;  // "file: literal"
};

const std::regex kAssetFile(R"(^/(ext/apps_assets|assets)/.*\.(anim|bin|png|snd|json)$)");
// A file in an application's asset folder named by printf (the storage's
// "/ext/apps_assets/%s" is the folder itself).
const std::regex kMadeAtRunTime(R"(^/(ext/apps_assets/[^/%]+|assets)/.*%.*$)");
const std::regex kBareName(R"(^[A-Za-z0-9_\-]+\.(anim|bin|png|snd)$)");

// The application whose folder holds `file` (applications/KIND/NAME/...).
std::string app_of(const fs::path& file) {
  const fs::path relative = fs::relative(file, fs::path(TAVO_SOURCE_DIR) / "applications");
  auto part = relative.begin();
  return std::distance(relative.begin(), relative.end()) > 2 ? (++part)->string() : "";
}

Scan scan_firmware() {
  const std::string app_table = slurp(fs::path(TAVO_SOURCE_DIR) / "lib/firmware_applications_t52/applications.cpp");
  std::vector<fs::path> files;
  for (const char* root : {"applications", "lib", "core_libs", "targets/t52"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(TAVO_SOURCE_DIR) / root)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".c")) files.push_back(entry.path());
    }
  }
  std::map<std::string, Macro> macros;
  std::map<fs::path, std::vector<Token>> code;
  for (const fs::path& file : files) {
    std::vector<std::vector<Token>> directives;
    tokenise(slurp(file), &code[file], &directives);
    collect_macros(directives, &macros);
  }
  Scan scan;
  for (const auto& [file, tokens] : code) {
    std::vector<Token> expanded;
    expand(tokens, macros, 0, &expanded);
    const std::string where = fs::relative(file, TAVO_SOURCE_DIR).string() + ": ";
    for (size_t i = 0; i < expanded.size(); ++i) {
      if (expanded[i].kind != Token::Literal) continue;
      std::string text;
      for (; i < expanded.size() && expanded[i].kind == Token::Literal; ++i) text += expanded[i].text;
      if (text.rfind("C:", 0) == 0) text.erase(0, 2);  // the graphics library's drive letter
      if (std::regex_match(text, kBareName) || std::regex_match(text, kMadeAtRunTime)) {
        scan.unplaced.push_back(where + text);
      } else if (std::regex_match(text, kAssetFile)) {
        if (text.rfind("/assets/", 0) == 0) {
          const std::string app = app_of(file);
          if (app.empty() || app_table.find("\"" + app + "\"") == std::string::npos) {
            scan.unplaced.push_back(where + text + " (no application of this folder)");
            continue;
          }
          text.replace(0, 7, "/ext/apps_assets/" + app);
        }
        scan.opened.insert(text);
      }
    }
  }
  return scan;
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += "  " + item + "\n";
  return out;
}

TEST(CardAssets, EveryAssetTheFirmwareOpensIsOnANewCard) {
  const Scan scan = scan_firmware();
  EXPECT_TRUE(scan.unplaced.empty()) << "names the scan cannot place on the card (write them as whole paths):\n"
                                     << lines(scan.unplaced);
  // The scan finds what is known to be opened, so it reads the sources right.
  for (const char* known : {"/ext/apps_assets/power_on/animations/front_power_on_72x16.anim",
                            "/ext/apps_assets/settings/images/settings_back_18x18.bin",
                            "/ext/apps_assets/status_bar/images/battery_8x18.bin",
                            "/ext/apps_assets/tavo/animations/tavo_waiting_72x16.anim"}) {
    EXPECT_TRUE(scan.opened.count(known)) << known;
  }
  std::set<std::string> card;
  for (const HostAsset& a : host_assets_all()) card.insert(a.path);
  std::vector<std::string> missing;
  std::set_difference(scan.opened.begin(), scan.opened.end(), card.begin(), card.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << scan.opened.size()
                               << " assets the firmware opens are not on a new card:\n"
                               << lines(missing);
}

}  // namespace
