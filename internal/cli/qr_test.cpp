#include "internal/cli/qr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"

namespace marvek::cli {
namespace {

// One text line of a drawing split into its characters; nullopt on a character that is not one
// of the four of the drawing.
std::optional<std::vector<std::string>> SplitLine(const std::string& line) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      chars.emplace_back(" ");
      ++i;
      continue;
    }
    const std::string c = line.substr(i, 3);
    if (c != "\u2588" && c != "\u2580" && c != "\u2584") return std::nullopt;
    chars.push_back(c);
    i += 3;
  }
  return chars;
}

// The drawing split into lines (each must end with "\n") and characters.
std::vector<std::vector<std::string>> Split(const std::string& drawing) {
  std::vector<std::vector<std::string>> lines;
  size_t start = 0;
  while (start < drawing.size()) {
    const size_t nl = drawing.find('\n', start);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "the last line does not end with a line feed";
      break;
    }
    auto chars = SplitLine(drawing.substr(start, nl - start));
    if (!chars) {
      ADD_FAILURE() << "unexpected character in line " << lines.size();
      return {};
    }
    lines.push_back(*chars);
    start = nl + 1;
  }
  return lines;
}

// The `rows` module rows the drawing shows (true = light), by reversing the half-block mapping;
// for an odd row count the lower half of the last line is not a row.
std::vector<std::vector<bool>> Modules(const std::vector<std::vector<std::string>>& lines, size_t rows) {
  std::vector<std::vector<bool>> light;
  for (size_t l = 0; l < lines.size(); ++l) {
    std::vector<bool> upper, lower;
    for (const auto& c : lines[l]) {
      upper.push_back(c == "\u2588" || c == "\u2580");
      lower.push_back(c == "\u2588" || c == "\u2584");
    }
    light.push_back(upper);
    if (light.size() < rows) light.push_back(lower);
  }
  return light;
}

// Writes the modules as a binary PGM, `scale` pixels per module, dark modules black (as printed).
void WritePgm(const std::string& path, const std::vector<std::vector<bool>>& light, int scale) {
  const size_t height = light.size(), width = light.at(0).size();
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << width * scale << " " << height * scale << "\n255\n";
  for (const auto& row : light) {
    std::string line;
    for (bool module : row) line.append(scale, module ? '\xff' : '\x00');
    for (int i = 0; i < scale; ++i) f << line;
  }
  ASSERT_TRUE(f.good());
}

