/*
 * Runs the sentencepiece command-line tools as child processes and builds a tokenizer.json
 * document around the vocabulary they export. run_program spawns one program with standard input
 * and output redirected to files and waits for it. train_reference_model calls it twice, training
 * then exporting, and runs the export only when training exits with 0. opus_mt_document turns the
 * exported lines into the Unigram vocabulary and places the tags and "<pad>" after the pieces, so
 * their ids follow the last piece.
 */
#include "support/spm_reference.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

// The child gets this environment, and posix_spawnp searches its PATH for argv[0].
extern char** environ;

namespace velumora_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// args is taken by value because argv needs non-const char pointers into these strings, which must
// live until the spawn returns.
int run_program(std::vector<std::string> args, const fs::path& input, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child before the program starts; the parent's descriptors stay as
  // they are, and the output file is truncated or created with mode 0644.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program killed by a signal has no exit status, so it answers -1 like a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool train_reference_model(const fs::path& training, const fs::path& prefix, int vocab_size) {
  // Both runs write to this log and each truncates it, so after a full success it holds only the
  // export's output.
  const fs::path log = prefix.string() + ".log";
  // eos_id=0 and unk_id=1 match the ids that opus_mt_document gives "</s>" and "<unk>";
  // hard_vocab_limit=false lets training end with fewer pieces than vocab_size.
  return run_program({"spm_train", "--input=" + training.string(), "--model_prefix=" + prefix.string(), "--model_type=unigram",
                      "--vocab_size=" + std::to_string(vocab_size), "--normalization_rule_name=identity",
                      "--character_coverage=1.0", "--unk_id=1", "--eos_id=0", "--bos_id=-1", "--pad_id=-1",
                      "--hard_vocab_limit=false", "--minloglevel=2"},
                     "/dev/null", log) == 0 &&
         run_program({"spm_export_vocab", "--model=" + prefix.string() + ".model", "--output=" + prefix.string() + ".vocab.txt"},
                     "/dev/null", log) == 0;
}

Json opus_mt_document(const fs::path& exported_vocab) {
  Json vocab = Json::array();
  std::ifstream in(exported_vocab);
  // Each line is a piece, a tab and its score; line order gives the ids, so the first line is id
  // 0.
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.rfind('\t');
    vocab.push_back({line.substr(0, tab), std::stod(line.substr(tab + 1))});
  }
  Json added = Json::array();
  added.push_back(Json::parse(R"({"id": 0, "content": "</s>", "normalized": false, "special": true})"));
  added.push_back(Json::parse(R"({"id": 1, "content": "<unk>", "normalized": false, "special": true})"));
  auto add = [&](const std::string& content, bool special) {
    // The id is read before the push: with 8000 exported pieces, ">>pt<<" gets 8000, ">>fr<<" 8001
    // and "<pad>" 8002.
    const auto id = vocab.size();
    vocab.push_back({content, 0.0});
    added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                     {"normalized", false}, {"special", special}});
  };
  for (const std::string& tag : kReferenceTags) add(tag, false);
  add("<pad>", true);
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}}},
      {"pre_tokenizer", Json::parse(R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
           {"type": "Metaspace", "replacement": "▁", "add_prefix_space": true}]})")},
      {"post_processor", Json::parse(R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}},
           {"SpecialToken": {"id": "</s>", "type_id": 0}}], "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}}})")},
      {"decoder", Json::parse(R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true})")},
      {"model", {{"type", "Unigram"}, {"unk_id", 1}, {"vocab", vocab}}},
  };
}

}  // namespace velumora_test
