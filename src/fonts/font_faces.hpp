// The desktop's fonts, as fontconfig lists them: the faces that cover a text (in the order the
// desktop prefers them for its language and style), and the bytes of a face's file. Only faces the
// book layout can embed are offered: scalable TrueType or CFF outlines, no colour glyphs, no
// variable font as such and no named instance of one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fontconfig/fontconfig.h>

namespace velumora_lib::fonts {

struct FaceRequest {
  std::u32string text;              // the characters a face is wanted for (repeats are ignored)
  std::optional<std::string> lang;  // the text's language, as fontconfig names it ("ja", "zh-cn")
  bool bold = false;
  bool italic = false;
};

struct FaceCover {
  std::string name;      // the face's PostScript name: what the layout and `face_file` know it by
  std::u32string covers;  // the characters of the request this face is chosen for, in text order
};

struct FaceChoice {
  std::vector<FaceCover> faces;  // the best face first; each character goes to the first that has it
  std::u32string missing;        // the characters that no usable face has, in text order
};

// `config` null is the process's current configuration (the desktop's).
FaceChoice choose_faces(FcConfig* config, const FaceRequest& request);

// The file that holds the usable face of that PostScript name (a collection holds several faces);
// fails with "no font named {}" for a face that fontconfig does not list.
std::expected<std::filesystem::path, std::string> face_file(FcConfig* config, std::string_view name);

}  // namespace velumora_lib::fonts
