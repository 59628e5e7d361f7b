/*
 * Reads a JSON tokenizer document into a Unigram tokenizer that encodes text to ids and decodes
 * ids back to text. from_json checks each section in turn (normalizer, pre_tokenizer, model,
 * post_processor, decoder, added_tokens) into one Impl, and any option it does not support is
 * reported as an error rather than ignored. encode peels off a leading target tag, splits out
 * added tokens, runs the pre-tokenizer steps, segments each piece with Viterbi over a byte trie of
 * the vocabulary, and wraps the result in the single template. decode maps ids back to strings,
 * drops special tokens and undoes the Metaspace replacement.
 */
#include "translate/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "lib/json_text.hpp"
#include "translate/result.hpp"

namespace velumora_lib::translate {

using Json = nlohmann::json;

namespace {

// A piece of the text on its way through the pipeline. Only one fact about where it came from is
// needed: whether it begins at the very start of the input (the "first" prepend scheme asks).
struct Piece {
  std::string text;
  bool at_start;
};

// Byte length of the UTF-8 character at `pos`; a length of 0 from utf8_front is taken as 1, so
// every loop that steps by this value moves forward at least one byte.
std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  velumora_base::utf8_front(text.substr(pos), length);
  return length == 0 ? 1 : length;
}

// ---- vocabulary trie ------------------------------------------------------------------------------

// Every piece of the vocabulary, as a byte trie laid out flat: the edges of one node are
// contiguous and sorted by byte. Built breadth first over the sorted pieces, without recursion,
// so a document with an absurdly long piece cannot exhaust the stack.
class PieceTrie {
 public:
  // Marks both a node that ends no piece and a byte with no edge; find and child return it for
  // "not found".
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // `pieces[id]`; when a piece occurs more than once the last id wins.
  explicit PieceTrie(const std::vector<std::string>& pieces) {
    // Ids are sorted by piece text. std::string compares bytes as unsigned char, so the order
    // matches the unsigned edge bytes that child searches. Being stable, equal pieces keep
    // ascending id order.
    std::vector<std::uint32_t> order(pieces.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return pieces[a] < pieces[b]; });
    std::vector<std::uint32_t> unique;
    unique.reserve(order.size());
    for (std::uint32_t id : order) {
      // Within a run of equal pieces the later id overwrites the earlier one, so each text keeps
      // the highest id it appears under.
      if (!unique.empty() && pieces[unique.back()] == pieces[id]) unique.back() = id;
      else unique.push_back(id);
    }

    // A node still to be filled: its pieces are unique[lo, hi), and all of them share their first
    // `depth` bytes.
    struct Pending {
      std::uint32_t node;
      std::size_t lo, hi, depth;
    };
    std::vector<Pending> queue;
    nodes_.push_back(Node{});
    queue.push_back({0, 0, unique.size(), 0});
    // The queue grows while it is read. All edges of one node are appended in the single pass that
    // handles that node, so they are contiguous. Because the range is sorted, they are also in
    // byte order.
    for (std::size_t q = 0; q < queue.size(); ++q) {
      auto [node, lo, hi, depth] = queue[q];
      // In sorted order a piece that is exactly the shared prefix comes first in its range and
      // becomes the node's value. An empty piece would land on the root, which prefixes and find
      // never report.
      if (lo < hi && pieces[unique[lo]].size() == depth) nodes_[node].value = unique[lo++];
      nodes_[node].first_edge = static_cast<std::uint32_t>(edge_bytes_.size());
      while (lo < hi) {
        // Every piece left in the range is longer than `depth`, since the one of exactly that
        // length was taken above, so indexing at `depth` stays in bounds.
        const unsigned char byte = static_cast<unsigned char>(pieces[unique[lo]][depth]);
        std::size_t end = lo;
        while (end < hi && static_cast<unsigned char>(pieces[unique[end]][depth]) == byte) ++end;
        const auto child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{});
        edge_bytes_.push_back(byte);
        edge_targets_.push_back(child);
        ++nodes_[node].edge_count;
        queue.push_back({child, lo, end, depth + 1});
        lo = end;
      }
    }
  }

  // Calls `found(length, id)` for every piece that begins the text, shortest first.
  template <class Found>
  void prefixes(std::string_view text, Found&& found) const {
    // Walks one byte per step. A value on the node reached after i+1 bytes is a piece equal to
    // text[0, i+1), so lengths come out increasing. The walk stops at the first byte with no edge.
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].value != kNone) found(i + 1, nodes_[node].value);
    }
  }

  std::uint32_t find(std::string_view text) const {
    std::uint32_t node = 0;
    for (char c : text) {
      node = child(node, static_cast<unsigned char>(c));
      if (node == kNone) return kNone;
    }
    // An empty text never finds a piece, whatever the root holds.
    return text.empty() ? kNone : nodes_[node].value;
  }

 private:
  struct Node {
    std::uint32_t value = kNone;
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
  };

  // Binary search over this node's slice of edge_bytes_; the match's position indexes the parallel
  // edge_targets_.
  std::uint32_t child(std::uint32_t node, unsigned char byte) const {
    const Node& n = nodes_[node];
    const auto begin = edge_bytes_.begin() + n.first_edge;
    const auto end = begin + n.edge_count;
    const auto it = std::lower_bound(begin, end, byte);
    if (it == end || *it != byte) return kNone;
    return edge_targets_[static_cast<std::size_t>(it - edge_bytes_.begin())];
  }

  // Node 0 is the root; edge_bytes_ and edge_targets_ are parallel, one entry per edge.
  std::vector<Node> nodes_;
  std::vector<unsigned char> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
};

