/*
 * Answers two page commands. font_find reads the text and the optional language and style, asks
 * choose_faces with the desktop's configuration, and answers each face's PostScript name with the
 * characters it covers. font_read maps such a name to a file through face_file and answers the
 * file's bytes. Each argument or lookup failure becomes the error answer before any later step
 * runs.
 */
#include "fonts/commands.hpp"

#include "base/text.hpp"
#include "fonts/font_faces.hpp"
#include "lib/args.hpp"
#include "lib/fs_util.hpp"

namespace velumora_lib::fonts {

using velumora_base::code_points;
using velumora_base::utf8_of;

Answer cmd_font_find(const CommandCall& call) {
  auto text = command_arg<std::string>(call, "text");
  if (!text) return Answer::error(text.error());
  auto lang = command_arg_optional<std::string>(call, "lang");
  if (!lang) return Answer::error(lang.error());
  auto bold = command_arg_optional<bool>(call, "bold");
  if (!bold) return Answer::error(bold.error());
  auto italic = command_arg_optional<bool>(call, "italic");
  if (!italic) return Answer::error(italic.error());

  // Absent or null bold and italic mean regular upright.
  FaceChoice choice = choose_faces(nullptr, {code_points(*text), *lang, bold->value_or(false), italic->value_or(false)});
  Json faces = Json::array();
  for (const auto& face : choice.faces) faces.push_back({{"name", face.name}, {"covers", utf8_of(face.covers)}});
  return Answer::json({{"faces", std::move(faces)}, {"missing", utf8_of(choice.missing)}});
}

Answer cmd_font_read(const CommandCall& call) {
  auto name = command_arg<std::string>(call, "name");
  if (!name) return Answer::error(name.error());
  auto file = face_file(nullptr, *name);
  if (!file) return Answer::error(file.error());
  auto bytes = read_whole_file(*file);
  if (!bytes) return Answer::error(bytes.error());
  return Answer::raw(std::move(*bytes));
}

}  // namespace velumora_lib::fonts
