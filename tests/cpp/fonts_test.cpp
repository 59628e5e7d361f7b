#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <fstream>
#include <iterator>

#include "base/text.hpp"
#include "fonts/font_faces.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_lib::Answer;
using velumora_lib::fonts::choose_faces;
using velumora_lib::fonts::face_file;
using velumora_lib::fonts::FaceRequest;
using velumora_test::answer_json;
using velumora_test::Bytes;
using velumora_test::Json;
using velumora_test::TestApp;

const fs::path kFonts = fs::path(VELUMORA_TEST_FONTS_DIR);

// The generated fonts alone (see tests/fixtures/make_test_fonts.py), with their language rules.
FcConfig* test_config() {
  static FcConfig* config = [] {
    FcConfig* made = FcConfigCreate();
    const std::string file = (kFonts / "fonts.conf").string();
    if (!FcConfigParseAndLoad(made, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) ||
        !FcConfigBuildFonts(made))
      ADD_FAILURE() << "the test fonts' configuration did not load";
    return made;
  }();
  return config;
}

// The choice written as "name: covers | name: covers | missing: ...".
std::string described(const velumora_lib::fonts::FaceChoice& choice) {
  std::string out;
  for (const auto& face : choice.faces) out += face.name + ": " + velumora_base::utf8_of(face.covers) + " | ";
  return out + "missing: " + velumora_base::utf8_of(choice.missing);
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FontFaces, EachCharacterGoesToTheFirstUsableFaceForItsLanguageAndStyle) {
  struct Case {
    std::u32string text;
    std::optional<std::string> lang;
    bool bold;
    bool italic;
    std::string expected;
  };
  const Case cases[] = {
      {U"\u0627\u0644\u0628\u0627\u0628", "ar", false, false, "TestArabic-Regular: \u0627\u0644\u0628 | missing: "},
      {U"\u0627\u0644\u0628", std::nullopt, true, false, "TestArabic-Bold: \u0627\u0644\u0628 | missing: "},
      // An italic is asked for where there is none: the upright face still serves.
      {U"\u0627", std::nullopt, false, true, "TestArabic-Regular: \u0627 | missing: "},
      // The same characters, in the forms of the text's language (the configuration's preference).
      {U"\u4E00\u4E01", "ja", false, false, "TestCJKJP-Regular: \u4E00\u4E01 | missing: "},
      {U"\u4E00\u4E01", "zh-cn", false, false, "TestCJKSC-Regular: \u4E00\u4E01 | missing: "},
      // A colour emoji font comes first but cannot be embedded; the monochrome one after it serves.
      {U"\U0001F600\u2713", std::nullopt, false, false, "TestSymbols-Regular: \U0001F600\u2713 | missing: "},
      // A variable font's named bold instance would be drawn in its default outlines: its default
      // face is what there is.
      {U"\u0E01", "th", true, false, "TestVariableThai-Regular: \u0E01 | missing: "},
      // The bold face of a collection.
      {U"\u05D0", "he", true, false, "TestHebrew-Bold: \u05D0 | missing: "},
      // Several scripts: one face for each, in the order fontconfig prefers them; what nothing
      // covers (Ethiopic) is named.
      {U"\u05D0\u1234\u0627\u05D0", std::nullopt, false, false,
       "TestArabic-Regular: \u0627 | TestHebrew-Regular: \u05D0 | missing: \u1234"},
      {U"", "ja", false, false, "missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(velumora_base::utf8_of(c.text) + " " + c.lang.value_or("-"));
    EXPECT_EQ(described(choose_faces(test_config(), {c.text, c.lang, c.bold, c.italic})), c.expected);
  }
}

TEST(FontFaces, OnlyUsableFacesThatFontconfigListsHaveFiles) {
  EXPECT_EQ(face_file(test_config(), "TestHebrew-Bold"), kFonts / "fonts" / "test-hebrew.ttc");
  EXPECT_EQ(face_file(test_config(), "TestArabic-Regular"), kFonts / "fonts" / "test-arabic-regular.ttf");
  for (const char* name : {"TestColourEmoji-Regular", "Test-Variable-Thai", "testarabic-regular", "TestArabic",
                           "", "../fonts/test-arabic-regular.ttf", (kFonts / "fonts" / "test-symbols.ttf").c_str()}) {
    SCOPED_TRACE(name);
    auto file = face_file(test_config(), name);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), std::string("no font named ") + name);
  }
}

TEST(FontCommands, FindAndReadThroughTheDispatcher) {
  FcConfigSetCurrent(test_config());
  auto app = TestApp::create();
  EXPECT_EQ(answer_json(app->call("font_find", Json{{"text", "\u05D0\u0627\u1234"}, {"lang", nullptr}, {"bold", true}})),
            Json::parse(R"({"faces":[{"name":"TestArabic-Bold","covers":"\u0627"},)"
                        R"({"name":"TestHebrew-Bold","covers":"\u05D0"}],"missing":"\u1234"})"));
  Answer bytes = app->call("font_read", Json{{"name", "TestHebrew-Bold"}});
  ASSERT_EQ(bytes.kind, Answer::Kind::Raw) << bytes.text;
  EXPECT_EQ(bytes.bytes, file_bytes(kFonts / "fonts" / "test-hebrew.ttc"));

  EXPECT_EQ(app->call("font_read", Json{{"name", "TestColourEmoji-Regular"}}).text,
            "no font named TestColourEmoji-Regular");
  EXPECT_EQ(app->call("font_find", Json::object()).text,
            "invalid args `text` for command `font_find`: command font_find missing required key text");
  EXPECT_EQ(app->call("font_find", Json{{"text", "x"}, {"bold", "yes"}}).text,
            "invalid args `bold` for command `font_find`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
