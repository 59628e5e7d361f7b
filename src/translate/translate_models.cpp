/*
 * Keeps the registry of loaded Opus-MT translators and the model files on disk. An id is
 * validated, mapped to a folder under the data folder, and its four files are read there or
 * downloaded. ensure_translator looks the id up under the registry lock, fetches the files, then
 * runs load_translator_job on a blocking thread. That job parses config.json, builds the encoder
 * and decoder sessions and the tokenizer, and inserts the translator at the front of
 * state.translators. When a load failure blames one file, that file is deleted so the next attempt
 * fetches it again. The commands wrap these steps for download, load, the installed check and
 * deletion.
 */
#include "translate/translate_models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <system_error>

#include "lib/app_handle.hpp"
#include "lib/args.hpp"
#include "lib/data_folder.hpp"
#include "lib/fs_util.hpp"
#include "lib/json_text.hpp"
#include "lib/remove_tree.hpp"
#include "models/hub_settings.hpp"
#include "models/inference.hpp"
#include "models/model_activity.hpp"
#include "models/model_fetch.hpp"

namespace velumora_lib::translate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelPrefix = "opus-mt-";

// Unsigned values above the int64 maximum (for example 2^63) take the fallback, as do floats,
// strings, booleans and null.
std::int64_t signed_member(const Json& config, std::string_view key, std::int64_t fallback) {
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : fallback;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fallback;
}

// Negative integers take the fallback, so -1 yields `fallback` and never wraps to a huge unsigned
// value.
std::uint64_t unsigned_member(const Json& config, std::string_view key, std::uint64_t fallback) {
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

// True only for an object whose "type" is exactly the string "Precompiled" and whose
// "precompiled_charsmap" is absent or null; a non-object, such as a null normalizer, is false.
bool is_empty_precompiled(const Json& normalizer) {
  if (!normalizer.is_object()) return false;
  const auto type = normalizer.find("type");
  if (type == normalizer.end() || !type->is_string() || type->get<std::string>() != "Precompiled") return false;
  const auto charsmap = normalizer.find("precompiled_charsmap");
  return charsmap == normalizer.end() || charsmap->is_null();
}

// The indices of the files in kTranslationModelFiles.
enum ModelFile : std::size_t { kEncoderFile, kDecoderFile, kTokenizerFile, kConfigFile };

// Why a load failed, and which file, if any, is itself bad (not JSON, or no model): only such a
// file is worth fetching again.
struct LoadFailure {
  std::string text;
  std::optional<std::size_t> damaged_file;
};

// With no file index, the failure blames no file, so ensure_translator deletes nothing.
std::unexpected<LoadFailure> load_failure(std::string text, std::optional<std::size_t> damaged = std::nullopt) {
  return std::unexpected(LoadFailure{std::move(text), damaged});
}

std::expected<Json, LoadFailure> parse_model_json(const Bytes& bytes, ModelFile file) {
  auto parsed = read_json(bytes);
  // A parse failure marks the file as damaged, so a truncated or non-JSON download is removed and
  // fetched again.
  if (!parsed) return load_failure(fmt::format("{}: {}", kTranslationModelFiles[file], parsed.error()), file);
  return std::move(*parsed);
}

// The four files of the model, each read from the model folder or downloaded into it; the first
// failure ends the fetch and keeps the files fetched before it.
std::expected<TranslationModelFiles, std::string> fetch_model_files(const AppHandle& app, std::string_view model,
                                                                    const fs::path& folder) {
  const std::string base = hub::translation_model_base_url();
  // Slots follow the table, so index 0..3 become encoder, decoder, tokenizer and config, the same
  // order as the ModelFile enum.
  std::array<Bytes, kTranslationModelFiles.size()> bytes;
  for (std::size_t i = 0; i < kTranslationModelFiles.size(); ++i) {
    auto fetched = fetch_model_file(app, translation_file_address(base, model, kTranslationModelFiles[i]),
                                    folder / kTranslationModelFiles[i]);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    bytes[i] = std::move(*fetched);
  }
  return TranslationModelFiles{std::move(bytes[0]), std::move(bytes[1]), std::move(bytes[2]), std::move(bytes[3])};
}

// Takes the entries of `from` named `model` out into `dropped`, keeping the order of the others.
void take_entries(std::vector<std::unique_ptr<Translator>>& from, std::string_view model,
                  std::vector<std::unique_ptr<Translator>>& dropped) {
  // erase returns the iterator after the removed entry, so the loop advances only when nothing was
  // erased; every match is taken, not just the first.
  for (auto it = from.begin(); it != from.end();) {
    if ((*it)->model_name == model) {
      dropped.push_back(std::move(*it));
      it = from.erase(it);
    } else {
      ++it;
    }
  }
}

void remove_translator(TranslateState& state, std::string_view model) {
  // Locals are destroyed in reverse order, so the lock_guard unlocks first and the removed
  // translators, with their sessions, are freed outside the mutex.
  std::vector<std::unique_ptr<Translator>> dropped;  // released after the lock
  std::lock_guard lock(state.mutex);
  take_entries(state.translators, model, dropped);
}

// The installed check: each file, in table order, names a regular file (links followed).
bool model_installed(const fs::path& folder) {
  // all_of stops at the first file that is missing or is not a regular file, such as a directory.
  return std::all_of(kTranslationModelFiles.begin(), kTranslationModelFiles.end(),
                     [&](std::string_view file) { return names_regular_file((folder / file).string()); });
}

std::expected<std::string, std::string> model_argument(const CommandCall& call) { return command_arg<std::string>(call, "model"); }

}  // namespace