// ---- the Unigram model ----------------------------------------------------------------------------

constexpr double kUnknownPenalty = 10.0;

// pieces and scores are indexed by token id, and the trie is built from pieces. unknown_score sits
// kUnknownPenalty below the lowest piece score, so a character is only taken as unknown when no
// piece covers it.
struct UnigramModel {
  std::vector<std::string> pieces;
  std::vector<double> scores;
  std::optional<std::uint32_t> unk_id;
  double unknown_score = 0;
  std::unique_ptr<PieceTrie> trie;

  static constexpr std::string_view kMissingUnk = "Encountered an unknown token but `unk_id` is missing";

  // The best segmentation of one pre-token (Viterbi over the pieces that match at each
  // character), appended to `ids`.
  std::expected<void, std::string> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
    // best[k] is the best score of a segmentation of word[0, k), with the start and id of its last
    // token. best[0] is never a target, so its score of 0 is the base for the first character.
    struct Best {
      double score = 0;
      std::size_t start = kUnreached;
      std::uint32_t id = 0;
    };
    const std::size_t size = word.size();
    std::vector<Best> best(size + 1);
    for (std::size_t pos = 0; pos < size;) {
      const double base = best[pos].score;
      // Positions advance by whole characters, so only character boundaries are ever a `pos`, and
      // each boundary is reached either by a piece or by the unknown step below.
      const std::size_t char_length = utf8_length_at(word, pos);
      bool single_char_piece = false;
      trie->prefixes(word.substr(pos), [&](std::size_t length, std::uint32_t id) {
        Best& target = best[pos + length];
        const double candidate = scores[id] + base;
        // Only a strictly higher score replaces a reached entry, so on a tie the segmentation from
        // the earlier start position is kept.
        if (target.start == kUnreached || candidate > target.score) target = {candidate, pos, id};
        if (length == char_length) single_char_piece = true;
      });
      // When no piece covers exactly this character, the character alone is offered as unknown. A
      // model without unk_id fails only when that unknown candidate would be taken, not when
      // another path already reaches the next boundary with a higher score.
      if (!single_char_piece) {
        Best& target = best[pos + char_length];
        const double candidate = unknown_score + base;
        if (target.start == kUnreached || candidate > target.score) {
          if (!unk_id) return fail(std::string(kMissingUnk));
          target = {candidate, pos, *unk_id};
        }
      }
      // Advances by one character, not by the matched piece, so every piece starting at every
      // boundary is considered.
      pos += char_length;
    }

    // Back from the end; a run of unknown pieces becomes one token.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [start, end), last first
    // unknown[i] tells whether spans[i] is a run of unknown characters, and runs parallel to
    // spans.
    std::vector<bool> unknown;
    for (std::size_t end = size; end > 0;) {
      const Best& node = best[end];
      const bool is_unknown = unk_id && node.id == *unk_id;
      // An unknown next to an already collected unknown widens that span leftwards. For example,
      // "xy" with neither character in the vocabulary gives best[1] and best[2] both ending in
      // unk, and both collapse into the one span [0, 2).
      if (is_unknown && !unknown.empty() && unknown.back()) spans.back().first = node.start;
      else {
        spans.emplace_back(node.start, end);
        unknown.push_back(is_unknown);
      }
      end = node.start;
    }
    // Spans were collected last first, so walking them backwards emits ids in text order.
    for (std::size_t i = spans.size(); i-- > 0;) {
      if (!unknown[i]) {
        ids.push_back(best[spans[i].second].id);
        continue;
      }
      // A merged unknown run is looked up whole. If the vocabulary holds it the piece id is used;
      // otherwise the run gives one unk_id, so "xy" above yields a single id.
      const std::uint32_t id = trie->find(word.substr(spans[i].first, spans[i].second - spans[i].first));
      if (id != PieceTrie::kNone) ids.push_back(id);
      else if (unk_id) ids.push_back(*unk_id);
      else return fail(std::string(kMissingUnk));
    }
    return {};
  }

  // Marks a best entry that no segmentation has reached yet.
  static constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
};

// ---- reading the document -------------------------------------------------------------------------

