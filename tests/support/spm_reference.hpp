// Debian's sentencepiece as a reference for the tokenizer: running its tools, and the Opus-MT
// tokenizer.json layout around a vocabulary that spm_export_vocab wrote. Used by the tokenizer
// tests and the tokenizer benchmark.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velumora_test {

// Runs a program found on PATH with standard input and output redirected to files; answers its
// exit status, or -1 when it could not be started or did not exit normally.
int run_program(std::vector<std::string> args, const std::filesystem::path& input, const std::filesystem::path& output);

// The target tags that opus_mt_document adds as tokens: ids vocabulary size + 0, + 1, ...
inline const std::vector<std::string> kReferenceTags = {">>pt<<", ">>fr<<"};

// Trains a small Unigram model on `training` (identity normalisation, </s> = 0, <unk> = 1, no
// <s> or <pad>) as `prefix`.model and exports its vocabulary to `prefix`.vocab.txt. False when a
// tool fails.
bool train_reference_model(const std::filesystem::path& training, const std::filesystem::path& prefix, int vocab_size);

// The Opus-MT layout around an exported vocabulary: the tags and "<pad>" after the pieces, a null
// Precompiled normalizer, WhitespaceSplit + Metaspace, "$A </s>" and a Metaspace decoder.
nlohmann::json opus_mt_document(const std::filesystem::path& exported_vocab);

}  // namespace velumora_test