std::expected<std::string_view, std::string> validate_model(std::string_view model) {
  // Both the "opus-mt-" prefix and validate_name must pass; the returned view is `model` itself,
  // so it lives only as long as the caller's string.
  if (!model.starts_with(kModelPrefix) || !validate_name(model)) return std::unexpected(std::string(kInvalidModel));
  return model;
}

std::expected<fs::path, std::string> translation_model_dir(const AppHandle& app, std::string_view model) {
  auto data = data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "Models" / "Translation" / fs::path(std::string(model));
}

std::string translation_file_address(std::string_view base, std::string_view model, std::string_view relative_path) {
  // No separator is added, so "B", "opus-mt-x" and "config.json" give
  // "Bopus-mt-x/resolve/main/config.json"; any slash after the base must be in `base`.
  return fmt::format("{}{}/resolve/main/{}", base, model, relative_path);
}

TranslatorConfig read_translator_config(const Json& config) {
  static const Json empty = Json::object();
  // A config that is not an object is read as an empty one, so every member takes its default.
  const Json& object = config.is_object() ? config : empty;
  TranslatorConfig read;
  read.pad_token_id = signed_member(object, "pad_token_id", 0);
  // Read after pad_token_id because it defaults to it: with pad 5 and no decoder_start_token_id,
  // both are 5.
  read.decoder_start_token_id = signed_member(object, "decoder_start_token_id", read.pad_token_id);
  read.eos_token_id = signed_member(object, "eos_token_id", 0);
  read.decoder_layers = unsigned_member(object, "decoder_layers", 6);
  read.decoder_attention_heads = unsigned_member(object, "decoder_attention_heads", 8);
  read.d_model = unsigned_member(object, "d_model", 512);
  return read;
}

std::expected<void, std::string> remove_empty_precompiled_normalizers(Json& document) {
  if (!document.is_object()) return std::unexpected("tokenizer.json: the document is not a JSON object");
  const auto normalizer = document.find("normalizer");
  // A document without a "normalizer" member is left unchanged and counts as success.
  if (normalizer == document.end()) return {};
  if (is_empty_precompiled(*normalizer)) {
    *normalizer = nullptr;
    return {};
  }
  if (normalizer->is_object()) {
    const auto list = normalizer->find("normalizers");
    if (list != normalizer->end() && list->is_array()) {
      // The list is rebuilt by moving the kept entries, so the remaining normalizers keep their
      // order.
      Json kept = Json::array();
      for (Json& entry : *list)
        if (!is_empty_precompiled(entry)) kept.push_back(std::move(entry));
      *list = std::move(kept);
    }
  }
  return {};
}