std::string type_of(const Json& component) {
  const auto it = component.find("type");
  if (it == component.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A missing or null member gives `fallback`; any value that is not a boolean is an error naming
// `where` and `key`.
Result<bool> flag(const Json& object, std::string_view key, bool fallback, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return fail(fmt::format("tokenizer {}: \"{}\" is not a boolean", where, key));
  return it->get<bool>();
}

Result<std::uint32_t> token_id(const Json& value, std::string_view where) {
  // The sign is checked through int64 before the uint64 read, so a negative id is rejected instead
  // of being read as a huge unsigned value; floats and strings fail the integer test.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return fail(fmt::format("tokenizer {}: token id {} is not a 32-bit unsigned integer", where, json_excerpt(value)));
}

// The single-character replacement of a Metaspace component.
Result<std::string> replacement_of(const Json& component, std::string_view where) {
  const auto it = component.find("replacement");
  if (it == component.end()) return std::string("\xE2\x96\x81");  // "▁"
  if (!it->is_string()) return fail(fmt::format("tokenizer {}: Metaspace replacement is not a string", where));
  std::string text = it->get<std::string>();
  // Exactly one character: valid UTF-8 whose first character spans the whole string. "▁" (3 bytes)
  // passes; "ab" and "" fail.
  if (text.empty() || !velumora_base::is_valid_utf8(text) || utf8_length_at(text, 0) != text.size())
    return fail(fmt::format("tokenizer {}: Metaspace replacement {} is not one character", where, json_excerpt(*it)));
  return text;
}

enum class Prepend { Always, First, Never };

struct MetaspaceRule {
  std::string replacement;
  // The defaults are what an empty Metaspace component means: prepend always, and split.
  Prepend prepend = Prepend::Always;
  bool split = true;

  // Both spellings: the older add_prefix_space, and prepend_scheme with split.
  static Result<MetaspaceRule> read(const Json& component, std::string_view where) {
    MetaspaceRule rule;
    auto replacement = replacement_of(component, where);
    if (!replacement) return fail(std::move(replacement.error()));
    rule.replacement = std::move(*replacement);
    // A present, non-null prepend_scheme takes precedence; add_prefix_space is only read without
    // it, where true (also its default) maps to Always and false to Never.
    if (const auto scheme = component.find("prepend_scheme"); scheme != component.end() && !scheme->is_null()) {
      const std::string name = scheme->is_string() ? scheme->get<std::string>() : json_excerpt(*scheme);
      if (name == "always") rule.prepend = Prepend::Always;
      else if (name == "first") rule.prepend = Prepend::First;
      else if (name == "never") rule.prepend = Prepend::Never;
      else return fail(fmt::format("tokenizer {}: unsupported Metaspace prepend_scheme {}", where, json_excerpt(*scheme)));
    } else {
      auto add_prefix = flag(component, "add_prefix_space", true, where);
      if (!add_prefix) return fail(std::move(add_prefix.error()));
      rule.prepend = *add_prefix ? Prepend::Always : Prepend::Never;
    }
    auto split = flag(component, "split", true, where);
    if (!split) return fail(std::move(split.error()));
    rule.split = *split;
    return rule;
  }
};

struct PreTokenizerStep {
  enum class Kind { WhitespaceSplit, Metaspace } kind;
  // Only read when kind is Metaspace; a WhitespaceSplit step carries a default rule.
  MetaspaceRule metaspace;
};

// Flattens nested Sequences depth first, keeping order. For example, Sequence[WhitespaceSplit,
// Sequence[Metaspace]] gives the steps WhitespaceSplit then Metaspace.
Result<std::vector<PreTokenizerStep>> read_pre_tokenizer(const Json& component) {
  std::vector<PreTokenizerStep> steps;
  // A sequence may hold sequences; walked with an explicit stack of (component, next index).
  std::vector<std::pair<const Json*, std::size_t>> stack;
  const Json* current = &component;
  for (;;) {
    if (current != nullptr) {
      if (!current->is_object()) return fail("tokenizer pre_tokenizer: a component is not an object");
      const std::string type = type_of(*current);
      if (type == "Sequence") {
        const auto list = current->find("pretokenizers");
        if (list == current->end() || !list->is_array())
          return fail("tokenizer pre_tokenizer: Sequence without a \"pretokenizers\" array");
        // A Sequence only pushes its array; its children are taken one at a time below, so the
        // nesting depth costs heap, not stack.
        stack.emplace_back(&*list, 0);
      } else if (type == "WhitespaceSplit") {
        steps.push_back({PreTokenizerStep::Kind::WhitespaceSplit, {}});
      } else if (type == "Metaspace") {
        auto rule = MetaspaceRule::read(*current, "pre_tokenizer");
        if (!rule) return fail(std::move(rule.error()));
        steps.push_back({PreTokenizerStep::Kind::Metaspace, std::move(*rule)});
      } else {
        return fail(fmt::format("unsupported tokenizer pre_tokenizer type \"{}\"", type));
      }
      current = nullptr;
    }
    while (!stack.empty() && stack.back().second >= stack.back().first->size()) stack.pop_back();
    if (stack.empty()) return steps;
    current = &(*stack.back().first)[stack.back().second++];
  }
}

// No normaliser changes the text of the models we read, so the only one accepted is a sequence
// (possibly of sequences) that holds none. Walked with an explicit stack, like the pre-tokenizer.
Result<void> check_normalizer(const Json& component) {
  std::vector<const Json*> pending = {&component};
  while (!pending.empty()) {
    const Json& item = *pending.back();
    pending.pop_back();
    // Only the top-level component may be null (absent or null normalizer, matched by address
    // since member_or_null returns a reference). A null inside a Sequence is not an object and
    // fails.
    if (item.is_null() && &item == &component) continue;
    if (!item.is_object()) return fail("tokenizer normalizer: a component is not an object");
    const std::string type = type_of(item);
    // Only Sequences are accepted; their children are checked too, so only nesting that ends in
    // empty Sequences passes. Any other type fails below.
    if (type == "Sequence") {
      const auto list = item.find("normalizers");
      if (list == item.end() || !list->is_array()) return fail("tokenizer normalizer: Sequence without a \"normalizers\" array");
      for (const Json& inner : *list) pending.push_back(&inner);
      continue;
    }
    if (type == "Precompiled") return fail("unsupported tokenizer normalizer type \"Precompiled\" with a character map");
    return fail(fmt::format("unsupported tokenizer normalizer type \"{}\"", type));
  }
  return {};
}

struct AddedToken {
  std::string content;
  std::uint32_t id;
  bool special;
  bool normalized;
};

// Matches added tokens in text: the leftmost occurrence of any of them, and of those that begin
// there the longest. Tokens are grouped by their first byte, longest first.
class AddedTokenMatcher {
 public:
  // Content is bucketed by its first byte, and an empty content is skipped since it has none. The
  // matcher keeps a pointer, so the token must stay where it is for the matcher's lifetime.
  void add(const AddedToken& token) {
    if (token.content.empty()) return;
    auto& bucket = buckets_[static_cast<unsigned char>(token.content[0])];
    bucket.push_back(&token);
    // Re-sorted on each add so the longest content comes first; stability keeps insertion order
    // among equal lengths.
    std::stable_sort(bucket.begin(), bucket.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->content.size() > b->content.size(); });
    empty_ = false;
  }

  bool empty() const { return empty_; }

  // Splits `piece` into text pieces (handed to `text`) and tokens (handed to `token`), in order.
  template <class OnText, class OnToken>
  void split(const Piece& piece, OnText&& text, OnToken&& token) const {
    std::string_view rest = piece.text;
    std::size_t done = 0;
    // Scanning left to right makes the leftmost position with any match win. The bucket order
    // picks the longest token at that position. For example, with "<s>" and "<sep>", "a<sep>b"
    // yields text "a", token "<sep>", text "b".
    for (std::size_t i = 0; i < rest.size(); ++i) {
      for (const AddedToken* candidate : buckets_[static_cast<unsigned char>(rest[i])]) {
        if (rest.substr(i).starts_with(candidate->content)) {
          // Only text starting at offset 0 of a piece that itself began the input keeps at_start.
          if (i > done) text(Piece{std::string(rest.substr(done, i - done)), piece.at_start && done == 0});
          token(*candidate);
          done = i + candidate->content.size();
          // Set to one before the match's end because the loop's ++i moves it there.
          i = done - 1;
          break;
        }
      }
    }
    if (done < rest.size()) text(Piece{std::string(rest.substr(done)), piece.at_start && done == 0});
  }

 private:
  std::array<std::vector<const AddedToken*>, 256> buckets_;
  bool empty_ = true;
};

// What the template puts around the sequence.
struct TemplateItem {
  bool is_sequence;
  std::vector<std::uint32_t> ids;  // the special token's ids
};

Result<std::vector<TemplateItem>> read_post_processor(const Json& component) {
  std::vector<TemplateItem> items;
  // No post-processor means a template of the sequence alone, so encode returns the segmented ids
  // unchanged.
  if (component.is_null()) return std::vector<TemplateItem>{{true, {}}};
  if (!component.is_object()) return fail("tokenizer post_processor: not an object");
  const std::string type = type_of(component);
  if (type != "TemplateProcessing") return fail(fmt::format("unsupported tokenizer post_processor type \"{}\"", type));
  // Only the "single" template is read. Each item must be a one-key object such as {"Sequence":
  // {"id": "A"}} or {"SpecialToken": {"id": name}}.
  const auto single = component.find("single");
  if (single == component.end() || !single->is_array())
    return fail("tokenizer post_processor: TemplateProcessing without a \"single\" template");
  const auto specials = component.find("special_tokens");
  for (const Json& item : *single) {
    if (!item.is_object() || item.size() != 1) return fail("tokenizer post_processor: malformed template item " + json_excerpt(item));
    const std::string kind = item.begin().key();
    const Json& body = item.begin().value();
    const auto id = body.is_object() ? body.find("id") : body.end();
    if (id == body.end() || !id->is_string()) return fail("tokenizer post_processor: template item without an id: " + json_excerpt(item));
    const std::string name = id->get<std::string>();
    if (kind == "Sequence") {
      // encode takes one text, so the only sequence a template may name is "A".
      if (name != "A") return fail(fmt::format("tokenizer post_processor: the single template names sequence \"{}\"", name));
      items.push_back({true, {}});
    } else if (kind == "SpecialToken") {
      if (specials == component.end() || !specials->is_object() || !specials->contains(name))
        return fail(fmt::format("tokenizer post_processor: special token \"{}\" is not in special_tokens", name));
      // A special token's ids come from special_tokens[name].ids, each checked as a 32-bit id, and
      // are inserted in order.
      const Json& entry = (*specials)[name];
      const auto ids = entry.is_object() ? entry.find("ids") : entry.end();
      if (ids == entry.end() || !ids->is_array()) return fail(fmt::format("tokenizer post_processor: special token \"{}\" has no ids", name));
      TemplateItem special{false, {}};
      for (const Json& value : *ids) {
        auto parsed = token_id(value, "post_processor");
        if (!parsed) return fail(std::move(parsed.error()));
        special.ids.push_back(*parsed);
      }
      items.push_back(std::move(special));
    } else {
      return fail(fmt::format("tokenizer post_processor: unsupported template item \"{}\"", kind));
    }
  }
  return items;
}

Result<UnigramModel> read_model(const Json& component) {
  if (!component.is_object()) return fail("tokenizer model: missing or not an object");
  const std::string type = type_of(component);
  if (type != "Unigram") return fail(fmt::format("unsupported tokenizer model type \"{}\"", type));
  auto byte_fallback = flag(component, "byte_fallback", false, "model");
  if (!byte_fallback) return fail(std::move(byte_fallback.error()));
  if (*byte_fallback) return fail("unsupported tokenizer model option byte_fallback");

  UnigramModel model;
  const auto vocab = component.find("vocab");
  // Token ids are positions in this array. The vocabulary must be non-empty and at most
  // kMaxVocabularySize entries, each [valid UTF-8 piece, number].
  if (vocab == component.end() || !vocab->is_array()) return fail("tokenizer model: Unigram without a \"vocab\" array");
  if (vocab->empty()) return fail("tokenizer model: the vocabulary is empty");
  if (vocab->size() > kMaxVocabularySize)
    return fail(fmt::format("tokenizer model: the vocabulary has {} entries, more than the {} a model may have", vocab->size(),
                            kMaxVocabularySize));
  model.pieces.reserve(vocab->size());
  model.scores.reserve(vocab->size());
  double lowest = std::numeric_limits<double>::infinity();
  for (const Json& entry : *vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return fail("tokenizer model: vocabulary entry is not [piece, score]: " + json_excerpt(entry));
    std::string piece = entry[0].get<std::string>();
    if (!velumora_base::is_valid_utf8(piece)) return fail("tokenizer model: a vocabulary piece is not valid UTF-8");
    const double score = entry[1].get<double>();
    lowest = std::min(lowest, score);
    model.pieces.push_back(std::move(piece));
    model.scores.push_back(score);
  }
  // For example, a lowest piece score of -12.5 gives unknown characters a score of -22.5.
  model.unknown_score = lowest - kUnknownPenalty;
  if (const auto unk = component.find("unk_id"); unk != component.end() && !unk->is_null()) {
    auto id = token_id(*unk, "model");
    if (!id) return fail(std::move(id.error()));
    // unk_id is optional; when given, it must index an entry of the vocabulary.
    if (*id >= model.pieces.size()) return fail(fmt::format("tokenizer model: unk_id {} is outside the vocabulary", *id));
    model.unk_id = *id;
  }
  // Built after pieces is final; the trie keeps its own copy of the bytes, not references into
  // pieces.
  model.trie = std::make_unique<PieceTrie>(model.pieces);
  return model;
}

Result<std::optional<MetaspaceRule>> read_decoder(const Json& component) {
  // No decoder makes decode join tokens with single spaces; the only decoder type accepted is
  // Metaspace.
  if (component.is_null()) return std::optional<MetaspaceRule>();
  if (!component.is_object()) return fail("tokenizer decoder: not an object");
  const std::string type = type_of(component);
  if (type != "Metaspace") return fail(fmt::format("unsupported tokenizer decoder type \"{}\"", type));
  auto rule = MetaspaceRule::read(component, "decoder");
  if (!rule) return fail(std::move(rule.error()));
  return std::optional<MetaspaceRule>(std::move(*rule));
}

const Json& member_or_null(const Json& document, std::string_view key) {
  // Absent and explicit null members come back alike. The static object keeps the returned
  // reference valid after the call.
  static const Json null_value;
  const auto it = document.find(key);
  return it == document.end() ? null_value : *it;
}

// ---- pre-tokenization steps -----------------------------------------------------------------------

void whitespace_split(Piece&& piece, std::vector<Piece>& out) {
  // Splits at each whitespace character, decoded as a code point, and drops the whitespace, so
  // runs of it leave no empty pieces. For example, "a  b" gives "a" and "b".
  const std::string_view text = piece.text;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = velumora_base::utf8_front(text.substr(pos), length);
    if (velumora_base::is_white_space(c)) {
      if (pos > start) out.push_back({std::string(text.substr(start, pos - start)), piece.at_start && start == 0});
      start = pos + length;
    }
    pos += length;
  }
  // start stays 0 only when the text holds no whitespace; then the piece passes on whole, at_start
  // included. Otherwise the tail starts past some whitespace and cannot be at the input's start.
  if (start == 0) out.push_back(std::move(piece));
  else if (start < text.size()) out.push_back({std::string(text.substr(start)), false});
}

