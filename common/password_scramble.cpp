#include "password_scramble.h"

#include <random>

namespace tarnel {
namespace {

std::mt19937& Generator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

}  // namespace

char GlyphForNibble(unsigned nibble) {
  nibble &= 0x0F;
  return Generator()() % 2 == 1 ? kFirstGlyphs[nibble] : kSecondGlyphs[nibble];
}

unsigned NibbleForGlyph(char glyph) {
  for (unsigned value = 1; value < 16; ++value) {
    if (kFirstGlyphs[value] == glyph || kSecondGlyphs[value] == glyph) return value;
  }
  return 0;
}

std::string ScramblePassword(std::string_view password) {
  std::string scrambled;
  scrambled.reserve(password.size() * 2);
  for (const char byte : password) {
    const unsigned masked = static_cast<unsigned char>(byte) ^ kScrambleMask;
    scrambled += GlyphForNibble(masked >> 4);
    scrambled += GlyphForNibble(masked & 0x0F);
  }
  return scrambled;
}

std::string UnscramblePassword(std::string_view scrambled) {
  std::string password(scrambled.size() / 2, '\0');
  for (std::size_t i = 0; i < password.size(); ++i) {
    const unsigned value =
        (NibbleForGlyph(scrambled[2 * i]) << 4) + NibbleForGlyph(scrambled[2 * i + 1]);
    password[i] = static_cast<char>((value ^ kScrambleMask) & 0xFF);
  }
  return password;
}

}  // namespace tarnel
