#include "translate/translate_models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <system_error>

#include "lib/app_handle.hpp"
#include "lib/args.hpp"
#include "lib/fs_util.hpp"
#include "lib/remove_tree.hpp"
#include "models/hub_settings.hpp"
#include "models/inference.hpp"
#include "models/model_activity.hpp"
#include "models/model_fetch.hpp"

namespace velumora_lib::translate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelPrefix = "opus-mt-";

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

std::uint64_t unsigned_member(const Json& config, std::string_view key, std::uint64_t fallback) {
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

bool is_empty_precompiled(const Json& normalizer) {
  if (!normalizer.is_object()) return false;
  const auto type = normalizer.find("type");
  if (type == normalizer.end() || !type->is_string() || type->get<std::string>() != "Precompiled") return false;
  const auto charsmap = normalizer.find("precompiled_charsmap");
  return charsmap == normalizer.end() || charsmap->is_null();
}

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

Json parse_json(const Bytes& bytes, std::string_view file, std::string& error) {
  try {
    return Json::parse(as_text(bytes));
  } catch (const Json::exception& e) {
    error = fmt::format("{}: {}", file, e.what());
    return Json();
  }
}

// The four files of the model, each read from the model folder or downloaded into it; the first
// failure ends the fetch and keeps the files fetched before it.
std::expected<TranslationModelFiles, std::string> fetch_model_files(const AppHandle& app, std::string_view model,
                                                                    const fs::path& folder) {
  const std::string base = hub::translation_model_base_url();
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
  std::vector<std::unique_ptr<Translator>> dropped;  // released after the lock
  std::lock_guard lock(state.mutex);
  take_entries(state.translators, model, dropped);
}

// The installed check: each file, in table order, names a regular file (links followed).
bool model_installed(const fs::path& folder) {
  return std::all_of(kTranslationModelFiles.begin(), kTranslationModelFiles.end(),
                     [&](std::string_view file) { return names_regular_file((folder / file).string()); });
}

std::expected<std::string, std::string> model_argument(const CommandCall& call) { return command_arg<std::string>(call, "model"); }

}  // namespace

std::expected<std::string_view, std::string> validate_model(std::string_view model) {
  if (!model.starts_with(kModelPrefix) || !validate_name(model)) return std::unexpected(std::string(kInvalidModel));
  return model;
}

std::expected<fs::path, std::string> translation_model_dir(const AppHandle& app, std::string_view model) {
  auto data = data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "Models" / "Translation" / fs::path(std::string(model));
}

std::string translation_file_address(std::string_view base, std::string_view model, std::string_view relative_path) {
  return fmt::format("{}{}/resolve/main/{}", base, model, relative_path);
}

TranslatorConfig read_translator_config(const Json& config) {
  static const Json empty = Json::object();
  const Json& object = config.is_object() ? config : empty;
  TranslatorConfig read;
  read.pad_token_id = signed_member(object, "pad_token_id", 0);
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
  if (normalizer == document.end()) return {};
  if (is_empty_precompiled(*normalizer)) {
    *normalizer = nullptr;
    return {};
  }
  if (normalizer->is_object()) {
    const auto list = normalizer->find("normalizers");
    if (list != normalizer->end() && list->is_array()) {
      Json kept = Json::array();
      for (Json& entry : *list)
        if (!is_empty_precompiled(entry)) kept.push_back(std::move(entry));
      *list = std::move(kept);
    }
  }
  return {};
}

std::expected<void, std::string> load_translator(TranslateState& state, std::string model, const TranslationModelFiles& files) {
  ModelActivity activity = begin_model_activity();
  auto environment = init_inference_environment();
  if (!environment) return std::unexpected(std::move(environment.error()));

  std::string error;
  const Json config_document = parse_json(files.config, "config.json", error);
  if (!error.empty()) return std::unexpected(std::move(error));
  const TranslatorConfig config = read_translator_config(config_document);

  auto encoder = load_inference_session(*environment, files.encoder);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto decoder = load_inference_session(*environment, files.decoder);
  if (!decoder) return std::unexpected(std::move(decoder.error()));

  Json tokenizer_document = parse_json(files.tokenizer, "tokenizer.json", error);
  if (!error.empty()) return std::unexpected(std::move(error));
  if (auto edited = remove_empty_precompiled_normalizers(tokenizer_document); !edited) return std::unexpected(std::move(edited.error()));
  auto tokenizer = Tokenizer::from_json(tokenizer_document);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

  if (config.decoder_attention_heads == 0) return std::unexpected("config.json: decoder_attention_heads is 0");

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
  std::vector<std::unique_ptr<Translator>> dropped;  // released after the lock
  {
    std::lock_guard lock(state.mutex);
    auto& list = state.translators;
    take_entries(list, translator->model_name, dropped);
    list.insert(list.begin(), std::move(translator));
    while (list.size() > MAX_LOADED_TRANSLATORS) {
      dropped.push_back(std::move(list.back()));
      list.pop_back();
    }
  }
  return {};
}

std::expected<void, std::string> ensure_translator(const AppHandle& app, std::string_view model) {
  if (!validate_model(model)) return std::unexpected(std::string(kInvalidModel));
  auto& state = app.managed_state<TranslateState>();
  {
    std::lock_guard lock(state.mutex);
    if (std::any_of(state.translators.begin(), state.translators.end(),
                    [&](const std::unique_ptr<Translator>& t) { return t->model_name == model; }))
      return {};
  }
  auto folder = translation_model_dir(app, model);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto files = fetch_model_files(app, model, *folder);
  if (!files) return std::unexpected(std::move(files.error()));
  auto loaded = app.runtime().run_blocking(
      [&state, name = std::string(model), files = std::move(*files)] { return load_translator(state, name, files); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return *loaded;
}

Answer cmd_translate_load(const CommandCall& call) {
  auto model = model_argument(call);
  if (!model) return Answer::error(model.error());
  if (auto ensured = ensure_translator(*call.app, *model); !ensured) return Answer::error(ensured.error());
  return Answer::null();
}

Answer cmd_translate_download(const CommandCall& call) {
  auto model = model_argument(call);
  if (!model) return Answer::error(model.error());
  if (!validate_model(*model)) return Answer::error(std::string(kInvalidModel));
  auto folder = translation_model_dir(*call.app, *model);
  if (!folder) return Answer::error(folder.error());
  if (auto files = fetch_model_files(*call.app, *model, *folder); !files) return Answer::error(files.error());
  // Usually absent; whatever stops its removal does not concern the download.
  std::error_code ignored;
  fs::remove(*folder / kLegacyDecoderFile, ignored);
  return Answer::null();
}

Answer cmd_translate_installed(const CommandCall& call) {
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
  remove_translator(call.app->managed_state<TranslateState>(), *model);
  auto folder = translation_model_dir(*call.app, *model);
  if (!folder) return Answer::error(folder.error());
  if (auto removed = remove_tree(*folder); !removed) return Answer::error(removed.error());
  return Answer::null();
}

}  // namespace velumora_lib::translate