void metaspace(const MetaspaceRule& rule, Piece&& piece, std::vector<Piece>& out) {
  std::string text;
  text.reserve(piece.text.size() + rule.replacement.size());
  // The replacement is prepended only when the piece does not already begin with a space or the
  // replacement. It also needs Always, or First on a piece that began the input.
  const bool prepend = !std::string_view(piece.text).starts_with(' ') &&
                       !std::string_view(piece.text).starts_with(rule.replacement) &&
                       (rule.prepend == Prepend::Always || (rule.prepend == Prepend::First && piece.at_start));
  if (prepend) text += rule.replacement;
  for (char c : piece.text) {
    // Every ASCII space becomes the replacement; other whitespace is left as it is.
    if (c == ' ') text += rule.replacement;
    else text += c;
  }
  if (!rule.split) {
    // Unsplit, an empty result is dropped rather than passed on as an empty piece.
    if (!text.empty()) out.push_back({std::move(text), piece.at_start});
    return;
  }
  // Each replacement begins a new piece.
  std::size_t start = 0;
  // The search starts at byte 1 so a leading replacement does not leave an empty first piece. Each
  // replacement stays at the head of the piece it opens, so "▁hello▁world" gives "▁hello" and
  // "▁world".
  for (std::size_t found = text.find(rule.replacement, 1); found != std::string::npos;
       found = text.find(rule.replacement, found + rule.replacement.size())) {
    out.push_back({text.substr(start, found - start), piece.at_start && start == 0});
    start = found;
  }
  if (start < text.size()) out.push_back({text.substr(start), piece.at_start && start == 0});
}

}  // namespace

