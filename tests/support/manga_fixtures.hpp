// Grey pages and engines made of the tiny manga models, for the manga tests and benchmarks.
//
// The vocabulary of the synthetic recognizer has 26 lines: the five special tokens, then "a" for
// id 5 up to "u" for id 25. The tiny models are described in tests/fixtures/manga_models.py.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "manga/gray_image.hpp"
#include "manga/manga_engine.hpp"
#include "manga/manga_state.hpp"
#include "models/inference.hpp"

namespace velumora_test {

inline std::string tiny_model_bytes(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELUMORA_TINY_MODELS_DIR) / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing generated model " + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline velumora_lib::Bytes as_bytes(const std::string& text) { return velumora_lib::Bytes(text.begin(), text.end()); }

inline std::string tiny_manga_vocab() {
  std::string text = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (char c = 'a'; c <= 'u'; ++c) text += std::string(1, c) + "\n";
  return text;
}

// A white page to draw grey rectangles on.
struct GrayPage {
  std::size_t width;
  std::size_t height;
  std::vector<std::uint8_t> pixels;

  GrayPage(std::size_t w, std::size_t h, std::uint8_t paper = 255) : width(w), height(h), pixels(w * h, paper) {}

  // Pixels x0 <= x < x1, y0 <= y < y1.
  GrayPage& fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, std::uint8_t grey) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) pixels[y * width + x] = grey;
    return *this;
  }
  velumora_lib::manga::GrayImage image() const { return {width, height, pixels}; }
};

// An engine of the named tiny models (in the folder of generated models) and a vocabulary.
inline velumora_lib::manga::MangaEngine tiny_manga_engine(const std::string& detector, const std::string& encoder,
                                                          const std::string& decoder,
                                                          const std::string& vocab = tiny_manga_vocab()) {
  using namespace velumora_lib;
  auto environment = init_inference_environment();
  if (!environment) throw std::runtime_error(environment.error());
  auto session = [&](const std::string& name) {
    const std::string bytes = tiny_model_bytes(name);
    auto made = load_inference_session(*environment, as_bytes(bytes));
    if (!made) throw std::runtime_error(name + ": " + made.error());
    return std::move(*made);
  };
  const Bytes vocab_bytes = as_bytes(vocab);
  return manga::MangaEngine{session(detector), session(encoder), session(decoder), manga::parse_vocab(vocab_bytes)};
}

}  // namespace velumora_test
