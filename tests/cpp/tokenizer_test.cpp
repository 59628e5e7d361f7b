// The tokenizer.json reader: hand-made documents for each rule, and a comparison with two
// independent implementations on a corpus of target tags, unknown characters, accents, NFKC cases
// and CJK: Debian's sentencepiece (a Unigram model trained at test time with spm_train and
// exported as tokenizer.json) and the npm registry's @huggingface/tokenizers (reading the same
// document, once with the tags as added tokens and once with them as plain pieces, as the
// published conversions of the multi-target models keep them).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/spm_reference.hpp"
#include "support/test_app.hpp"
#include "translate/tokenizer.hpp"
#include "translate/translate_models.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_lib::Json;
using velumora_lib::translate::Tokenizer;
using Ids = std::vector<std::uint32_t>;

const fs::path kFixtures = fs::path(VELUMORA_SOURCE_DIR) / "tests/fixtures/translation";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fixture of the synthetic models, as a load edits it: vocabulary </s> <unk> ▁a ▁b ▁c ▁x ▁
// ▁y ▁A ▁B ▁C ▁X ▁_ ▁Y >>up<< <pad>.
Json fixture_document() {
  Json document = Json::parse(read_text(kFixtures / "tokenizer.json"));
  EXPECT_TRUE(velumora_lib::translate::remove_empty_precompiled_normalizers(document));
  return document;
}

Tokenizer build(const Json& document) {
  auto tokenizer = Tokenizer::from_json(document);
  if (!tokenizer) ADD_FAILURE() << tokenizer.error();
  return std::move(*tokenizer);
}

Ids encode(const Tokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode(text);
  EXPECT_TRUE(ids) << text << ": " << ids.error();
  return ids ? *ids : Ids{};
}

