#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace velumora_shell {

std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, mirrored by the generator
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

const Asset* AssetTable::find(std::string_view key) const {
  if (slots.empty()) return nullptr;
  const Asset* slot = slots[(asset_key_hash(key) ^ seed) & (slots.size() - 1)];
  return slot != nullptr && slot->key == key ? slot : nullptr;
}

const Asset* resolve_asset(const AssetTable& table, std::string_view path) {
  std::string key(path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  if (const Asset* a = table.find(key)) return a;
  if (const Asset* a = table.find(key + ".html")) return a;
  std::string folder = key;
  if (folder.back() == '/') folder.pop_back();
  if (const Asset* a = table.find(folder + "/index.html")) return a;
  return table.find("/index.html");
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const Asset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  std::size_t decoded = out.size();
  if (asset.size == 0) return out;
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return std::unexpected("asset " + std::string(asset.key) + " failed to decompress");
  return out;
}

std::string_view mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string_view ext = key.substr(dot + 1);
  struct Entry { std::string_view ext, type; };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},          {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},            {"wasm", "application/wasm"}, {"json", "application/json"},
      {"svg", "image/svg+xml"},       {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"ttf", "font/ttf"},            {"otf", "font/otf"},         {"woff2", "font/woff2"},
      {"txt", "text/plain"},          {"pfb", "application/x-font-type1"},
      {"bcmap", "application/octet-stream"}, {"ico", "image/x-icon"}, {"map", "application/json"},
  };
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

}  // namespace velumora_shell
