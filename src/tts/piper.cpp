/*
 * Loads Piper voices into the shared PiperState registry and speaks phoneme text with them.
 * ensure_voice checks the voice path, makes sure the model and configuration files are present
 * through fetch_model_file, and parses the configuration. Unless the voice is already registered,
 * it then runs load_voice_job on the runtime's blocking pool. load_voice_job builds the session
 * outside the lock, then under the registry mutex puts the voice in front and trims the registry
 * to kMaxLoadedVoices. synthesize_phonemes holds that same mutex through the whole model run, and
 * run_voice wraps the prepared buffers in tensors and turns the first output into little-endian
 * bytes.
 */
#include "tts/piper.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "lib/app_handle.hpp"
#include "lib/fs_util.hpp"
#include "lib/json_text.hpp"
#include "models/hub_settings.hpp"
#include "models/model_activity.hpp"
#include "models/model_fetch.hpp"
#include "models/ort_values.hpp"
#include "tts/voice_files.hpp"

namespace velumora_lib::tts {

namespace fs = std::filesystem;

namespace {

// The lock is held only for the lookup, so the answer can be out of date by the time the caller
// acts on it; ensure_voice therefore asks again after it has read the configuration.
bool is_loaded(PiperState& state, std::string_view path) {
  std::lock_guard lock(state.mutex);
  return find_voice(state.voices, path) != nullptr;
}

// The model's inputs for one chunk; the tensors borrow these buffers.
struct SynthesisInputs {
  // Filled by synthesize_phonemes: ids_shape is {1, n} and length is {n} for the same n, the
  // number of ids.
  std::vector<std::int64_t> ids;
  std::array<std::int64_t, 2> ids_shape{};
  std::array<std::int64_t, 1> length{};
  // noise_scale, length_scale divided by the clamped speed, then noise_w, in the order
  // synthesis_scales gives them.
  std::array<float, 3> scales{};
  // Becomes a tensor only for multi-speaker voices; otherwise the value is never read.
  std::array<std::int64_t, 1> sid{};
};

// Shapes for the one-element input_lengths and sid tensors and for the three-element scales
// tensor.
constexpr std::array<std::int64_t, 1> kOneElement{1};
constexpr std::array<std::int64_t, 1> kThreeElements{3};

// The tensors are built over the caller's buffers, so `in` must stay alive until the run ends.
// Each tensor failure returns its text at once. Names and values are filled in the same order, and
// the first output is read as 32-bit floats.
std::expected<Bytes, std::string> run_voice(const PiperVoice& voice, SynthesisInputs& in) {
  auto input = tensor_over(in.ids, in.ids_shape);
  if (!input) return std::unexpected(std::move(input.error()));
  auto lengths = tensor_over(in.length, kOneElement);
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  auto scales = tensor_over(in.scales, kThreeElements);
  if (!scales) return std::unexpected(std::move(scales.error()));
  std::array<const char*, 4> names{"input", "input_lengths", "scales", "sid"};
  std::array<const OrtValue*, 4> values{input->get(), lengths->get(), scales->get(), nullptr};
  // Both spans handed to run_session are cut to count, so the null fourth slot is passed only
  // after the sid tensor has filled it.
  std::size_t count = 3;
  // Declared outside the branch so that the sid tensor lives until run_session returns.
  OrtValuePtr sid;
  if (voice.settings.multi_speaker) {
    auto made = tensor_over(in.sid, kOneElement);
    if (!made) return std::unexpected(std::move(made.error()));
    sid = std::move(*made);
    values[count++] = sid.get();
  }

  const auto& outputs = voice.session.outputs();
  // Guards the front() call below; only the first output name is requested.
  if (outputs.empty()) return std::unexpected("voice: the model has no output");
  const std::array<const char*, 1> output_names{outputs.front().name.c_str()};
  auto results = run_session(voice.session, std::span(names.data(), count), std::span(values.data(), count), output_names);
  if (!results) return std::unexpected(std::move(results.error()));
  auto samples = read_floats(results->front().get(),
                             FloatOutputWording{.subject = "voice: the model's first output", .wanted = "32-bit float samples"});
  if (!samples) return std::unexpected(std::move(samples.error()));
  return samples_to_le_bytes(samples->values());
}

// The session is built before the lock is taken, so a slow build does not hold up synthesis. Under
// the lock, any entry with the same path is removed first, which keeps one entry per path. The new
// voice then goes in front and the registry is truncated. For example, with [A, B] loaded, loading
// C leaves [C, A], and reloading B leaves [B, A].
std::expected<void, SessionFailure> load_voice_job(PiperState& state, std::string_view path,
                                                   std::span<const std::uint8_t> model, VoiceSettings settings) {
  ModelActivity activity = begin_model_activity();
  auto environment = init_inference_environment();
  // The false flag marks a failure that is not the model file's fault, so ensure_voice leaves that
  // file on disk.
  if (!environment) return std::unexpected(SessionFailure{std::move(environment.error()), false});
  auto session = build_inference_session(*environment, model);
  if (!session) return std::unexpected(std::move(session.error()));
  PiperVoice voice{std::string(path), std::move(*session), std::move(settings)};
  std::lock_guard lock(state.mutex);
  remove_voice_by_path(state.voices, path);
  insert_voice_front(state.voices, std::move(voice));
  truncate_voice_cache(state.voices, kMaxLoadedVoices);
  return {};
}

}  // namespace

// The path is checked before any file name or address is built from it. The configuration is
// always fetched, so the answer reflects the file as it is now.
std::expected<VoiceInfo, std::string> ensure_voice(const AppHandle& app, std::string_view path) {
  if (auto valid = check_voice_path(path); !valid) return std::unexpected(std::move(valid.error()));
  auto dir = piper_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string base = hub::piper_voice_base_url();
  const fs::path model_path = voice_file_path(*dir, path, VoicePart::Model);
  const fs::path config_path = voice_file_path(*dir, path, VoicePart::Config);
  PiperState& state = app.managed_state<PiperState>();

  // A loaded voice holds its whole model in its session, so its model file is only looked for
  // (and fetched again when it is gone) instead of being read whole on every call.
  std::optional<Bytes> model_bytes;
  // Runs at most once per call, because the second call site below runs only while model_bytes is
  // still empty.
  auto fetch_model = [&]() -> std::expected<void, std::string> {
    auto bytes = fetch_model_file(app, voice_file_address(base, path, VoicePart::Model), model_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    model_bytes = std::move(*bytes);
    return {};
  };
  // The model is fetched when the voice is not registered, or when it is registered but its file
  // is no longer a regular file.
  if (!is_loaded(state, path) || !names_regular_file(model_path.string())) {
    if (auto fetched = fetch_model(); !fetched) return std::unexpected(std::move(fetched.error()));
  }

  // Fetched on every call, whether or not the voice is loaded.
  auto config_bytes = fetch_model_file(app, voice_file_address(base, path, VoicePart::Config), config_path);
  if (!config_bytes) return std::unexpected(std::move(config_bytes.error()));
  // A configuration that is not JSON (a truncated download, an error page served as the file)
  // would fail every later use the same way: it is removed, so that the next use fetches it again.
  auto document = read_json(*config_bytes);
  if (!document) {
    std::error_code ignored;
    // A failed removal is ignored; the caller sees the JSON error either way.
    fs::remove(config_path, ignored);
    return std::unexpected(std::move(document.error()));
  }
  auto parsed = voice_config_from_document(*document);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  // Second look: another task may have loaded this voice in the meantime, in which case no load is
  // needed.
  if (is_loaded(state, path)) return std::move(parsed->info);
  // Released from the registry since the first look: its model is needed after all.
  if (!model_bytes) {
    if (auto fetched = fetch_model(); !fetched) return std::unexpected(std::move(fetched.error()));
  }
  // load_voice_job fails with SessionFailure rather than a string, so run_blocking wraps its
  // result. The outer error is a failure of the job itself, and the inner error is the job's own
  // failure.
  auto loaded = app.runtime().run_blocking(
      [&] { return load_voice_job(state, path, *model_bytes, std::move(parsed->settings)); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The job's own failure. Its bad_model_file flag decides whether the model file is deleted.
  if (!*loaded) {
    // The same for a model file that is no model; one this machine cannot run stays.
    if (loaded->error().bad_model_file) {
      std::error_code ignored;
      fs::remove(model_path, ignored);
    }
    return std::unexpected(std::move(loaded->error().text));
  }
  return std::move(parsed->info);
}


// The same job run on the calling thread. The SessionFailure is reduced to its text, and the
// bad_model_file flag is dropped.
std::expected<void, std::string> load_voice(PiperState& state, std::string_view path, std::span<const std::uint8_t> model,
                                            VoiceSettings settings) {
  auto loaded = load_voice_job(state, path, model, std::move(settings));
  if (!loaded) return std::unexpected(std::move(loaded.error().text));
  return {};
}

// The id count is checked before any ids are built, so an oversized sequence is refused without
// being allocated. For example, 120000 ids against kMaxPhonemeIds of 100000 fails here.
std::expected<Bytes, std::string> synthesize_phonemes(PiperState& state, std::string_view path, std::string_view phonemes,
                                                      float speed, std::optional<std::int64_t> speaker) {
  // Declared before the lock, so the lock is released before the activity ends.
  ModelActivity activity = begin_model_activity();
  std::lock_guard lock(state.mutex);
  const PiperVoice* voice = find_voice(state.voices, path);
  // The voice may have been released from the registry since it was loaded.
  if (voice == nullptr) return std::unexpected(std::string(kVoiceNotLoadedText));
  if (const std::uint64_t count = phoneme_id_count(voice->settings.phoneme_id_map, phonemes); count > kMaxPhonemeIds)
    return std::unexpected(fmt::format("voice: the phonemes make {} model ids, more than the {} one chunk may have", count,
                                       kMaxPhonemeIds));
  SynthesisInputs in;
  in.ids = phoneme_ids(voice->settings.phoneme_id_map, phonemes);
  const auto n = static_cast<std::int64_t>(in.ids.size());
  in.ids_shape = {1, n};
  in.length = {n};
  in.scales = synthesis_scales(voice->settings, speed);
  // An absent speaker becomes 0; run_voice sends it only to multi-speaker voices.
  in.sid = {speaker.value_or(0)};
  return run_voice(*voice, in);
}

// Four bytes per float. On a little-endian host the samples are copied in one block; the copy is
// skipped for an empty span. Otherwise each float's bits are written low byte first, so 1.0f, with
// bits 0x3F800000, becomes 00 00 80 3F.
Bytes samples_to_le_bytes(std::span<const float> samples) {
  Bytes bytes(samples.size_bytes());
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return bytes;
}

}  // namespace velumora_lib::tts