TEST(Tokenizer, EncodesWithAddedTokensMetaspaceAndTheTemplate) {
  const Tokenizer tokenizer = build(fixture_document());
  const struct {
    std::string text;
    Ids ids;
  } cases[] = {
      {"a b c", {2, 3, 4, 0}},
      {"  a \n\t b\xE3\x80\x80" "c  ", {2, 3, 4, 0}},  // White_Space includes U+3000
      {"", {0}},
      {"   ", {0}},
      {">>up<< a", {14, 2, 0}},
      {">>up<<a", {14, 2, 0}},
      {"a>>up<<b", {2, 14, 3, 0}},  // the tag splits the word; each side is a word of its own
      {"x >>up<< >>up<<", {5, 14, 14, 0}},
      {"</s>", {0, 0}},
      {"<unk> <pad>", {1, 15, 0}},
      {"\xE2\x96\x81" "a", {2, 0}},                 // "▁a" already begins with the replacement
      {"ab", {2, 1, 0}},                            // "b" is no piece: unknown
      {"\xE2\x98\x83\xE2\x98\x83 a", {6, 1, 2, 0}},  // "☃☃" is one unknown run after "▁"
      {"a\xE2\x98\x83" "b\xE2\x98\x83", {2, 1, 0}},  // "☃b☃": one run, "b" being unknown too
      {"A B", {8, 9, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(tokenizer, c.text), c.ids) << c.text;
}

TEST(Tokenizer, DecodesSkippingSpecialTokens) {
  const Tokenizer tokenizer = build(fixture_document());
  const struct {
    Ids ids;
    std::string text;
  } cases[] = {
      {{2, 3, 4, 0}, "a b c"},
      {{14, 2, 0}, ">>up<< a"},
      {{0, 15, 1, 8}, "A"},
      {{6, 6, 2}, "  a"},  // the first token loses its replacement, later ones become spaces
      {{12}, "_"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto text = tokenizer.decode(c.ids);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
  auto outside = tokenizer.decode(Ids{2, 16});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "token id 16 is outside the tokenizer's vocabulary");

  Json no_decoder = fixture_document();
  no_decoder["decoder"] = nullptr;
  EXPECT_EQ(build(no_decoder).decode(Ids{2, 0, 3, 14}).value(), "\xE2\x96\x81" "a \xE2\x96\x81" "b >>up<<");
}

TEST(Tokenizer, ViterbiFindsTheBestSegmentationNotTheLongestPiece) {
  Json document = fixture_document();
  document["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}};
  document["model"]["vocab"] = Json::parse(R"([["</s>", 0], ["<unk>", 0], ["▁ab", -10], ["▁a", -1], ["b", -1], ["▁abc", -2.5],
      ["c", -1], ["▁", -1], ["a", -1], ["bc", -0.5], ["▁ab", -0.1]])");
  const Tokenizer tokenizer = build(document);
  // "▁abc": the second "▁ab" (-0.1, which wins the piece's id) + c beats ▁a + bc (-1.5), the
  // longest piece ▁abc (-2.5) and ▁a + b + c.
  EXPECT_EQ(encode(tokenizer, "abc"), (Ids{10, 6, 0}));
  EXPECT_EQ(encode(tokenizer, "ab"), (Ids{10, 0}));
}

TEST(Tokenizer, MetaspaceSpellingsAndPrependSchemes) {
  const std::string rep = "\xE2\x96\x81";
  const Json vocab = Json::parse(R"([["</s>", 0], ["<unk>", 0], ["▁a", -1], ["▁b", -1], ["a", -2], ["b", -2],
      ["▁a▁b", -0.5], [">>up<<", 0]])");
  const struct {
    Json metaspace;
    std::string text;
    Ids ids;
    std::string decoded;  // of the ids, with the same component as the decoder
  } cases[] = {
      {{{"type", "Metaspace"}, {"replacement", rep}, {"add_prefix_space", true}}, "a b", {2, 3, 0}, "a b"},
      {{{"type", "Metaspace"}, {"replacement", rep}, {"add_prefix_space", false}}, "a b", {4, 3, 0}, "a b"},
      {{{"type", "Metaspace"}, {"replacement", rep}, {"prepend_scheme", "always"}, {"split", true}}, "a b", {2, 3, 0}, "a b"},
      {{{"type", "Metaspace"}, {"replacement", rep}, {"prepend_scheme", "never"}, {"split", true}}, "a b", {4, 3, 0}, "a b"},
      // Unsplit, "▁a▁b" is one piece; as the first token it loses every replacement.
      {{{"type", "Metaspace"}, {"replacement", rep}, {"prepend_scheme", "always"}, {"split", false}}, "a b", {6, 0}, "ab"},
      {{{"type", "Metaspace"}, {"replacement", rep}, {"prepend_scheme", "first"}, {"split", true}}, "a b", {2, 3, 0}, "a b"},
      // "first" prepends only to the piece at the very start of the input.
      {{{"type", "Metaspace"}, {"replacement", rep}, {"prepend_scheme", "first"}, {"split", true}}, ">>up<<b", {7, 5, 0}, ">>up<<b"},
      {{{"type", "Metaspace"}, {"replacement", rep}, {"prepend_scheme", "always"}, {"split", true}}, ">>up<<b", {7, 3, 0}, ">>up<< b"},
      {{{"type", "Metaspace"}, {"replacement", rep}, {"prepend_scheme", "first"}, {"split", true}}, ">>up<< b", {7, 3, 0}, ">>up<< b"},
      // "<unk>" is no added token here, so it is no special token either.
      {{{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "always"}, {"split", true}}, "a", {1, 4, 0}, "<unk>a"},
  };
  for (const auto& c : cases) {
    Json document = fixture_document();
    document["model"]["vocab"] = vocab;
    document["added_tokens"] = Json::parse(R"([{"id": 0, "content": "</s>", "special": true, "normalized": false},
        {"id": 7, "content": ">>up<<", "special": false, "normalized": false}])");
    document["pre_tokenizer"] = c.metaspace;
    document["decoder"] = c.metaspace;
    const Tokenizer tokenizer = build(document);
    const Ids ids = encode(tokenizer, c.text);
    EXPECT_EQ(ids, c.ids) << c.metaspace.dump() << " " << c.text;
    EXPECT_EQ(tokenizer.decode(ids).value_or("<error>"), c.decoded) << c.metaspace.dump();
  }
}

TEST(Tokenizer, NormalizedAddedTokensAreMatchedAfterTheRawOnes) {
  Json document = fixture_document();
  // "a>>" (normalized) would win at position 0, but ">>up<<" (raw) is split out first.
  document["added_tokens"].push_back({{"id", 13}, {"content", "x>>"}, {"special", false}, {"normalized", true}});
  const Tokenizer tokenizer = build(document);
  EXPECT_EQ(encode(tokenizer, "x>>up<<"), (Ids{5, 14, 0}));
  EXPECT_EQ(encode(tokenizer, "x>> a"), (Ids{13, 2, 0}));
}

// Laid out like the published conversions of the multi-target models: the target tags are
// ordinary pieces scored -100, not added tokens, beside the pieces a plain segmentation prefers.
// Vocabulary </s> <unk> ▁Hello ▁world ▁> > pt < ▁ ro kor >>pt<< >>ro<< >>kor<< <pad>.
Json tags_as_pieces_document() {
  Json document = Json::parse(read_text(kFixtures / "tokenizer_tags_as_pieces.json"));
  EXPECT_TRUE(velumora_lib::translate::remove_empty_precompiled_normalizers(document));
  return document;
}

TEST(Tokenizer, ATargetTagThatBeginsTheTextIsOneToken) {
  const Json pieces = tags_as_pieces_document();
  // The same vocabulary with the tags listed as added tokens gives the same ids.
  Json added = pieces;
  for (int id : {11, 12, 13})
    added["added_tokens"].push_back(
        {{"id", id}, {"content", pieces["model"]["vocab"][id][0]}, {"normalized", false}, {"special", false}});
  const Tokenizer as_pieces = build(pieces);
  const Tokenizer as_added = build(added);
  const struct {
    std::string text;
    Ids ids;
  } leading[] = {
      {">>pt<< Hello world", {11, 2, 3, 0}},
      {">>ro<< Hello", {12, 2, 0}},
      {">>kor<<Hello", {13, 2, 0}},
      {">>pt<<  Hello ", {11, 2, 0}},
      {">>pt<< ", {11, 0}},
      {">>pt<<", {11, 0}},
  };
  for (const auto& c : leading) {
    EXPECT_EQ(encode(as_pieces, c.text), c.ids) << c.text;
    EXPECT_EQ(encode(as_added, c.text), c.ids) << c.text << " (tags as added tokens)";
  }
  EXPECT_EQ(as_pieces.decode(Ids{11, 2, 3, 0}).value_or("<error>"), ">>pt<< Hello world");

  // A tag anywhere but at the very start, or one the vocabulary does not hold, is plain text.
  const struct {
    std::string text;
    Ids ids;
  } plain[] = {
      {"Hello >>pt<< world", {2, 4, 5, 6, 7, 7, 3, 0}},
      {" >>pt<< Hello", {4, 5, 6, 7, 7, 2, 0}},
      {">>xx<< Hello", {4, 5, 1, 7, 7, 2, 0}},
      {">><< Hello", {4, 5, 7, 7, 2, 0}},
      {">>pt< Hello", {4, 5, 6, 7, 2, 0}},
  };
  for (const auto& c : plain) EXPECT_EQ(encode(as_pieces, c.text), c.ids) << c.text;
}

TEST(Tokenizer, WithoutUnknownIdAnUncoveredCharacterFails) {
  Json document = fixture_document();
  document["model"]["unk_id"] = nullptr;
  const Tokenizer tokenizer = build(document);
  EXPECT_EQ(encode(tokenizer, "a b"), (Ids{2, 3, 0}));
  auto failed = tokenizer.encode("ab");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Encountered an unknown token but `unk_id` is missing");
  EXPECT_EQ(tokenizer.encode("a\xFF").error(), "the text to tokenize is not valid UTF-8");
}

TEST(Tokenizer, UnsupportedOrMalformedDocumentsFailByName) {
  const struct {
    const char* pointer;
    const char* value;
    const char* error;
  } cases[] = {
      {"/model/type", R"("BPE")", "unsupported tokenizer model type \"BPE\""},
      {"/model", "null", "tokenizer model: missing or not an object"},
      {"/model/byte_fallback", "true", "unsupported tokenizer model option byte_fallback"},
      {"/model/unk_id", "16", "tokenizer model: unk_id 16 is outside the vocabulary"},
      {"/model/unk_id", "-1", "tokenizer model: token id -1 is not a 32-bit unsigned integer"},
      {"/model/vocab", "[]", "tokenizer model: the vocabulary is empty"},
      {"/model/vocab/3", R"(["▁b"])", "tokenizer model: vocabulary entry is not [piece, score]: [\"▁b\"]"},
      {"/model/vocab/3", R"(["▁b", "high"])", "vocabulary entry is not [piece, score]"},
      {"/normalizer", R"({"type": "NFKC"})", "unsupported tokenizer normalizer type \"NFKC\""},
      {"/normalizer", R"({"type": "Sequence", "normalizers": [{"type": "Sequence", "normalizers": [{"type": "Lowercase"}]}]})",
       "unsupported tokenizer normalizer type \"Lowercase\""},
      {"/normalizer", R"({"type": "Precompiled", "precompiled_charsmap": "AAAA"})", "\"Precompiled\" with a character map"},
      {"/pre_tokenizer", R"({"type": "ByteLevel", "add_prefix_space": false})", "unsupported tokenizer pre_tokenizer type \"ByteLevel\""},
      {"/pre_tokenizer", R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}]})",
       "unsupported tokenizer pre_tokenizer type \"Whitespace\""},
      {"/pre_tokenizer", R"({"type": "Metaspace", "replacement": "ab"})", "Metaspace replacement \"ab\" is not one character"},
      {"/pre_tokenizer", R"({"type": "Metaspace", "prepend_scheme": "sometimes"})", "unsupported Metaspace prepend_scheme \"sometimes\""},
      {"/decoder", R"({"type": "ByteLevel"})", "unsupported tokenizer decoder type \"ByteLevel\""},
      {"/post_processor", R"({"type": "RobertaProcessing"})", "unsupported tokenizer post_processor type \"RobertaProcessing\""},
      {"/post_processor/single/0", R"({"Sequence": {"id": "B", "type_id": 0}})", "the single template names sequence \"B\""},
      {"/post_processor/single/1", R"({"SpecialToken": {"id": "<s>", "type_id": 0}})", "special token \"<s>\" is not in special_tokens"},
      {"/added_tokens/2/lstrip", "true", "unsupported tokenizer added token option lstrip (on \">>up<<\")"},
      {"/added_tokens/2/single_word", "true", "unsupported tokenizer added token option single_word"},
      {"/added_tokens/2/id", R"("14")", "tokenizer added_tokens: token id \"14\" is not a 32-bit unsigned integer"},
      {"/truncation", R"({"max_length": 512})", "unsupported tokenizer option \"truncation\""},
      {"/padding", R"({"strategy": "BatchLongest"})", "unsupported tokenizer option \"padding\""},
  };
  for (const auto& c : cases) {
    Json document = fixture_document();
    document[Json::json_pointer(c.pointer)] = Json::parse(c.value);
    auto tokenizer = Tokenizer::from_json(document);
    ASSERT_FALSE(tokenizer) << c.pointer << " = " << c.value;
    EXPECT_NE(tokenizer.error().find(c.error), std::string::npos) << tokenizer.error();
  }
  EXPECT_EQ(Tokenizer::from_json_text("{").error(), "tokenizer.json is not valid JSON");
  EXPECT_EQ(Tokenizer::from_json_text("[]").error(), "tokenizer document is not a JSON object");
}

