// Outputs that name one file, however they are spelled.
#include "output/same_file.h"
#include "sample_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace oxatool;
namespace fs = std::filesystem;

TEST(SameFile, OneFileUnderEverySpellingAndNeverTwoFiles) {
  const std::string dir = tooltest::scratch_dir();
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/there.csv") << "x";
  fs::create_symlink(dir + "/there.csv", dir + "/link.csv");
  // A hard link is a second name with nothing in its path that leads to the first, so comparing
  // resolved paths is not enough; the identity of the file has to be compared.
  fs::create_hard_link(dir + "/there.csv", dir + "/hard.csv");
  struct Case {
    std::string a, b;
    bool same;
  };
  // new.csv is not created, so those rows must be settled from the path alone, while the there.csv
  // rows can use the existing file. The false rows hold near misses: another letter case, a longer
  // name, a directory.
  const Case cases[] = {
      {dir + "/new.csv", dir + "/new.csv", true},
      {dir + "/new.csv", dir + "/./new.csv", true},
      {dir + "/new.csv", dir + "/sub/../new.csv", true},
      {dir + "//new.csv", dir + "/new.csv", true},
      {dir + "/there.csv", dir + "/link.csv", true},
      {dir + "/there.csv", dir + "/hard.csv", true},
      {dir + "/there.csv", dir + "/sub/../there.csv", true},
      {"-", "-", true},
      {"-", "/dev/stdout", true},
      {dir + "/new.csv", dir + "/new.CSV", false},
      {dir + "/new.csv", dir + "/new.csv.json", false},
      {dir + "/there.csv", dir + "/new.csv", false},
      {dir + "/sub", dir + "/there.csv", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The answer must not depend on which output is named first.
    EXPECT_EQ(same_file(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(SameFile, EveryClashIsNamedAndTheNullDeviceNeverClashes) {
  const auto clashes = output_clashes({{"-o", "a.csv"},
                                       {"--plot", "./a.csv"},
                                       {"--meta", "a.csv"},
                                       {"x", "/dev/null"},
                                       {"y", "/dev/null"}});
  // Three names for one file give three pairs, listed in the order of the arguments. The two
  // /dev/null entries add none.
  ASSERT_EQ(clashes.size(), 3u);
  EXPECT_EQ(clashes[0].first, "-o");
  EXPECT_EQ(clashes[0].second, "--plot");
  EXPECT_EQ(clashes[2].first, "--plot");
  EXPECT_EQ(clashes[2].second, "--meta");
}
