/*
 * Pins the exact text that TabWriter lays out for tab-separated input. The table of cases goes
 * through Layout, which builds a fresh writer for each input, so no text or column width carries
 * over between cases. The other tests drive a writer directly, to cover several Write calls before
 * one Flush, tabs as the fill, and repeated flushes of one writer.
 */
#include "internal/base/tabwriter.h"

#include <gtest/gtest.h>

namespace marvek::base {
namespace {

// The tab width is fixed at 4, which the cases cannot notice: none of them fills with tabs.
std::string Layout(std::string_view text, int minwidth, int padding, char padchar, unsigned flags = 0) {
  TabWriter w(minwidth, 4, padding, padchar, flags);
  w.Write(text);
  return w.Flush();
}

TEST(TabWriter, ServerTable) {
  TabWriter w(0, 4, 2, ' ');
  w.Write("COUNTRY\tCITY\tNAME\tLOAD\tSTATUS\tID\n");
  w.Write("DE\tBerlin\tde-1\tlow\tonline\tid1\n");
  w.Write("TR\t\u0130stanbul\ttr-1\t-\t-\tid2\n");  // widths count code points, not bytes
  w.Write("\t\t\t-\t-\tid3\n");
  EXPECT_EQ(w.Flush(),
            "COUNTRY  CITY      NAME  LOAD  STATUS  ID\n"
            "DE       Berlin    de-1  low   online  id1\n"
            "TR       \u0130stanbul  tr-1  -     -       id2\n"
            "                         -     -       id3\n");
}

TEST(TabWriter, Layouts) {
  const struct {
    std::string_view name, in;
    int minwidth, padding;
    char padchar;
    unsigned flags;
    std::string_view want;
  } cases[] = {
      // A column block ends at a line without a cell in that column.
      {"blocks", "aaaa\tbbb\td\naa\tb\tdd\na\t\naa\tcccc\teee\n", 0, 1, '.', 0,
       "aaaa.bbb.d\naa...b...dd\na....\naa...cccc.eee\n"},
      // A line without tabs separates blocks.
      {"plain line", "a\tb\nplain\naaaaa\tb\n", 0, 1, '.', 0, "a.b\nplain\naaaaa.b\n"},
      {"no final newline", "a\tb\ncc\td", 0, 2, ' ', 0, "a   b\ncc  d"},
      {"trailing tab", "x\t\n", 0, 2, ' ', 0, "x  \n"},
      {"minwidth", "a\tb\n", 5, 0, ' ', 0, "a    b\n"},
      {"align right", "a\tbbb\t\ncc\td\t\n", 0, 1, '.', TabWriter::AlignRight, "..a.bbb\n.cc...d\n"},
      {"empty column kept", "a\t\tb\n", 0, 1, '.', 0, "a..b\n"},
      {"empty column discarded", "a\t\tb\n", 0, 1, '.', TabWriter::DiscardEmptyColumns, "a.b\n"},
      {"debug bars", "a\tb\tc\n", 0, 1, ' ', TabWriter::Debug, "a |b |c\n"},
      {"empty", "", 0, 2, ' ', 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Layout(c.in, c.minwidth, c.padding, c.padchar, c.flags), c.want) << c.name;
  }
}

TEST(TabWriter, TabPadding) {
  TabWriter w(0, 8, 1, '\t');
  // The widest cell has 9 code points, plus 1 of padding makes 10, and tab fill takes the column
  // to the next multiple of 8, which is 16. So "a" needs two tabs to get there and the long cell
  // one.
  w.Write("a\tb\naaaaaaaaa\tc\n");
  EXPECT_EQ(w.Flush(), "a\t\tb\naaaaaaaaa\tc\n");
}

TEST(TabWriter, FlushStartsAfresh) {
  TabWriter w(0, 4, 1, '.');
  w.Write("long cell\tx\n");
  EXPECT_EQ(w.Flush(), "long cell.x\n");
  // With the earlier column width of 10 still in force, "a" would be followed by nine dots.
  w.Write("a\tb\n");
  EXPECT_EQ(w.Flush(), "a.b\n");
  EXPECT_EQ(w.Flush(), "");
}

}  // namespace
}  // namespace marvek::base
