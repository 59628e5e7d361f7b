// The manga recognizer's vocabulary file (downloaded from the model hub) and the texts made from
// it: the lines are the file's, split at LF with a CR before it dropped, valid UTF-8; any id
// sequence turns into text that is valid UTF-8 without white space, whatever the vocabulary holds.
#include "base/text.hpp"
#include "manga/manga_engine.hpp"
#include "manga/text_recognition.hpp"
#include "support/fuzz_support.hpp"

namespace {

using velumora_fuzz::expect;
namespace manga = velumora_lib::manga;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velumora_fuzz::as_text(data, size);
  const auto lines = manga::parse_vocab(std::span(data, size));
  const std::string repaired = velumora_base::utf8_lossy(text);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    expect(velumora_fuzz::is_utf8(lines[i]), "a vocabulary line that is not UTF-8");
    expect(lines[i].find('\n') == std::string::npos, "a vocabulary line with a line break");
    joined += lines[i];
    if (i + 1 < lines.size() || repaired.ends_with('\n')) joined += '\n';
  }
  // Put back together, the lines are the file less the CRs before line ends.
  std::string expected;
  for (std::size_t i = 0; i < repaired.size(); ++i)
    if (!(repaired[i] == '\r' && i + 1 < repaired.size() && repaired[i + 1] == '\n')) expected += repaired[i];
  expect(joined == expected, "the vocabulary's lines are not the file's");

  // Ids as a decoder may give them: the start id, then two bytes each.
  std::vector<std::int64_t> sequence = {manga::kStartId};
  for (std::size_t i = 0; i + 1 < size && sequence.size() < 120; i += 2)
    sequence.push_back(static_cast<std::int64_t>(data[i] | data[i + 1] << 8) % (static_cast<std::int64_t>(lines.size()) + 8));
  const std::string read = manga::sequence_text(sequence, lines);
  expect(velumora_fuzz::is_utf8(read), "a read text that is not UTF-8", read);
  expect(manga::strip_whitespace(read) == read, "a read text with white space", read);
  const std::string cleaned = manga::clean_read_text(repaired);
  expect(velumora_fuzz::is_utf8(cleaned) && cleaned.find('\0') == std::string::npos, "a cleaned text that is not clean");
  return 0;
}