TEST(Tokenizer, DeeplyNestedSequencesDoNotExhaustTheStack) {
  // Built in place: copying a tree this deep would itself recurse.
  auto nested = [](const char* list, const Json& innermost) {
    Json root = Json::object();
    Json* at = &root;
    for (int i = 0; i < 20000; ++i) {
      (*at)["type"] = "Sequence";
      (*at)[list] = Json::array({Json::object()});
      at = &(*at)[list][0];
    }
    *at = innermost;
    return root;
  };
  Json document = fixture_document();
  document["pre_tokenizer"] = nested("pretokenizers", {{"type", "WhitespaceSplit"}});
  document["normalizer"] = nested("normalizers", {{"type", "Sequence"}, {"normalizers", Json::array()}});
  const Tokenizer tokenizer = build(document);
  EXPECT_EQ(encode(tokenizer, "a b"), (Ids{1, 1, 0}));  // no Metaspace: "a" and "b" are unknown
  // One long word: "▁a" and one run of 99,999 unknown "a".
  EXPECT_EQ(encode(build(fixture_document()), std::string(100000, 'a')), (Ids{2, 1, 0}));
}

// ---- against independent implementations ------------------------------------------------------

using velumora_test::kReferenceTags;
using velumora_test::run_program;

Ids parse_ids(const std::string& line) {
  Ids ids;
  std::istringstream in(line);
  for (std::uint32_t id; in >> id;) ids.push_back(id);
  return ids;
}

