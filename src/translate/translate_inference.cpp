/*
 * Translates batches of texts with a loaded encoder–decoder model pair by greedy decoding.
 * cmd_translate_texts reads the command's arguments, makes sure the translator is loaded and hands
 * the work to run_translation, which holds the state's mutex for the whole call, sorts the
 * prepared texts by length and feeds them to translate_batch in chunks. translate_batch tokenizes
 * and pads one chunk, runs the encoder once, then runs the merged decoder step by step. Step 0
 * uses no cache and returns every present tensor; later steps feed the previous step's decoder
 * presents and step 0's encoder presents back as past_key_values.
 */
#include "translate/translate_inference.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <numeric>
#include <set>

#include "lib/app_handle.hpp"
#include "lib/args.hpp"
#include "models/model_activity.hpp"
#include "models/ort_values.hpp"
#include "translate/result.hpp"
#include "translate/translate_models.hpp"

namespace velumora_lib::translate {

namespace {

// Caps the step budget's length-dependent part: max_decode_steps never exceeds 390 + 10 = 400.
constexpr std::size_t kMaxDecoderLength = 390;
constexpr std::size_t kExtraDecoderSteps = 10;

// a × b, or nothing when it does not fit.
std::optional<std::size_t> times(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// Multiplies the factors left to right from 1, so an empty list gives 1 and {2, 3, 4} gives 24;
// nothing comes back once the running product overflows.
std::optional<std::size_t> product_of(std::initializer_list<std::uint64_t> factors) {
  std::size_t product = 1;
  for (std::uint64_t f : factors) {
    auto next = times(product, static_cast<std::size_t>(f));
    if (!next || f > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    product = *next;
  }
  return product;
}

// The merged decoder's input and output names for a number of layers.
struct DecoderNames {
  std::vector<std::string> inputs;   // mask, ids, encoder states, 4 per layer, use-cache switch
  std::vector<std::string> outputs;  // logits, 2 decoder presents per layer, 2 encoder presents per layer

  // The order of names matters: translate_batch fills inputs by position (3 + 4 × layer + part)
  // and takes outputs by index. For 2 layers there are 3 + 8 + 1 = 12 inputs and 1 + 4 + 4 = 9
  // outputs.
  explicit DecoderNames(std::size_t layers) {
    inputs = {"encoder_attention_mask", "input_ids", "encoder_hidden_states"};
    for (std::size_t i = 0; i < layers; ++i)
      for (std::string_view part : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"})
        inputs.push_back(fmt::format("past_key_values.{}.{}", i, part));
    // Kept last because the step loop sets inputs.back() to the cache switch.
    inputs.emplace_back("use_cache_branch");
    outputs = {"logits"};
    // Grouped by side before layer, so the decoder presents fill indices [1, 1 + 2 × layers) and
    // the encoder presents follow; later steps request only that first prefix.
    for (std::string_view side : {"decoder", "encoder"})
      for (std::size_t i = 0; i < layers; ++i)
        for (std::string_view part : {"key", "value"}) outputs.push_back(fmt::format("present.{}.{}.{}", i, side, part));
  }
};

// Every name the batch feeds or reads must be a port of the session; looked at one by one, so a
// layer count far beyond the model's stops at its first missing name. Cache inputs whose head
// count or head size the model fixes must agree with the configuration, which would otherwise
// only show once cache buffers of the configured size had been made.
Result<void> check_decoder_ports(const InferenceSession& decoder, std::size_t layers, std::uint64_t heads, std::uint64_t head_dim) {
  std::set<std::string_view> inputs, outputs;
  for (const TensorPort& port : decoder.inputs()) {
    inputs.insert(port.name);
    // Only four-dimensional cache inputs are compared, and a dimension of 0 or less is left
    // unchecked.
    if (!port.name.starts_with("past_key_values.") || port.shape.size() != 4) continue;
    if (port.shape[1] > 0 && static_cast<std::uint64_t>(port.shape[1]) != heads)
      return fail(fmt::format("config.json gives {} attention heads, but the decoder's {} has {}", heads, port.name, port.shape[1]));
    if (port.shape[3] > 0 && static_cast<std::uint64_t>(port.shape[3]) != head_dim)
      return fail(fmt::format("config.json gives a head size of {}, but the decoder's {} has {}", head_dim, port.name, port.shape[3]));
  }
  for (const TensorPort& port : decoder.outputs()) outputs.insert(port.name);
  if (!outputs.contains("logits")) return fail("the decoder has no output logits");
  // Stops at the first layer whose past input or present output is absent, naming the layer.
  for (std::size_t i = 0; i < layers; ++i) {
    for (std::string_view part : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
      const std::string past = fmt::format("past_key_values.{}.{}", i, part);
      if (!inputs.contains(past)) return fail(fmt::format("the decoder has no input {} (layer {} of {})", past, i, layers));
      const std::string present = fmt::format("present.{}.{}", i, part);
      if (!outputs.contains(present)) return fail(fmt::format("the decoder has no output {}", present));
    }
  }
  return {};
}

// Cache tensors handed from one decoder run to the next: the run's own outputs, and tensors of
// the fixed cache shape that read them in place.
struct CacheTensors {
  // The views read the memory of these outputs, so each output is kept alive next to its view.
  std::vector<OrtValuePtr> outputs;
  std::vector<OrtValuePtr> views;
};

// Wraps outputs [first, first + count) as tensors of shape [n, heads, length, head_dim]; each
// must hold exactly that many values.
Result<CacheTensors> cache_from(std::vector<OrtValuePtr>& outputs, const std::vector<std::string>& names, std::size_t first,
                                std::size_t count, std::int64_t n, std::int64_t heads, std::int64_t length, std::int64_t head_dim) {
  // For n = 2, heads = 8, length = 5, head_dim = 64, each output must hold exactly 5120 floats.
  // When the product overflows, any output fails the check.
  CacheTensors cache;
  const std::array<std::int64_t, 4> shape = {n, heads, length, head_dim};
  const auto expected = product_of({static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(heads),
                                    static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(head_dim)});
  for (std::size_t k = first; k < first + count; ++k) {
    auto tensor = read_floats(outputs[k].get(), names[k]);
    if (!tensor) return fail(std::move(tensor.error()));
    if (!expected || tensor->count != *expected)
      return fail(fmt::format("{} holds {} values, which do not fill [{}, {}, {}, {}]", names[k], tensor->count, n, heads, length,
                              head_dim));
    auto view = tensor_over(tensor->values(), shape);
    if (!view) return fail(std::move(view.error()));
    cache.views.push_back(std::move(*view));
    // The caller's vector is left empty at k, so a range can be taken only once from one run's
    // outputs.
    cache.outputs.push_back(std::move(outputs[k]));
  }
  return cache;
}

// The pointers stay valid only while names is neither changed nor destroyed.
std::vector<const char*> c_names(const std::vector<std::string>& names, std::size_t count) {
  std::vector<const char*> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(names[i].c_str());
  return out;
}

// Narrows each id to 32 bits and fails on the first row that the tokenizer cannot decode.
Result<std::vector<std::string>> decode_rows(const Tokenizer& tokenizer, const std::vector<std::vector<std::int64_t>>& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  std::vector<std::uint32_t> ids;
  for (const auto& row : rows) {
    ids.assign(row.size(), 0);
    std::transform(row.begin(), row.end(), ids.begin(), [](std::int64_t id) { return static_cast<std::uint32_t>(id); });
    auto text = tokenizer.decode(ids);
    if (!text) return fail(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace

// A prefix of ">>pt<<" and a text of "Hello" give ">>pt<< Hello", with exactly one space between
// them.
std::string prepare_text(std::string_view text, const std::optional<std::string>& prefix) {
  if (!prefix) return std::string(text);
  return fmt::format("{} {}", *prefix, text);
}

// Stable, so texts of equal length keep their input order: sizes {5, 2, 5} give {1, 0, 2}. The
// rows of one batch then need little padding.
std::vector<std::size_t> length_order(std::span<const std::string> texts) {
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a].size() < texts[b].size(); });
  return order;
}

// A longest row of 50 ids allows min(100, 390) + 10 = 110 steps, and one of 300 ids allows 400.
std::size_t max_decode_steps(std::size_t longest_row) {
  return std::min(2 * longest_row, kMaxDecoderLength) + kExtraDecoderSteps;
}

// Greedy choice that never picks the padding id; a strict comparison keeps the lowest index on
// ties. An empty span, or one with no value above minus infinity, yields 0.
std::int64_t choose_token(std::span<const float> logits, std::int64_t pad_token_id) {
  std::int64_t chosen = 0;
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < logits.size(); ++j) {
    if (static_cast<std::int64_t>(j) == pad_token_id) continue;
    if (logits[j] > best) {
      best = logits[j];
      chosen = static_cast<std::int64_t>(j);
    }
  }
  return chosen;
}

Result<std::vector<std::string>> translate_batch(const Translator& translator, std::span<const std::string> texts) {
  const std::size_t n = texts.size();
  if (n == 0) return std::vector<std::string>{};

  // Source rows, cut to their first MAX_SOURCE_TOKENS ids (special tokens count).
  std::vector<std::vector<std::int64_t>> rows(n);
  // Starts at 1 so that the source tensors keep one column even when every text encodes to no ids.
  std::size_t longest = 1;
  for (std::size_t r = 0; r < n; ++r) {
    auto ids = translator.tokenizer.encode(texts[r]);
    if (!ids) return fail(std::move(ids.error()));
    // Only the first ids are kept, so a cut row loses any special tokens the template appends at
    // the end.
    const std::size_t kept = std::min(ids->size(), MAX_SOURCE_TOKENS);
    rows[r].assign(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(kept));
    longest = std::max(longest, kept);
  }
  const std::size_t L = longest;
  const auto n64 = static_cast<std::int64_t>(n);
  const auto L64 = static_cast<std::int64_t>(L);
  // Rows of 3 and 5 ids give L = 5; row 0 becomes its ids followed by two pad ids, with mask 1 1 1
  // 0 0.
  std::vector<std::int64_t> input_ids(n * L, translator.pad_token_id);
  std::vector<std::int64_t> attention_mask(n * L, 0);
  for (std::size_t r = 0; r < n; ++r) {
    std::copy(rows[r].begin(), rows[r].end(), input_ids.begin() + static_cast<std::ptrdiff_t>(r * L));
    std::fill_n(attention_mask.begin() + static_cast<std::ptrdiff_t>(r * L), rows[r].size(), 1);
  }
  const std::array<std::int64_t, 2> source_shape = {n64, L64};
  // Both tensors read input_ids and attention_mask in place, so those vectors must outlive them.
  auto ids_tensor = tensor_over(std::span(input_ids), source_shape);
  if (!ids_tensor) return fail(std::move(ids_tensor.error()));
  auto mask_tensor = tensor_over(std::span(attention_mask), source_shape);
  if (!mask_tensor) return fail(std::move(mask_tensor.error()));

  // The encoder runs once; its first output is fed to every decoder step as it is.
  const auto& encoder_outputs = translator.encoder_session.outputs();
  if (encoder_outputs.empty()) return fail("the encoder has no output");
  const std::array<const char*, 2> encoder_inputs = {"input_ids", "attention_mask"};
  const std::array<const OrtValue*, 2> encoder_values = {ids_tensor->get(), mask_tensor->get()};
  const std::array<const char*, 1> encoder_output = {encoder_outputs[0].name.c_str()};
  auto encoded = run_session(translator.encoder_session, encoder_inputs, encoder_values, encoder_output);
  if (!encoded) return fail(std::move(encoded.error()));
  OrtValuePtr encoder_states = std::move((*encoded)[0]);
  // Fails early when the encoder output is not a readable float tensor; the values read here are
  // not used.
  if (auto states = read_floats(encoder_states.get(), encoder_outputs[0].name); !states) return fail(std::move(states.error()));

  const std::size_t layers = translator.decoder_layers;
  // Checked before any cache buffer of the configured size is made.
  if (auto ports = check_decoder_ports(translator.decoder_session, layers, translator.decoder_attention_heads, translator.head_dim);
      !ports)
    return fail(std::move(ports.error()));
  const auto heads = static_cast<std::int64_t>(translator.decoder_attention_heads);
  const auto head_dim = static_cast<std::int64_t>(translator.head_dim);
  const DecoderNames names(layers);
  const std::vector<const char*> input_names = c_names(names.inputs, names.inputs.size());
  const std::vector<const char*> first_outputs = c_names(names.outputs, names.outputs.size());
  // Logits plus the 2 × layers decoder presents, for the steps after the first.
  const std::vector<const char*> later_outputs = c_names(names.outputs, 1 + 2 * layers);

  // Step 0 reads no cache: one zero-filled tensor of past length 1 stands for all of them.
  const auto zero_count = product_of({n, translator.decoder_attention_heads, 1, translator.head_dim});
  if (!zero_count) return fail("the cache shape of the model's configuration is too large");
  std::vector<float> zeros(*zero_count, 0.0f);
  auto zero_tensor = tensor_over(std::span(zeros), std::array<std::int64_t, 4>{n64, heads, 1, head_dim});
  if (!zero_tensor) return fail(std::move(zero_tensor.error()));

  // The step tensor reads step_ids in place, so writing the chosen ids into step_ids is enough to
  // feed the next step.
  std::vector<std::int64_t> step_ids(n, translator.decoder_start_token_id);
  auto step_tensor = tensor_over(std::span(step_ids), std::array<std::int64_t, 2>{n64, 1});
  if (!step_tensor) return fail(std::move(step_tensor.error()));
  std::array<bool, 1> no_cache = {false}, use_cache = {true};
  auto no_cache_tensor = tensor_over(std::span(no_cache), std::array<std::int64_t, 1>{1});
  if (!no_cache_tensor) return fail(std::move(no_cache_tensor.error()));
  auto use_cache_tensor = tensor_over(std::span(use_cache), std::array<std::int64_t, 1>{1});
  if (!use_cache_tensor) return fail(std::move(use_cache_tensor.error()));

  std::vector<std::vector<std::int64_t>> generated(n);
  std::vector<bool> finished(n, false);
  CacheTensors decoder_cache, encoder_cache;
  // The loop stops after at most max_decode_steps(L) decoder runs.
  const std::size_t last_step = max_decode_steps(L) - 1;
  std::vector<const OrtValue*> inputs(names.inputs.size(), nullptr);

  for (std::size_t s = 0;; ++s) {
    inputs[0] = mask_tensor->get();
    inputs[1] = step_tensor->get();
    inputs[2] = encoder_states.get();
    for (std::size_t i = 0; i < layers; ++i) {
      for (std::size_t part = 0; part < 4; ++part) {
        const OrtValue* value = zero_tensor->get();
        // decoder_cache.views and encoder_cache.views each hold key and value per layer. Layer 1,
        // part 3 (encoder.value) therefore reads encoder_cache.views[3].
        if (s > 0) value = part < 2 ? decoder_cache.views[2 * i + part].get() : encoder_cache.views[2 * i + part - 2].get();
        inputs[3 + 4 * i + part] = value;
      }
    }
    inputs.back() = s == 0 ? no_cache_tensor->get() : use_cache_tensor->get();
    // Step 0 also returns the encoder presents, which stay the same afterwards; later steps ask
    // only for logits and decoder presents.
    const auto& output_names = s == 0 ? first_outputs : later_outputs;
    auto outputs = run_session(translator.decoder_session, input_names, inputs, output_names);
    if (!outputs) return fail(std::move(outputs.error()));

    // The choice at the last position of every row.
    auto logits = read_floats((*outputs)[0].get(), "logits");
    if (!logits) return fail(std::move(logits.error()));
    if (logits->shape.empty()) return fail("bad logits");
    if (logits->shape.size() < 3) return fail(fmt::format("logits have {} dimensions instead of 3", logits->shape.size()));
    // Logits are [n, T, V]. Row r's last position starts at ((r × T) + T − 1) × V, so with T = 1
    // and V = 32000, row 2 starts at 64000.
    const auto T = static_cast<std::size_t>(logits->shape[1]);
    const auto V = static_cast<std::size_t>(logits->shape[2]);
    if (T == 0) return fail("logits have no positions");
    const auto needed = product_of({n, T, V});
    if (!needed || logits->count < *needed)
      return fail(fmt::format("logits hold {} values, fewer than {} × {} × {}", logits->count, n, T, V));
    for (std::size_t r = 0; r < n; ++r) {
      const std::int64_t id = choose_token(logits->values().subspan(((r * T) + T - 1) * V, V), translator.pad_token_id);
      // The end-of-sequence id is not kept; once a row has finished, later choices for it are
      // ignored.
      if (!finished[r]) {
        if (id == translator.eos_token_id) finished[r] = true;
        else generated[r].push_back(id);
      }
      // A finished row goes on receiving the end-of-sequence id so that the batch keeps its shape.
      step_ids[r] = finished[r] ? translator.eos_token_id : id;
    }

    // The cache for the next step: this step's decoder part, and the encoder part of step 0.
    std::int64_t past = 0;
    // Past length comes from the last layer's decoder key. With no layers it stays 0 and no cache
    // tensors are built.
    if (layers > 0) {
      // The decoder key of layer layers − 1 sits at 1 + 2 × (layers − 1), which is 11 for 6
      // layers.
      const std::size_t last_key = 1 + 2 * (layers - 1);
      auto key = read_floats((*outputs)[last_key].get(), names.outputs[last_key]);
      if (!key) return fail(std::move(key.error()));
      if (key->shape.size() < 3)
        return fail(fmt::format("{} has {} dimensions, fewer than 3", names.outputs[last_key], key->shape.size()));
      past = key->shape[2];
    }
    auto next_decoder = cache_from(*outputs, names.outputs, 1, 2 * layers, n64, heads, past, head_dim);
    if (!next_decoder) return fail(std::move(next_decoder.error()));
    if (s == 0) {
      // The encoder presents span the source length L, not the decoded length.
      auto encoder_part = cache_from(*outputs, names.outputs, 1 + 2 * layers, 2 * layers, n64, heads, L64, head_dim);
      if (!encoder_part) return fail(std::move(encoder_part.error()));
      encoder_cache = std::move(*encoder_part);
    }
    // Replaced only after this step's run, whose inputs were the old views; the assignment also
    // frees the previous outputs.
    decoder_cache = std::move(*next_decoder);

    // Ends when every row has produced the end-of-sequence id or when the step budget is used up.
    if (std::all_of(finished.begin(), finished.end(), [](bool f) { return f; }) || s == last_step) break;
  }
  // Generated rows hold no end-of-sequence ids, and decoding leaves out special tokens.
  return decode_rows(translator.tokenizer, generated);
}

Result<std::vector<std::string>> run_translation(TranslateState& state, std::string_view model, std::span<const std::string> texts,
                                                 const std::optional<std::string>& prefix) {
  // Begun before taking the lock, so it also covers time spent waiting for another translation.
  ModelActivity activity = begin_model_activity();
  // Held until all batches are done, so translations on one state run one at a time.
  std::lock_guard lock(state.mutex);
  const auto found = std::find_if(state.translators.begin(), state.translators.end(),
                                  [&](const std::unique_ptr<Translator>& t) { return t->model_name == model; });
  if (found == state.translators.end()) return fail("model not loaded");
  const Translator& translator = **found;

  std::vector<std::string> prepared;
  prepared.reserve(texts.size());
  for (const std::string& text : texts) prepared.push_back(prepare_text(text, prefix));
  const std::vector<std::size_t> order = length_order(prepared);

  std::vector<std::string> results(texts.size());
  std::vector<std::string> chunk;
  for (std::size_t start = 0; start < order.size(); start += TRANSLATION_BATCH_SIZE) {
    const std::size_t end = std::min(order.size(), start + TRANSLATION_BATCH_SIZE);
    chunk.clear();
    // Moves each prepared text out; every index in order appears once, so none is moved twice.
    for (std::size_t k = start; k < end; ++k) chunk.push_back(std::move(prepared[order[k]]));
    auto translated = translate_batch(translator, chunk);
    if (!translated) return fail(std::move(translated.error()));
    // Puts each result back at its text's input position. With order {1, 0, 2} and batches of 2,
    // results[1] takes translated[0].
    for (std::size_t k = start; k < end; ++k) results[order[k]] = std::move((*translated)[k - start]);
  }
  return results;
}

Answer cmd_translate_texts(const CommandCall& call) {
  auto model = command_arg<std::string>(call, "model");
  if (!model) return Answer::error(model.error());
  auto texts = command_arg<std::vector<std::string>>(call, "texts");
  if (!texts) return Answer::error(texts.error());
  auto prefix = command_arg_optional<std::string>(call, "prefix");
  if (!prefix) return Answer::error(prefix.error());

  // Loads the model if needed before the translation takes the state's lock.
  if (auto ensured = ensure_translator(*call.app, *model); !ensured) return Answer::error(ensured.error());
  auto& state = call.app->managed_state<TranslateState>();
  // The prefix argument may be absent, in which case the texts are translated unchanged.
  auto translated = call.app->runtime().run_blocking([&] { return run_translation(state, *model, *texts, *prefix); });
  if (!translated) return Answer::error(translated.error());
  // The answer is one string per input text, in the input order.
  Json answer = Json::array();
  for (std::string& text : *translated) answer.push_back(std::move(text));
  return Answer::json(answer);
}

}  // namespace velumora_lib::translate
