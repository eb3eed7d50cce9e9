// The simulator is an independent peer of the library: nothing under sim/ includes the
// library's public header or any of its sources; every quoted include resolves inside sim/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// "#include <name>" or "#include "name"", blanks allowed around '#'.
bool parse_include(const std::string &line, char *quote, std::string *name) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return false;
  // The search restarts after each token it has passed, so blanks on either side of '#' don't
  // matter. For `#  include "a.h"` i goes 0, 3, 11, and the name is the 3 characters from position
  // 12 up to the closing quote at 15.
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return false;
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '<' && line[i] != '"')) return false;
  *quote = line[i];
  const size_t end = line.find(*quote == '<' ? '>' : '"', i + 1);
  if (end == std::string::npos) return false;
  *name = line.substr(i + 1, end - i - 1);
  return true;
}

}  // namespace

TEST(Independence, SimIncludesOnlyItsOwnAndSystemHeaders) {
  const fs::path root = KVDA_SIM_SOURCE_DIR;
  // Stops here if the directory is missing, because the iterator below would throw instead of
  // reporting a plain test failure.
  ASSERT_TRUE(fs::is_directory(root));
  int files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      char quote = 0;
      std::string name;
      if (!parse_include(line, &quote, &name)) continue;
      EXPECT_NE(name, "kvda.h") << entry.path() << ": " << line;
      EXPECT_EQ(name.find("src/"), std::string::npos) << entry.path() << ": " << line;
      // A path that climbs out of the tree could still name an existing file and so pass the
      // lookup below; any ".." in the name is refused for that reason.
      EXPECT_EQ(name.find(".."), std::string::npos) << entry.path() << ": " << line;
      if (quote == '"') {
        const bool own = fs::exists(entry.path().parent_path() / name) ||
                         fs::exists(root / "src" / name) || fs::exists(root / "include" / name);
        EXPECT_TRUE(own) << entry.path() << " includes " << name << " from outside sim/";
      }
    }
  }
  // Guards against an empty pass: with no source files found, none of the checks in the loop would
  // run and the test would succeed.
  EXPECT_GT(files, 10);
}
