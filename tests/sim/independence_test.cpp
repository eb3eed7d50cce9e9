// The simulator is an independent peer of the library: nothing under sim/ includes the
// library's public header or any of its sources; every quoted include resolves inside sim/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;

TEST(Independence, SimIncludesOnlyItsOwnAndSystemHeaders) {
  const fs::path root = KVDA_SIM_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root));
  const std::regex include_re(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  int files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const std::string name = m[2];
      EXPECT_NE(name, "kvda.h") << entry.path() << ": " << line;
      EXPECT_EQ(name.find("src/"), std::string::npos) << entry.path() << ": " << line;
      EXPECT_EQ(name.find(".."), std::string::npos) << entry.path() << ": " << line;
      if (m[1] == "\"") {
        const bool own = fs::exists(entry.path().parent_path() / name) ||
                         fs::exists(root / "src" / name) || fs::exists(root / "include" / name);
        EXPECT_TRUE(own) << entry.path() << " includes " << name << " from outside sim/";
      }
    }
  }
  EXPECT_GT(files, 10);
}
