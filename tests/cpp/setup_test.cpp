// The one-time migration of the old library and the removal of obsolete model folders.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/setup.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_test::TempDir;
using velumora_test::TestApp;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Legacy {
  bool history = true, collections = true, covers = true;
};

struct Migration {
  TempDir home;
  std::shared_ptr<TestApp> app = TestApp::create();
  fs::path legacy() const { return home.path() / "Library/Application Support/Velbo"; }

  void make_legacy(Legacy what) {
    fs::create_directories(legacy());
    if (what.history) write(legacy() / "history.json", "[\"old history\"]");
    if (what.collections) write(legacy() / "collections.json", "[\"old collections\"]");
    if (what.covers) {
      write(legacy() / "Covers/A.jpg", "jpeg-a");
      write(legacy() / "Covers/B.jpg", "jpeg-b");
      fs::create_directories(legacy() / "Covers/sub");
    }
  }
  void run() { velumora_lib::migrate_legacy_library(*app, home.path().c_str()); }
};

TEST(Migration, CopiesHistoryCollectionsAndCoversOnce) {
  Migration m;
  m.make_legacy({});
  m.run();
  EXPECT_EQ(read(m.app->data_path / "history.json"), "[\"old history\"]");
  EXPECT_EQ(read(m.app->data_path / "collections.json"), "[\"old collections\"]");
  EXPECT_EQ(read(m.app->data_path / "Covers/A.jpg"), "jpeg-a");
  EXPECT_EQ(read(m.app->data_path / "Covers/B.jpg"), "jpeg-b");
  EXPECT_FALSE(fs::exists(m.app->data_path / "Covers/sub"));
  EXPECT_TRUE(fs::exists(m.legacy() / "history.json")) << "the legacy folder is never changed";

  // Newer legacy files never overwrite a library that is already here.
  write(m.legacy() / "history.json", "[\"newer\"]");
  m.run();
  EXPECT_EQ(read(m.app->data_path / "history.json"), "[\"old history\"]");
}

TEST(Migration, PartialLegacyFolders) {
  {
    Migration m;
    m.make_legacy({.history = false});
    m.run();
    EXPECT_FALSE(fs::exists(m.app->data_path / "collections.json"));
    EXPECT_FALSE(fs::exists(m.app->data_path / "Covers/A.jpg"));
  }
  {
    Migration m;
    m.make_legacy({.covers = false});
    m.run();
    EXPECT_TRUE(fs::exists(m.app->data_path / "history.json"));
    EXPECT_TRUE(fs::exists(m.app->data_path / "collections.json"));
  }
  {
    Migration m;
    m.make_legacy({.collections = false});
    m.run();
    EXPECT_TRUE(fs::exists(m.app->data_path / "history.json"));
    EXPECT_FALSE(fs::exists(m.app->data_path / "collections.json"));
    EXPECT_TRUE(fs::exists(m.app->data_path / "Covers/B.jpg"));
  }
}

TEST(Migration, LegacyCollectionsReplaceCollectionsWithoutHistory) {
  Migration m;
  m.make_legacy({});
  write(m.app->data_path / "collections.json", "[\"mine\"]");
  m.run();
  EXPECT_EQ(read(m.app->data_path / "collections.json"), "[\"old collections\"]");
}

TEST(Migration, FailedHistoryCopyRunsAgainNextStart) {
  Migration m;
  m.make_legacy({.history = false});
  // Something that exists but cannot be copied as a file: the copy fails, the rest goes on.
  fs::create_directories(m.legacy() / "history.json");
  m.run();
  EXPECT_FALSE(fs::exists(m.app->data_path / "history.json"));
  EXPECT_TRUE(fs::exists(m.app->data_path / "collections.json"));
  EXPECT_TRUE(fs::exists(m.app->data_path / "Covers/A.jpg"));

  fs::remove(m.legacy() / "history.json");
  write(m.legacy() / "history.json", "[\"old history\"]");
  m.run();
  EXPECT_EQ(read(m.app->data_path / "history.json"), "[\"old history\"]");
}

TEST(Migration, WithoutHomeOrDataFolderNothingHappens) {
  Migration m;
  m.make_legacy({});
  velumora_lib::migrate_legacy_library(*m.app, nullptr);
  EXPECT_FALSE(fs::exists(m.app->data_path / "history.json"));
  m.app->data_path_error = "unknown path";
  m.run();
  EXPECT_FALSE(fs::exists(m.app->data_path / "history.json"));
}

TEST(ObsoleteModels, RemovedAtEveryStartOthersKept) {
  auto app = TestApp::create();
  for (const char* name : {"Kokoro-82M", "VOICEVOX", "PocketTTS", "Piper", "Translation"})
    write(app->data_path / "Models" / name / "model.onnx", "x");
  velumora_lib::remove_obsolete_model_folders(*app);
  for (const char* gone : {"Kokoro-82M", "VOICEVOX", "PocketTTS"}) EXPECT_FALSE(fs::exists(app->data_path / "Models" / gone));
  for (const char* kept : {"Piper", "Translation"}) EXPECT_TRUE(fs::exists(app->data_path / "Models" / kept / "model.onnx"));
  velumora_lib::remove_obsolete_model_folders(*app);  // nothing left to remove: no failure
  EXPECT_TRUE(fs::exists(app->data_path / "Covers"));
}

}  // namespace