// The path of the zbarimg decoder, or empty when it is not installed.
std::string ZbarimgPath() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + "zbarimg";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The text a QR decoder reads from the drawing, or nullopt when it reads nothing.
std::optional<std::string> Scan(const std::string& drawing) {
  const auto lines = Split(drawing);
  if (lines.empty()) return std::nullopt;
  const size_t size = lines[0].size();
  const auto light = Modules(lines, size);
  testing::TempDir dir;
  const std::string path = dir / "qr.pgm";
  WritePgm(path, light, 8);
  testing::ProcessOptions opts;
  opts.argv = {ZbarimgPath(), "--raw", "-q", path};
  const auto result = testing::RunProgram(opts, std::chrono::seconds(20));
  if (result.code != 0) {
    ADD_FAILURE() << "zbarimg exit code " << result.code << ": " << result.err;
    return std::nullopt;
  }
  std::string out = result.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string LongUrl() {
  std::string url = "https://my.marvek.net/link?code=WXYZ2345&device=";
  for (int i = 0; url.size() < 500; ++i) url += "abcdefghijklmnopqrstuvwxyz0123456789-_."[i % 39];
  return url;
}

TEST(DrawQR, ScansBackToTheText) {
  if (ZbarimgPath().empty()) GTEST_SKIP() << "zbarimg (package zbar-tools) is not installed; cannot decode the drawing";
  for (const std::string& url :
       {std::string("https://x.io"), std::string("https://my.marvek.net/link?code=WXYZ2345"), LongUrl()}) {
    SCOPED_TRACE(url.size());
    const auto drawing = DrawQR(url);
    ASSERT_TRUE(drawing);
    EXPECT_EQ(Scan(*drawing), url);
  }
}

TEST(DrawQR, Structure) {
  const auto drawing = DrawQR("https://my.marvek.net/link?code=WXYZ2345");
  ASSERT_TRUE(drawing);
  const auto lines = Split(*drawing);
  ASSERT_FALSE(lines.empty());
  const size_t size = lines[0].size();  // symbol width plus two quiet zones
  ASSERT_EQ(size % 2, 1u);              // 17 + 4 * version + 8
  EXPECT_EQ(lines.size(), (size + 1) / 2);
  for (const auto& line : lines) EXPECT_EQ(line.size(), size);

  // Quiet zone: the first 4 rows are light (two lines of full blocks), the last 4 are light too,
  // and as the row count is odd the last line carries a single row.
  const size_t n = lines.size();
  const std::vector<std::string> allLight(size, "\u2588");
  EXPECT_EQ(lines[0], allLight);
  EXPECT_EQ(lines[1], allLight);
  EXPECT_EQ(lines[n - 2], allLight);
  EXPECT_EQ(lines[n - 1], std::vector<std::string>(size, "\u2580"));
  for (size_t l = 0; l < n; ++l) {
    const std::string quiet = l + 1 == n ? "\u2580" : "\u2588";
    for (int x = 0; x < kQRQuietZone; ++x) {
      EXPECT_EQ(lines[l][x], quiet) << l;
      EXPECT_EQ(lines[l][size - 1 - x], quiet) << l;
    }
  }

  // Dark modules are blanks, light ones are drawn. Rows 4 and 5 meet the top-left finder
  // pattern: its dark top edge of 7, then dark, 5 light, dark; then the light separator.
  const std::string full = "\u2588", lower = "\u2584";
  const std::vector<std::string> top = {full, full, full, full, " ", lower, lower, lower, lower, lower, " ", full};
  EXPECT_EQ(std::vector<std::string>(lines[2].begin(), lines[2].begin() + 12), top);
  // The last symbol row (the bottom-left finder pattern's dark edge) above the light quiet zone.
  for (int x = kQRQuietZone; x < kQRQuietZone + 7; ++x) EXPECT_EQ(lines[n - 3][x], lower) << x;
}

TEST(DrawQR, SmallestVersionAtLevelL) {
  // Byte capacities at level L: version 1 holds 17 bytes, version 2 32, version 40 2953.
  struct Case {
    size_t bytes;
    std::optional<size_t> width;  // symbol width without the quiet zone
  };
  for (const Case& c : {Case{1, 21}, Case{17, 21}, Case{18, 25}, Case{32, 25}, Case{33, 29}, Case{2953, 177},
                        Case{2954, std::nullopt}, Case{3000, std::nullopt}}) {
    SCOPED_TRACE(c.bytes);
    const auto drawing = DrawQR(std::string(c.bytes, 'a'));
    if (!c.width) {
      EXPECT_FALSE(drawing);
      continue;
    }
    ASSERT_TRUE(drawing);
    const auto lines = Split(*drawing);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].size(), *c.width + 2 * kQRQuietZone);
  }
}

TEST(DrawQR, EncodesEveryByte) {
  // A NUL inside the text is data, not its end.
  const auto withNul = DrawQR(std::string("ab\0cd", 5));
  ASSERT_TRUE(withNul);
  EXPECT_NE(withNul, DrawQR("ab"));
  EXPECT_FALSE(DrawQR(""));
}

TEST(DrawQR, WithoutTheLibraryDrawsNothing) {
  // A library that is not installed, and one that is but holds no encoder.
  for (const char* library : {"libmarvek-no-such-qrencode.so.4", "libc.so.6"}) {
    SCOPED_TRACE(library);
    EXPECT_FALSE(DrawQR("https://my.marvek.net/link?code=WXYZ2345", library));
  }
}

TEST(DrawQR, LoadsTheLibraryOnlyWhileDrawing) {
  auto loaded = [] {
    void* h = dlopen(kQREncodeLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  };
  ASSERT_FALSE(loaded()) << "this test program must not link " << kQREncodeLibrary;
  ASSERT_TRUE(DrawQR("https://x.io"));
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(DrawQR(std::string(3000, 'a')));  // too long: released on that way out too
  EXPECT_FALSE(loaded());
}

}  // namespace
}  // namespace marvek::cli