std::string collapse_white_space(const std::string& line) {
  std::istringstream in(line);
  std::string out, word;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(TokenizerReference, MatchesSentencepieceAndTheReferenceReader) {
  velumora_test::TempDir dir;
  const fs::path corpus = kFixtures / "tokenizer_corpus.txt";
  const fs::path prefix = dir.path() / "spm";
  ASSERT_TRUE(velumora_test::train_reference_model(kFixtures / "spm_training.txt", prefix, 400))
      << "spm_train and spm_export_vocab (Debian package sentencepiece) are needed";
  Json document = velumora_test::opus_mt_document(prefix.string() + ".vocab.txt");
  std::ofstream(dir.path() / "tokenizer.json") << document.dump();
  ASSERT_TRUE(velumora_lib::translate::remove_empty_precompiled_normalizers(document));
  std::ofstream(dir.path() / "edited.json") << document.dump();
  const Tokenizer tokenizer = build(document);
  const std::size_t first_tag = document["model"]["vocab"].size() - kReferenceTags.size() - 1;

  // sentencepiece knows no tags: a line that begins with one is given to it without the tag, and
  // lines with a tag or a special token elsewhere are left to the reference reader.
  // The corpus, then lines drawn at random from words of the training text, single characters
  // (some never seen in training) and tags, with irregular spacing.
  std::vector<std::string> lines = read_lines(corpus);
  {
    std::vector<std::string> words;
    for (const std::string& line : read_lines(kFixtures / "spm_training.txt")) {
      std::istringstream in(line);
      for (std::string word; in >> word;) words.push_back(word);
    }
    const std::vector<std::string> characters = {"a", "e", "z", "Q", "\xC3\xA9", "\xC3\x9F", "\xE6\x9C\xAC", "\xE8\xAA\x9E",
                                                 "\xE2\x98\x83", "\xF0\x9F\x98\x80", "7", ",", "\xEF\xAC\x81", "-"};
    const std::vector<std::string> gaps = {"", " ", " ", "  ", "   "};
    std::mt19937 random(20240601);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    for (int n = 0; n < 300; ++n) {
      std::string line;
      const int parts = 1 + static_cast<int>(random() % 12);
      for (int k = 0; k < parts; ++k) {
        const unsigned kind = random() % 10;
        line += kind < 6 ? pick(words) : kind < 9 ? pick(characters) : pick(kReferenceTags);
        line += pick(gaps);
      }
      lines.push_back(line);
    }
  }
  {
    std::ofstream all(dir.path() / "lines.txt");
    for (const std::string& line : lines) all << line << '\n';
  }
  std::vector<std::optional<std::uint32_t>> leading_tag(lines.size());
  std::vector<bool> for_spm(lines.size(), true);
  std::ofstream spm_input(dir.path() / "spm_input.txt");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string rest = lines[i];
    for (std::size_t t = 0; t < kReferenceTags.size(); ++t) {
      if (rest.starts_with(kReferenceTags[t])) {
        leading_tag[i] = static_cast<std::uint32_t>(first_tag + t);
        rest = rest.substr(kReferenceTags[t].size());
      }
    }
    for (std::string_view special : {">>", "</s>", "<unk>", "<pad>"})
      if (rest.find(special) != std::string::npos) for_spm[i] = false;
    spm_input << rest << '\n';
  }
  spm_input.close();
  ASSERT_EQ(run_program({"spm_encode", "--model=" + prefix.string() + ".model", "--output_format=id"}, dir.path() / "spm_input.txt",
                dir.path() / "spm_ids.txt"),
            0);
  const std::vector<std::string> spm_ids = read_lines(dir.path() / "spm_ids.txt");
  ASSERT_EQ(spm_ids.size(), lines.size());

  ASSERT_EQ(run_program({VELUMORA_NODE, (fs::path(VELUMORA_SOURCE_DIR) / "tests/support/hf_tokenize.mjs").string(), (dir.path() / "edited.json").string(),
                 (dir.path() / "lines.txt").string()},
                "/dev/null", dir.path() / "reference.jsonl"),
            0)
      << "the reference reader needs frontend/node_modules (npm ci)";
  const std::vector<std::string> reference = read_lines(dir.path() / "reference.jsonl");
  ASSERT_EQ(reference.size(), lines.size());

  std::size_t unknown_lines = 0, round_trips = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Ids ids = encode(tokenizer, lines[i]);
    const Json expected = Json::parse(reference[i]);
    EXPECT_EQ(ids, expected["ids"].get<Ids>()) << "line " << i + 1 << ": " << lines[i];
    const std::string decoded = tokenizer.decode(ids).value_or("<error>");
    EXPECT_EQ(decoded, expected["text"].get<std::string>()) << "line " << i + 1;
    if (for_spm[i]) {
      Ids from_spm = parse_ids(spm_ids[i]);
      if (leading_tag[i]) from_spm.insert(from_spm.begin(), *leading_tag[i]);
      from_spm.push_back(0);
      EXPECT_EQ(ids, from_spm) << "line " << i + 1 << ": " << lines[i];
    }
    if (std::find(ids.begin(), ids.end(), 1u) != ids.end()) {
      ++unknown_lines;
    } else if (for_spm[i]) {
      ++round_trips;
      std::string expected_text = collapse_white_space(lines[i]);
      for (const std::string& tag : kReferenceTags) {
        // A tag is a word of its own when it is decoded.
        if (expected_text.starts_with(tag) && expected_text.size() > tag.size() && expected_text[tag.size()] != ' ')
          expected_text.insert(tag.size(), " ");
      }
      EXPECT_EQ(decoded, expected_text) << "line " << i + 1;
    }
  }
  // The corpus exercises both kinds of line.
  EXPECT_GE(unknown_lines, 3u);
  EXPECT_GE(round_trips, 8u);

  // The published layout: the tags as pieces scored -100 and no added tokens, beside pieces that
  // split them. The reference reader segments a leading tag with the text, which is not what
  // the models were trained with, so for a line that begins with a tag the oracle is the tag's
  // id followed by the reference's encoding of the rest; every other line is compared whole.
  Json published = document;
  Json added = Json::array();
  for (const Json& token : published["added_tokens"])
    if (std::find(kReferenceTags.begin(), kReferenceTags.end(), token["content"].get<std::string>()) == kReferenceTags.end())
      added.push_back(token);
  published["added_tokens"] = added;
  for (std::size_t t = 0; t < kReferenceTags.size(); ++t) published["model"]["vocab"][first_tag + t][1] = -100.0;
  for (const char* piece : {"\xE2\x96\x81>", ">", "<"}) published["model"]["vocab"].push_back({piece, -10.0});
  std::ofstream(dir.path() / "published.json") << published.dump();
  const Tokenizer published_tokenizer = build(published);

  std::vector<std::string> published_lines = lines;
  struct Tagged {
    std::uint32_t tag_id;
    std::size_t rest_line;  // the rest of the line, after the tag and one space, among published_lines
  };
  std::vector<std::optional<Tagged>> tagged(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t t = 0; t < kReferenceTags.size(); ++t) {
      if (!lines[i].starts_with(kReferenceTags[t])) continue;
      std::string rest = lines[i].substr(kReferenceTags[t].size());
      if (rest.starts_with(' ')) rest.erase(0, 1);
      tagged[i] = Tagged{static_cast<std::uint32_t>(first_tag + t), published_lines.size()};
      published_lines.push_back(rest);
      break;
    }
  }
  {
    std::ofstream out(dir.path() / "published_lines.txt");
    for (const std::string& line : published_lines) out << line << '\n';
  }
  ASSERT_EQ(run_program({"node", (fs::path(VELUMORA_SOURCE_DIR) / "tests/support/hf_tokenize.mjs").string(),
                         (dir.path() / "published.json").string(), (dir.path() / "published_lines.txt").string()},
                        "/dev/null", dir.path() / "published_reference.jsonl"),
            0);
  const std::vector<std::string> published_reference = read_lines(dir.path() / "published_reference.jsonl");
  ASSERT_EQ(published_reference.size(), published_lines.size());
  std::size_t tagged_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Ids ids = encode(published_tokenizer, lines[i]);
    if (!tagged[i]) {
      const Json expected = Json::parse(published_reference[i]);
      EXPECT_EQ(ids, expected["ids"].get<Ids>()) << "published layout, line " << i + 1 << ": " << lines[i];
      EXPECT_EQ(published_tokenizer.decode(ids).value_or("<error>"), expected["text"].get<std::string>())
          << "published layout, line " << i + 1;
      continue;
    }
    ++tagged_lines;
    const Json rest = Json::parse(published_reference[tagged[i]->rest_line]);
    Ids expected = rest["ids"].get<Ids>();
    expected.insert(expected.begin(), tagged[i]->tag_id);
    EXPECT_EQ(ids, expected) << "published layout, line " << i + 1 << ": " << lines[i];
    if (ids.empty()) continue;
    EXPECT_EQ(published_tokenizer.decode(Ids(ids.begin() + 1, ids.end())).value_or("<error>"), rest["text"].get<std::string>())
        << "published layout, line " << i + 1;
  }
  EXPECT_GE(tagged_lines, 3u);
}

}  // namespace
