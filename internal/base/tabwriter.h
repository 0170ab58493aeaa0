// Tab-aligned columns, as text/tabwriter lays them out: text is cut into lines at '\n' and
// into cells at '\t'; a cell that ends with a tab belongs to a column, the last cell of a
// line does not. A column block is a run of consecutive lines that all have a cell in that
// column; the block is as wide as its widest cell (counted in code points) plus `padding`,
// and at least `minwidth`. Cells are left-aligned (AlignRight: right-aligned) and filled
// with `padchar`; with padchar '\t' the fill is tabs, cells taken as `tabwidth` wide.
// Not thread-safe: one writer per table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marvek::base {

class TabWriter {
 public:
  enum Flags : unsigned {
    AlignRight = 4,           // right-align cell contents
    DiscardEmptyColumns = 8,  // a column block whose cells are all empty takes no width
    TabIndent = 16,           // pad leading empty cells with tabs whatever padchar is
    Debug = 32,               // write '|' between the cells of a line
  };

  TabWriter(int minwidth, int tabwidth, int padding, char padchar, unsigned flags = 0);

  // Adds text; lines are laid out only on Flush.
  void Write(std::string_view text);
  // The laid-out text of everything written since the last Flush; a last line without '\n'
  // is written without one.
  std::string Flush();

 private:
  struct Cell {
    size_t start, size;  // bytes of buf_
    int width;           // code points
  };
  using Line = std::vector<Cell>;

  void Format(std::string& out, size_t line0, size_t line1);
  void WriteLines(std::string& out, size_t line0, size_t line1);
  void Pad(std::string& out, int textw, int cellw, bool useTabs) const;

  int minwidth_, tabwidth_, padding_;
  char padchar_;
  unsigned flags_;
  std::string buf_;
  std::vector<int> widths_;  // of the columns being laid out
  std::vector<Line> lines_;
};

}  // namespace marvek::base
