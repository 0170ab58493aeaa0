#include "internal/base/tabwriter.h"

#include <algorithm>

#include "internal/base/unicode.h"

namespace marvek::base {

TabWriter::TabWriter(int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding), padchar_(padchar), flags_(flags) {
  if (padchar_ == '\t') flags_ &= ~AlignRight;  // tab fill only works left-aligned
}

void TabWriter::Write(std::string_view text) { buf_.append(text); }

std::string TabWriter::Flush() {
  // Cut the buffer into lines of cells; the text after the last '\n' is a last line (empty
  // when the text ends with a line feed, and then written as nothing).
  lines_.assign(1, Line());
  size_t start = 0;
  for (size_t i = 0; i <= buf_.size(); i++) {
    const bool end = i == buf_.size();
    if (!end && buf_[i] != '\t' && buf_[i] != '\n') continue;
    const std::string_view text(buf_.data() + start, i - start);
    lines_.back().push_back(Cell{start, i - start, static_cast<int>(RuneCount(text))});
    if (!end && buf_[i] == '\n') lines_.emplace_back();
    start = i + 1;
  }
  std::string out;
  widths_.clear();
  Format(out, 0, lines_.size());
  buf_.clear();
  lines_.clear();
  return out;
}

// Lays out lines [line0, line1) given the widths of the columns left of widths_.size():
// each block of consecutive lines with a cell in the next column gets its width, and the
// columns to its right are laid out within that block.
void TabWriter::Format(std::string& out, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t i = line0; i < line1; i++) {
    if (column + 1 >= lines_[i].size()) continue;
    WriteLines(out, line0, i);
    line0 = i;
    int width = minwidth_;
    bool discardable = true;
    for (; i < line1 && column + 1 < lines_[i].size(); i++) {
      const Cell& c = lines_[i][column];
      width = std::max(width, c.width + padding_);
      if (c.width > 0) discardable = false;
    }
    if (discardable && (flags_ & DiscardEmptyColumns)) width = 0;
    widths_.push_back(width);
    Format(out, line0, i);
    widths_.pop_back();
    line0 = i;  // line i has no cell in this column, so the loop may step past it
  }
  WriteLines(out, line0, line1);
}

void TabWriter::WriteLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    bool useTabs = flags_ & TabIndent;
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & Debug)) out += '|';
      const bool inColumn = j < widths_.size();
      if (c.size == 0) {
        if (inColumn) Pad(out, c.width, widths_[j], useTabs);
        continue;
      }
      useTabs = false;
      if (flags_ & AlignRight) {
        if (inColumn) Pad(out, c.width, widths_[j], false);
        out.append(buf_, c.start, c.size);
      } else {
        out.append(buf_, c.start, c.size);
        if (inColumn) Pad(out, c.width, widths_[j], false);
      }
    }
    if (i + 1 < lines_.size()) out += '\n';
  }
}

void TabWriter::Pad(std::string& out, int textw, int cellw, bool useTabs) const {
  if (padchar_ == '\t' || useTabs) {
    if (tabwidth_ <= 0) return;  // tabs have no width: no padding possible
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    const int n = cellw - textw;
    out.append(static_cast<size_t>((n + tabwidth_ - 1) / tabwidth_), '\t');
    return;
  }
  if (cellw > textw) out.append(static_cast<size_t>(cellw - textw), padchar_);
}

}  // namespace marvek::base
