#include "manga/manga_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/app_handle.hpp"
#include "lib/data_folder.hpp"
#include "lib/fs_util.hpp"
#include "models/model_activity.hpp"
#include "models/model_fetch.hpp"

namespace velumora_lib::manga {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> manga_models_dir(const AppHandle& app) {
  auto data = data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "Models" / "Manga";
}

std::string manga_file_address(const MangaModelFile& file) {
  return hub::setting_value(*file.base) + std::string(file.hub_path);
}

std::expected<bool, std::string> manga_files_installed(const AppHandle& app) {
  auto dir = manga_models_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  for (const auto& file : kMangaModelFiles)
    if (!names_regular_file((*dir / file.local_name).string())) return false;
  return true;
}

namespace {

bool has_engine(MangaState& state) {
  std::lock_guard lock(state.mutex);
  return state.engine.has_value();
}

}  // namespace

std::expected<void, std::string> ensure_manga_engine(const AppHandle& app) {
  MangaState& state = app.managed_state<MangaState>();
  if (has_engine(state)) return {};
  auto dir = manga_models_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));

  std::array<Bytes, kMangaFileCount> files;
  for (std::size_t i = 0; i < kMangaFileCount; ++i) {
    auto bytes = fetch_model_file(app, manga_file_address(kMangaModelFiles[i]), *dir / kMangaModelFiles[i].local_name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    files[i] = std::move(*bytes);
  }

  auto loaded = app.runtime().run_blocking([&] { return manga_load_engine(state, files); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    // Nothing else in the program removes a manga file: a truncated download, or an error page
    // served as the file, would otherwise fail every later request the same way. A valid file
    // that this machine cannot build a session from stays: fetching it again changes nothing.
    if (auto damaged = loaded->error().damaged_file)
      ::unlink((*dir / kMangaModelFiles[*damaged].local_name).c_str());
    return std::unexpected(std::move(loaded->error().text));
  }
  return {};
}

std::expected<void, MangaLoadFailure> manga_load_engine(MangaState& state,
                                                        std::span<const Bytes, kMangaFileCount> files) {
  ModelActivity activity = begin_model_activity();
  // Counted before anything is built: the recognizer's vocabulary has a few thousand lines.
  const std::span<const std::uint8_t> vocab = files[3];
  if (const auto lines = static_cast<std::size_t>(std::count(vocab.begin(), vocab.end(), '\n')); lines > kMaxVocabLines)
    return std::unexpected(MangaLoadFailure{
        fmt::format("manga vocabulary: {} lines, more than the {} a vocabulary may have", lines, kMaxVocabLines), std::nullopt});
  auto environment = init_inference_environment();
  if (!environment) return std::unexpected(MangaLoadFailure{std::move(environment.error()), std::nullopt});

  std::array<std::optional<InferenceSession>, 3> sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto session = build_inference_session(*environment, files[i]);
    if (!session) {
      // Only a file that is itself bad is worth fetching again: a runtime that lacks one of its
      // operators, or too little memory to build it, would fail the same on a fresh copy.
      std::optional<std::size_t> damaged;
      if (session.error().bad_model_file) damaged = i;
      return std::unexpected(MangaLoadFailure{std::move(session.error().text), damaged});
    }
    sessions[i].emplace(std::move(*session));
  }
  MangaEngine engine{std::move(*sessions[0]), std::move(*sessions[1]), std::move(*sessions[2]), parse_vocab(files[3])};

  std::lock_guard lock(state.mutex);
  state.engine.reset();
  state.engine.emplace(std::move(engine));
  return {};
}

std::vector<std::string> parse_vocab(std::span<const std::uint8_t> bytes) {
  const std::string text =
      velumora_base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.emplace_back(text.substr(start));  // a last line without a line end keeps any CR
      break;
    }
    std::size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.emplace_back(text.substr(start, length));
    start = end + 1;
  }
  return lines;
}

}  // namespace velumora_lib::manga
