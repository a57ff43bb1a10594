// Sweeps every PNG in the directory named by EDGEWICK_PNG_CORPUS through the binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;

TEST(Corpus, EveryFileFramesByTheRuleOrFailsCleanly) {
  const char* corpus = std::getenv("EDGEWICK_PNG_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "EDGEWICK_PNG_CORPUS is not set";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no PNG files in " << corpus;

  const test::TempDir dir;
  const std::string output = dir.file("out.png");
  // A half-transparent band, and no band at all.
  const std::pair<FrameSettings, std::vector<std::string>> runs[] = {
      {{10, 200, 30, 64, 2}, {"10,200,30,64", "2"}},
      {{1, 2, 3, 127, -1}, {"1,2,3,127", "-1"}},
  };
  int decoded = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const ImagePtr source = test::loadPng(file);
    decoded += source != nullptr;
    for (const auto& [settings, texts] : runs) {
      test::writeBytes(output, {'o', 'l', 'd'});
      const test::RunResult result = test::runEdgewick({file, output, texts[0], texts[1]});
      EXPECT_EQ(result.out, "");
      if (!source) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(test::readBytes(output), (std::vector<unsigned char>{'o', 'l', 'd'}));
        continue;
      }
      EXPECT_EQ(result.status, 0);
      const ImagePtr written = test::loadPng(output);
      ASSERT_TRUE(written);
      EXPECT_EQ(
          test::firstDifference(test::referenceFrame(source.get(), settings).get(), written.get()),
          "");
    }
  }
  std::cout << files.size() << " files, " << decoded << " decoded\n";
}

}  // namespace
}  // namespace edgewick