// Holds everything from_json read. The matchers keep pointers into `added`, which is filled before
// they are and not changed after. Impl lives behind the Tokenizer's unique_ptr, so moving a
// Tokenizer leaves those pointers valid.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  AddedTokenMatcher raw_matcher;         // normalized false: matched on the text as given
  AddedTokenMatcher normalized_matcher;  // normalized true: matched after normalisation
  std::vector<PreTokenizerStep> pre_tokenizer;
  UnigramModel model;
  std::vector<TemplateItem> single_template;
  std::optional<MetaspaceRule> decoder;
  // One entry per distinct id, ascending, for binary search.
  std::vector<std::uint32_t> added_ids;  // sorted, for the id -> token look-up
  // For each id, the index of the last added_tokens entry that used it.
  std::vector<std::size_t> added_by_id;  // index into `added`, parallel to added_ids

  const AddedToken* added_token(std::uint32_t id) const {
    const auto it = std::lower_bound(added_ids.begin(), added_ids.end(), id);
    if (it == added_ids.end() || *it != id) return nullptr;
    return &added[added_by_id[static_cast<std::size_t>(it - added_ids.begin())]];
  }

  // Contents of special added tokens, sorted for is_special's binary search.
  std::vector<std::string> special_contents;  // sorted

  struct LeadingTag {
    std::size_t length;
    std::uint32_t id;
  };

  // The target tag of a multi-target model (">>por<<") that begins the text, when the document
  // keeps it as a piece of the vocabulary and not as an added token. The models were trained
  // with the tag as one token, which their own tokenizer splits off before it segments the rest;
  // segmented with the text, the tag's low score makes it fall apart into "▁>", ">", "por", "<",
  // "<" and the model picks a language of its own. A tag that is an added token is matched as
  // one already.
  std::optional<LeadingTag> leading_target_tag(std::string_view text) const {
    // For example, ">>por<< Olá" finds "<<" at 5 and the tag ">>por<<" of 7 bytes. Searching from
    // byte 3 keeps ">><<" from counting.
    if (!text.starts_with(">>")) return std::nullopt;
    const std::size_t close = text.find("<<", 3);  // the tag holds at least one character
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = text.substr(0, close + 2);
    for (const AddedToken& token : added)
      if (token.content == tag) return std::nullopt;
    const std::uint32_t id = model.trie->find(tag);
    // A tag that is not a vocabulary piece is not split off and goes through normal segmentation
    // with the rest.
    if (id == PieceTrie::kNone) return std::nullopt;
    return LeadingTag{tag.size(), id};
  }

  bool is_special(const std::string& token) const {
    // Goes by content, so any id whose text equals a special added token's content is dropped by
    // decode, whether it came from added_tokens or the vocabulary.
    return std::binary_search(special_contents.begin(), special_contents.end(), token);
  }

  std::expected<void, std::string> encode_text(Piece&& piece, std::vector<std::uint32_t>& ids) const {
    std::vector<Piece> pieces;
    pieces.push_back(std::move(piece));
    std::vector<Piece> next;
    // Each step runs over every piece before the next step starts, with the two vectors swapped
    // between steps. With no steps the whole piece reaches the model as one word.
    for (const PreTokenizerStep& step : pre_tokenizer) {
      next.clear();
      for (Piece& p : pieces) {
        if (step.kind == PreTokenizerStep::Kind::WhitespaceSplit) whitespace_split(std::move(p), next);
        else metaspace(step.metaspace, std::move(p), next);
      }
      std::swap(pieces, next);
    }
    for (const Piece& p : pieces) {
      // Empty pieces are skipped, and the first model failure ends the encoding with its message.
      if (p.text.empty()) continue;
      if (auto done = model.tokenize(p.text, ids); !done) return done;
    }
    return {};
  }
};

