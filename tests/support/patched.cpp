#include "patched.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

const Bytes &referenceBlock() {
  static const Bytes block = [] {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/startup_block.hex");
    if (!in) throw std::runtime_error("startup_block.hex missing");
    Bytes result;
    std::string text;
    while (std::getline(in, text)) {
      if (text.empty() || text[0] == '#') continue;
      std::istringstream words(text);
      std::string word;
      while (words >> word) result.push_back(static_cast<unsigned char>(std::stoul(word, nullptr, 16)));
    }
    if (result.size() != 192) throw std::runtime_error("startup_block.hex is not 192 bytes");
    return result;
  }();
  return block;
}

std::string programFile(const Bytes &body, unsigned load) {
  std::string file;
  file.push_back(static_cast<char>(load & 0xFF));
  file.push_back(static_cast<char>(load >> 8));
  file.append(body.begin(), body.end());
  return file;
}

Bytes patternBody(size_t length, unsigned seed) {
  Bytes body(length);
  unsigned x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < length; i++) {
    x = x * 1103515245u + 12345;
    body[i] = static_cast<unsigned char>(x >> 16);
  }
  return body;
}

std::string expectedPatched(const Bytes &original, const Config &config) {
  // The layout: slots at 19, 26, 33, 40 (7 bytes: line at +1, key at
  // +3), enable line at 47 (15 bytes: line at +6, level at +11), restore
  // source address at 165/166; short bodies are padded to 192 bytes.
  Bytes block = referenceBlock();
  const size_t slots[4] = {19, 26, 33, 40};
  for (size_t i = 0; i < 4; i++) {
    if (i < config.buttons.size()) {
      block[slots[i] + 1] = static_cast<unsigned char>(config.buttons[i].pin);
      block[slots[i] + 3] = static_cast<unsigned char>(config.buttons[i].value);
    } else {
      for (size_t k = 0; k < 7; k++) block[slots[i] + k] = 0xEA;
    }
  }
  if (config.enable) {
    block[47 + 6] = static_cast<unsigned char>(config.enable->pin);
    block[47 + 11] = static_cast<unsigned char>(config.enable->value);
  } else {
    for (size_t k = 0; k < 15; k++) block[47 + k] = 0xEA;
  }
  Bytes body = original;
  if (body.size() < 192) body.resize(192, 0);
  const unsigned source = (0x0801 + static_cast<unsigned>(body.size())) & 0xFFFF;
  block[165] = static_cast<unsigned char>(source & 0xFF);
  block[166] = static_cast<unsigned char>(source >> 8);

  std::string out(block.begin(), block.end());
  out.append(body.begin() + 190, body.end());
  out.append(body.begin(), body.begin() + 192);
  return out;
}
