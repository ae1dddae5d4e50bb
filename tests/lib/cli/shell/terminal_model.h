// A small model of the terminal at the other end of the console: it applies
// the control sequences the shell sends (cursor moves, erasing, insert mode,
// reverse video) to a grid of characters, so tests can check what a user
// would see and where the cursor stands.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

class TerminalModel {
 public:
  explicit TerminalModel(int rows = 200, int columns = 120)
      : rows_(rows), columns_(columns), cells_(rows, std::vector<Cell>(columns)) {}

  void feed(std::string_view bytes) {
    for (char c : bytes) feed_byte(c);
  }

  // The row's text without trailing blanks.
  std::string row(int r) const {
    std::string text;
    for (const Cell& cell : cells_[r]) text.push_back(cell.c);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  // The text of the cells drawn in reverse video on row `r`, blanks trimmed.
  std::string reversed_text(int r) const {
    std::string text;
    for (const Cell& cell : cells_[r]) {
      if (cell.reverse) text.push_back(cell.c);
    }
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  int cursor_row() const { return row_; }
  int cursor_column() const { return column_ + 1; }  // 1-based, as the sequences count
  int bells() const { return bells_; }

 private:
  struct Cell {
    char c = ' ';
    bool reverse = false;
  };

  void feed_byte(char c) {
    if (in_sequence_) {
      if ((c >= '0' && c <= '9') || c == ';') {
        params_.push_back(c);
      } else if (c != '[') {
        apply(c);
        in_sequence_ = false;
      }
      return;
    }
    switch (c) {
      case '\033':
        in_sequence_ = true;
        params_.clear();
        break;
      case '\r': column_ = 0; break;
      case '\n': row_ = std::min(row_ + 1, rows_ - 1); break;
      case '\a': bells_++; break;
      default:
        if (insert_mode_) {
          auto& line = cells_[row_];
          line.insert(line.begin() + column_, Cell{});
          line.pop_back();
        }
        cells_[row_][column_] = Cell{c, reverse_};
        column_ = std::min(column_ + 1, columns_ - 1);
    }
  }

  std::vector<int> numbers() const {
    std::vector<int> out{0};
    for (char c : params_) {
      if (c == ';') {
        out.push_back(0);
      } else {
        out.back() = out.back() * 10 + (c - '0');
      }
    }
    return out;
  }

  void clear(int r, int from) {
    for (int i = from; i < columns_; i++) cells_[r][i] = Cell{};
  }

  void apply(char command) {
    std::vector<int> n = numbers();
    int count = n[0] == 0 ? 1 : n[0];
    switch (command) {
      case 'A': row_ = std::max(row_ - count, 0); break;
      case 'B': row_ = std::min(row_ + count, rows_ - 1); break;
      case 'C': column_ = std::min(column_ + count, columns_ - 1); break;
      case 'D': column_ = std::max(column_ - count, 0); break;
      case 'G': column_ = std::min(count - 1, columns_ - 1); break;
      case 'H':
        row_ = std::max(n[0], 1) - 1;
        column_ = n.size() > 1 ? std::max(n[1], 1) - 1 : 0;
        break;
      case 'K': clear(row_, column_); break;
      case 'J':
        if (n[0] == 0) {
          clear(row_, column_);
          for (int r = row_ + 1; r < rows_; r++) clear(r, 0);
        } else if (n[0] == 2) {
          for (int r = 0; r < rows_; r++) clear(r, 0);
        }
        break;
      case 'h':
        if (n[0] == 4) insert_mode_ = true;
        break;
      case 'l':
        if (n[0] == 4) insert_mode_ = false;
        break;
      case 'm':
        for (int p : n) {
          if (p == 0) reverse_ = false;
          if (p == 7) reverse_ = true;
        }
        break;
      default: break;
    }
  }

  int rows_;
  int columns_;
  std::vector<std::vector<Cell>> cells_;
  int row_ = 0;
  int column_ = 0;
  int bells_ = 0;
  bool insert_mode_ = false;
  bool reverse_ = false;
  bool in_sequence_ = false;
  std::string params_;
};