// The special members are defined here, where Impl is complete, as unique_ptr<Impl> needs to
// destroy it.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_json_text(std::string_view text) {
  auto document = read_json(text);
  if (!document) {
    // read_json's message is passed on when json_nesting_within accepts the text; otherwise a
    // fixed message is returned.
    if (!json_nesting_within(text)) return fail("tokenizer.json: " + document.error());
    return fail("tokenizer.json is not valid JSON");
  }
  return from_json(*document);
}

// Sections are read in a fixed order and the first failure is returned; non-null truncation or
// padding is refused outright.
std::expected<Tokenizer, std::string> Tokenizer::from_json(const Json& document) {
  if (!document.is_object()) return fail("tokenizer document is not a JSON object");
  for (std::string_view key : {"truncation", "padding"})
    if (!member_or_null(document, key).is_null()) return fail(fmt::format("unsupported tokenizer option \"{}\"", key));

  auto impl = std::make_unique<Impl>();
  if (auto normalizer = check_normalizer(member_or_null(document, "normalizer")); !normalizer)
    return fail(std::move(normalizer.error()));

  const Json& pre_tokenizer = member_or_null(document, "pre_tokenizer");
  if (!pre_tokenizer.is_null()) {
    auto steps = read_pre_tokenizer(pre_tokenizer);
    if (!steps) return fail(std::move(steps.error()));
    impl->pre_tokenizer = std::move(*steps);
  }

  auto model = read_model(member_or_null(document, "model"));
  if (!model) return fail(std::move(model.error()));
  impl->model = std::move(*model);

  auto post_processor = read_post_processor(member_or_null(document, "post_processor"));
  if (!post_processor) return fail(std::move(post_processor.error()));
  impl->single_template = std::move(*post_processor);

  auto decoder = read_decoder(member_or_null(document, "decoder"));
  if (!decoder) return fail(std::move(decoder.error()));
  impl->decoder = std::move(*decoder);

  const Json& added = member_or_null(document, "added_tokens");
  if (!added.is_null() && !added.is_array()) return fail("tokenizer added_tokens: not an array");
  if (added.is_array()) {
    impl->added.reserve(added.size());
    for (const Json& entry : added) {
      if (!entry.is_object()) return fail("tokenizer added_tokens: an entry is not an object");
      const auto content = entry.find("content");
      const auto id = entry.find("id");
      if (content == entry.end() || !content->is_string() || id == entry.end())
        return fail("tokenizer added_tokens: an entry without content or id: " + json_excerpt(entry));
      auto parsed_id = token_id(*id, "added_tokens");
      if (!parsed_id) return fail(std::move(parsed_id.error()));
      // special defaults to false and normalized defaults to the opposite of special; single_word,
      // lstrip and rstrip set to true are refused.
      auto special = flag(entry, "special", false, "added_tokens");
      if (!special) return fail(std::move(special.error()));
      auto normalized = flag(entry, "normalized", !*special, "added_tokens");
      if (!normalized) return fail(std::move(normalized.error()));
      for (std::string_view option : {"single_word", "lstrip", "rstrip"}) {
        auto set = flag(entry, option, false, "added_tokens");
        if (!set) return fail(std::move(set.error()));
        if (*set) return fail(fmt::format("unsupported tokenizer added token option {} (on {})", option, json_excerpt(*content)));
      }
      impl->added.push_back({content->get<std::string>(), *parsed_id, *special, *normalized});
    }
    // Later entries win an id, as they do for pieces.
    std::vector<std::size_t> order(impl->added.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so entries sharing an id stay in file order and the later one overwrites in the loop
    // below. For example, entries 0 and 1 both with id 5 give added_ids [5] and added_by_id [1].
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return impl->added[a].id < impl->added[b].id; });
    for (std::size_t index : order) {
      if (!impl->added_ids.empty() && impl->added_ids.back() == impl->added[index].id) impl->added_by_id.back() = index;
      else {
        impl->added_ids.push_back(impl->added[index].id);
        impl->added_by_id.push_back(index);
      }
    }
    // Matchers are filled only now that `added` is complete, since they keep pointers into it;
    // each token goes to exactly one matcher, chosen by `normalized`.
    for (const AddedToken& token : impl->added) {
      (token.normalized ? impl->normalized_matcher : impl->raw_matcher).add(token);
      if (token.special) impl->special_contents.push_back(token.content);
    }
    std::sort(impl->special_contents.begin(), impl->special_contents.end());
  }
  return Tokenizer(std::move(impl));
}

