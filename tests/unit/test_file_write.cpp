// Files written through a temporary name: what an interrupted write leaves, and its removal.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/file_write.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

TEST(RemoveAbandonedTemporaries, RemovesOnlyTheTemporaryFilesOfThatFile) {
  fs::path dir = makeTemporaryDirectory("vemora-write-");
  for (const char* name : {".env", ".env.tmp-123", ".env.tmp-7", ".env.tmp-", ".env.tmp-12x", ".envx.tmp-1",
                           "x.env.tmp-1", "gar_77.sqlite.tmp-5"}) {
    std::ofstream(dir / name) << "ERP_KEY=secret\n";
  }
  fs::create_directory(dir / ".env.tmp-9");

  auto removed = removeAbandonedTemporaries((dir / ".env").string());

  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{(dir / ".env.tmp-123").string(), (dir / ".env.tmp-7").string()}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".env", ".env.tmp-", ".env.tmp-12x", ".env.tmp-9", ".envx.tmp-1",
                                            "gar_77.sqlite.tmp-5", "x.env.tmp-1"}));
  fs::remove_all(dir);
}

TEST(WriteFileAtomically, LeavesOnlyTheFinalFile) {
  fs::path dir = makeTemporaryDirectory("vemora-write-");
  ASSERT_TRUE(writeFileAtomically((dir / ".env").string(), "A=1\n", 0600));
  EXPECT_TRUE(removeAbandonedTemporaries((dir / ".env").string()).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}