namespace {

std::expected<void, LoadFailure> load_translator_job(TranslateState& state, std::string model,
                                                     const TranslationModelFiles& files) {
  // The activity object lives until the job returns, covering every step of the load.
  ModelActivity activity = begin_model_activity();
  auto environment = init_inference_environment();
  // A failing environment blames no file, so nothing is deleted.
  if (!environment) return load_failure(std::move(environment.error()));

  auto config_document = parse_model_json(files.config, kConfigFile);
  if (!config_document) return std::unexpected(std::move(config_document.error()));
  const TranslatorConfig config = read_translator_config(*config_document);

  // A file is marked damaged only when the session builder reports the bytes as a bad model; other
  // build errors leave the file on disk.
  auto session = [&](const Bytes& bytes, ModelFile file) -> std::expected<InferenceSession, LoadFailure> {
    auto built = build_inference_session(*environment, bytes);
    if (!built) {
      std::optional<std::size_t> damaged;
      if (built.error().bad_model_file) damaged = file;
      return load_failure(std::move(built.error().text), damaged);
    }
    return std::move(*built);
  };
  // Config is parsed before either session is built, so a bad config.json fails without the cost
  // of building sessions.
  auto encoder = session(files.encoder, kEncoderFile);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto decoder = session(files.decoder, kDecoderFile);
  if (!decoder) return std::unexpected(std::move(decoder.error()));

  // Checked before the document is read: reading it is what takes the time and the memory.
  if (files.tokenizer.size() > kMaxTokenizerFileSize)
    return load_failure(fmt::format("tokenizer.json: {}, more than the {} a tokenizer may have", size_text(files.tokenizer.size()),
                                    size_text(kMaxTokenizerFileSize)));
  // The size check above blames no file, so an oversized tokenizer.json stays on disk; only a
  // parse failure here marks it damaged.
  auto tokenizer_document = parse_model_json(files.tokenizer, kTokenizerFile);
  if (!tokenizer_document) return std::unexpected(std::move(tokenizer_document.error()));
  if (auto edited = remove_empty_precompiled_normalizers(*tokenizer_document); !edited) return load_failure(std::move(edited.error()));
  auto tokenizer = Tokenizer::from_json(*tokenizer_document);
  if (!tokenizer) return load_failure(std::move(tokenizer.error()));

  // Checked before head_dim is computed, which divides by it; with 512 and 8 heads head_dim is 64,
  // and integer division truncates, so 512 over 6 heads gives 85.
  if (config.decoder_attention_heads == 0) return load_failure("config.json: decoder_attention_heads is 0");

  auto translator = std::make_unique<Translator>(Translator{
      .model_name = std::move(model),
      .encoder_session = std::move(*encoder),
      .decoder_session = std::move(*decoder),
      .tokenizer = std::move(*tokenizer),
      .decoder_start_token_id = config.decoder_start_token_id,
      .eos_token_id = config.eos_token_id,
      .pad_token_id = config.pad_token_id,
      .decoder_layers = config.decoder_layers,
      .decoder_attention_heads = config.decoder_attention_heads,
      .head_dim = config.d_model / config.decoder_attention_heads,
  });
  // Declared outside the locked block, so replaced or evicted translators are freed after the
  // brace releases the mutex.
  std::vector<std::unique_ptr<Translator>> dropped;  // released after the lock
  {
    std::lock_guard lock(state.mutex);
    auto& list = state.translators;
    // An entry with the same name is removed first, so each name appears at most once. Trimming
    // from the back evicts the oldest load: [B,C,D] plus A becomes [A,B,C,D], and D is dropped.
    take_entries(list, translator->model_name, dropped);
    list.insert(list.begin(), std::move(translator));
    while (list.size() > MAX_LOADED_TRANSLATORS) {
      dropped.push_back(std::move(list.back()));
      list.pop_back();
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> load_translator(TranslateState& state, std::string model, const TranslationModelFiles& files) {
  auto loaded = load_translator_job(state, std::move(model), files);
  // Only the text is kept; the damaged-file index is dropped, so this entry point never deletes
  // files.
  if (!loaded) return std::unexpected(std::move(loaded.error().text));
  return {};
}

std::expected<void, std::string> ensure_translator(const AppHandle& app, std::string_view model) {
  // Validated before any folder path is built from the id.
  if (!validate_model(model)) return std::unexpected(std::string(kInvalidModel));
  auto& state = app.managed_state<TranslateState>();
  {
    std::lock_guard lock(state.mutex);
    // The lock is released before fetching and loading, so two calls for the same id may both load
    // it; the second insert replaces the first through take_entries.
    if (std::any_of(state.translators.begin(), state.translators.end(),
                    [&](const std::unique_ptr<Translator>& t) { return t->model_name == model; }))
      return {};
  }
  auto folder = translation_model_dir(app, model);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto files = fetch_model_files(app, model, *folder);
  if (!files) return std::unexpected(std::move(files.error()));
  // The files are moved into the job and the registry is captured by reference. The outer result
  // reports whether the job ran, the inner one whether the load succeeded.
  auto loaded = app.runtime().run_blocking(
      [&state, name = std::string(model), files = std::move(*files)] { return load_translator_job(state, name, files); });
  // The blocking job itself could not run, so there is no load result and no file to blame.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    // A truncated download, or a page of the hub served as the file, would otherwise fail every
    // later use the same way and never be fetched again.
    if (auto damaged = loaded->error().damaged_file) {
      std::error_code ignored;
      // Only the blamed file is removed, and a failed removal is ignored; the load error is still
      // returned.
      fs::remove(*folder / kTranslationModelFiles[*damaged], ignored);
    }
    return std::unexpected(std::move(loaded->error().text));
  }
  return {};
}

Answer cmd_translate_load(const CommandCall& call) {
  auto model = model_argument(call);
  if (!model) return Answer::error(model.error());
  // Success answers null; the registry entry is not returned.
  if (auto ensured = ensure_translator(*call.app, *model); !ensured) return Answer::error(ensured.error());
  return Answer::null();
}

Answer cmd_translate_download(const CommandCall& call) {
  auto model = model_argument(call);
  if (!model) return Answer::error(model.error());
  if (!validate_model(*model)) return Answer::error(std::string(kInvalidModel));
  auto folder = translation_model_dir(*call.app, *model);
  if (!folder) return Answer::error(folder.error());
  // The model is not loaded; download only makes sure the four files are in the folder.
  if (auto files = fetch_model_files(*call.app, *model, *folder); !files) return Answer::error(files.error());
  // Usually absent; whatever stops its removal does not concern the download.
  std::error_code ignored;
  // Reached only when all four files were fetched.
  fs::remove(*folder / kLegacyDecoderFile, ignored);
  return Answer::null();
}

Answer cmd_translate_installed(const CommandCall& call) {
  // The answer holds one boolean per id, in input order; an invalid id or a missing data folder
  // gives false rather than an error.
  auto models = command_arg<std::vector<std::string>>(call, "models");
  if (!models) return Answer::error(models.error());
  Json answer = Json::array();
  for (const std::string& model : *models) {
    bool installed = false;
    if (validate_model(model)) {
      if (auto folder = translation_model_dir(*call.app, model)) installed = model_installed(*folder);
    }
    answer.push_back(installed);
  }
  return Answer::json(answer);
}

Answer cmd_translate_delete(const CommandCall& call) {
  auto model = model_argument(call);
  if (!model) return Answer::error(model.error());
  if (!validate_model(*model)) return Answer::error(std::string(kInvalidModel));
  // Unloaded before the folder is looked up, so the model leaves the registry even if the folder
  // path or its removal fails.
  remove_translator(call.app->managed_state<TranslateState>(), *model);
  auto folder = translation_model_dir(*call.app, *model);
  if (!folder) return Answer::error(folder.error());
  // A failed removal is reported, but the model has already been unloaded.
  if (auto removed = remove_tree(*folder); !removed) return Answer::error(removed.error());
  return Answer::null();
}

}  // namespace velumora_lib::translate