std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(std::string_view text) const {
  // Invalid UTF-8 is refused before any splitting.
  if (!velumora_base::is_valid_utf8(text)) return fail("the text to tokenize is not valid UTF-8");
  const Impl& impl = *impl_;
  std::vector<std::uint32_t> sequence;
  // Holds the first failure. Once it is set, on_normalized_text skips further pieces, and the
  // error is returned after split finishes.
  std::expected<void, std::string> status;
  auto on_token = [&](const AddedToken& token) { sequence.push_back(token.id); };
  // No normaliser is supported, so the normalised text is the text itself.
  auto on_normalized_text = [&](Piece&& piece) {
    if (status) status = impl.encode_text(std::move(piece), sequence);
  };
  auto on_raw_text = [&](Piece&& piece) {
    // Added tokens with normalized false are split out first on the given text; the text between
    // them then goes through the normalized matcher and on to the pre-tokenizer and model.
    if (impl.normalized_matcher.empty()) on_normalized_text(std::move(piece));
    else impl.normalized_matcher.split(piece, on_normalized_text, on_token);
  };
  std::string_view rest = text;
  if (const auto tag = impl.leading_target_tag(text)) {
    sequence.push_back(tag->id);
    rest.remove_prefix(tag->length);
    // A single space after the tag is dropped before the rest is encoded.
    if (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  // The rest is marked at_start even after a tag, so the "first" prepend scheme still applies to
  // it.
  impl.raw_matcher.split(Piece{std::string(rest), true}, on_raw_text, on_token);
  if (!status) return fail(std::move(status.error()));

  std::vector<std::uint32_t> ids;
  ids.reserve(sequence.size() + 2);
  // The template wraps the sequence in its special ids. For example, [Sequence A, a special with
  // ids [2]] turns the sequence [12, 7] into [12, 7, 2].
  for (const TemplateItem& item : impl.single_template) {
    if (item.is_sequence) ids.insert(ids.end(), sequence.begin(), sequence.end());
    else ids.insert(ids.end(), item.ids.begin(), item.ids.end());
  }
  return ids;
}

const std::string* Tokenizer::id_to_token(std::uint32_t id) const {
  // Added tokens are looked up first, so an added token that shares an id with a vocabulary piece
  // decodes to its own content.
  if (const AddedToken* added = impl_->added_token(id)) return &added->content;
  if (id < impl_->model.pieces.size()) return &impl_->model.pieces[id];
  return nullptr;
}

std::expected<std::string, std::string> Tokenizer::decode(std::span<const std::uint32_t> ids) const {
  const Impl& impl = *impl_;
  std::vector<const std::string*> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const std::string* token = id_to_token(id);
    // One id outside both tables fails the whole decode; special tokens are dropped but do not
    // fail.
    if (token == nullptr) return fail(fmt::format("token id {} is outside the tokenizer's vocabulary", id));
    if (!impl.is_special(*token)) tokens.push_back(token);
  }
  std::string text;
  if (!impl.decoder) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) text += ' ';
      text += *tokens[i];
    }
    return text;
  }
  const MetaspaceRule& rule = *impl.decoder;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = *tokens[i];
    // In the first kept token, when prepend is not Never, each replacement is removed instead of
    // becoming a space. For example, "▁Hello" and "▁world" give "Hello world".
    const bool drop = i == 0 && rule.prepend != Prepend::Never;
    for (std::size_t pos = 0; pos < token.size();) {
      if (token.substr(pos).starts_with(rule.replacement)) {
        if (!drop) text += ' ';
        pos += rule.replacement.size();
      } else {
        text += token[pos++];
      }
    }
  }
  return text;
}

}  // namespace velumora_lib::translate
