#include "platform/key_events/evdev_codes.hpp"

#include <array>

namespace keytick::platform {
namespace {

struct Position {
  int64_t macCode;
  unsigned evdevCode;
};

// Every key of keytick's vocabulary; code 44 is the slash key, which stands for characters
// without a key of their own.
constexpr Position kPositions[] = {
    {0, 30},   // A
    {1, 31},   // S
    {2, 32},   // D
    {3, 33},   // F
    {4, 35},   // H
    {5, 34},   // G
    {6, 44},   // Z
    {7, 45},   // X
    {8, 46},   // C
    {9, 47},   // V
    {11, 48},  // B
    {12, 16},  // Q
    {13, 17},  // W
    {14, 18},  // E
    {15, 19},  // R
    {16, 21},  // Y
    {17, 20},  // T
    {18, 2},   // 1
    {19, 3},   // 2
    {20, 4},   // 3
    {21, 5},   // 4
    {22, 7},   // 6
    {23, 6},   // 5
    {25, 10},  // 9
    {26, 8},   // 7
    {28, 9},   // 8
    {29, 11},  // 0
    {31, 24},  // O
    {32, 22},  // U
    {34, 23},  // I
    {35, 25},  // P
    {37, 38},  // L
    {38, 36},  // J
    {40, 37},  // K
    {44, 53},  // slash
    {45, 49},  // N
    {46, 50},  // M
};
static_assert(std::size(kPositions) == kVocabularyKeys);

constexpr int64_t kHighestMacCode = 127;

constexpr std::array<unsigned, kHighestMacCode + 1> buildCodes() {
  std::array<unsigned, kHighestMacCode + 1> codes{};
  for (const Position& p : kPositions) codes[p.macCode] = p.evdevCode;
  return codes;
}

constexpr auto kCodes = buildCodes();

}  // namespace

unsigned evdevCode(int64_t macCode) {
  if (macCode < 0 || macCode > kHighestMacCode) return 0;
  return kCodes[macCode];
}

std::array<unsigned, kVocabularyKeys> vocabularyEvdevCodes() {
  std::array<unsigned, kVocabularyKeys> codes{};
  for (size_t i = 0; i < kVocabularyKeys; ++i) codes[i] = kPositions[i].evdevCode;
  return codes;
}

}  // namespace keytick::platform
