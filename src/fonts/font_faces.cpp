#include "fonts/font_faces.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velumora_lib::fonts {

namespace {

// Faces are chosen the way desktop programs ask for a sans-serif text face.
constexpr const char* kFamily = "sans-serif";

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetFree {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct CharSetFree {
  void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;
using FontSet = std::unique_ptr<FcFontSet, FontSetFree>;
using CharSet = std::unique_ptr<FcCharSet, CharSetFree>;
using ObjectSet = std::unique_ptr<FcObjectSet, ObjectSetFree>;

// fontconfig's configuration may be read and rebuilt by other threads of the program too; its
// queries are said to be safe, but one query at a time costs nothing here.
std::mutex& query_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string> string_of(const FcPattern* pattern, const char* object) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || value == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value));
}

bool flag_of(const FcPattern* pattern, const char* object) {
  FcBool value = FcFalse;
  return FcPatternGetBool(pattern, object, 0, &value) == FcResultMatch && value == FcTrue;
}

// What the layout can draw: outlines it embeds as they are. Colour glyphs (bitmap or layered
// emoji) would be drawn as their outlines or not at all; a variable font's named instance would be
// drawn with its default outlines, not the instance's.
bool usable(const FcPattern* pattern) {
  if (!flag_of(pattern, FC_SCALABLE) || flag_of(pattern, FC_COLOR) || flag_of(pattern, FC_VARIABLE)) return false;
  int index = 0;
  if (FcPatternGetInteger(pattern, FC_INDEX, 0, &index) == FcResultMatch && (index >> 16) != 0) return false;
  auto format = string_of(pattern, FC_FONTFORMAT);
  if (!format || (*format != "TrueType" && *format != "CFF")) return false;
  return string_of(pattern, FC_FILE).has_value() && string_of(pattern, FC_POSTSCRIPT_NAME).has_value();
}

}  // namespace

FaceChoice choose_faces(FcConfig* config, const FaceRequest& request) {
  FaceChoice choice;
  std::u32string wanted;  // each character once, in text order
  std::set<char32_t> seen;
  CharSet charset(FcCharSetCreate());
  for (char32_t c : request.text) {
    if (!seen.insert(c).second) continue;
    wanted.push_back(c);
    FcCharSetAddChar(charset.get(), c);
  }
  if (wanted.empty()) return choice;

  Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
  if (request.lang && !request.lang->empty())
    FcPatternAddString(pattern.get(), FC_LANG, reinterpret_cast<const FcChar8*>(request.lang->c_str()));
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, request.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern.get(), FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  FcPatternAddBool(pattern.get(), FC_COLOR, FcFalse);

  std::lock_guard lock(query_mutex());
  // The language's and the desktop's own preferences (families per language) apply as for any
  // program that asks.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  // Untrimmed: a face the layout cannot use (a colour emoji font) must not hide those after it.
  FontSet sorted(FcFontSort(config, pattern.get(), FcFalse, nullptr, &result));
  std::set<char32_t> left(wanted.begin(), wanted.end());
  for (int i = 0; sorted && i < sorted->nfont && !left.empty(); ++i) {
    const FcPattern* font = sorted->fonts[i];
    FcCharSet* has = nullptr;
    if (!usable(font) || FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch) continue;
    FaceCover face{*string_of(font, FC_POSTSCRIPT_NAME), {}};
    for (char32_t c : wanted) {
      if (left.contains(c) && FcCharSetHasChar(has, c)) {
        face.covers.push_back(c);
        left.erase(c);
      }
    }
    if (face.covers.empty()) continue;
    // A second file of the same face (a copy in the user's own folder) adds what the first lacked.
    bool merged = false;
    for (auto& earlier : choice.faces) {
      if (earlier.name != face.name) continue;
      earlier.covers += face.covers;
      merged = true;
    }
    if (!merged) choice.faces.push_back(std::move(face));
  }
  for (char32_t c : wanted)
    if (left.contains(c)) choice.missing.push_back(c);
  return choice;
}

std::expected<std::filesystem::path, std::string> face_file(FcConfig* config, std::string_view name) {
  const std::string wanted(name);
  Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(wanted.c_str()));
  ObjectSet objects(FcObjectSetBuild(FC_FILE, FC_INDEX, FC_POSTSCRIPT_NAME, FC_SCALABLE, FC_COLOR, FC_VARIABLE,
                                     FC_FONTFORMAT, nullptr));
  std::lock_guard lock(query_mutex());
  FontSet listed(FcFontList(config, pattern.get(), objects.get()));
  for (int i = 0; listed && i < listed->nfont; ++i) {
    const FcPattern* font = listed->fonts[i];
    // fontconfig compares names without regard to case or spaces; the layout finds a face in a
    // collection by its exact name.
    if (!usable(font) || string_of(font, FC_POSTSCRIPT_NAME) != wanted) continue;
    return std::filesystem::path(*string_of(font, FC_FILE));
  }
  return std::unexpected(fmt::format("no font named {}", name));
}

}  // namespace velumora_lib::fonts
