// Password scrambling of userlist.txt: a reversible text encoding, two glyphs
// per password byte. The glyph table and the mask are fixed constants shared
// by the service and the configuration tool; changing them breaks every
// existing user list.
#pragma once

#include <string>
#include <string_view>

namespace tarnel {

// Glyphs of nibble value v: kFirstGlyphs[v] and kSecondGlyphs[v]. None is a
// colon, slash, backslash, space, CR or LF, so a scrambled text never
// disturbs the line format.
inline constexpr std::string_view kFirstGlyphs = "MkRb7TqXe2NwGy5H";
inline constexpr std::string_view kSecondGlyphs = "dF9sLpC3uJ8vZmAt";
inline constexpr unsigned char kScrambleMask = 0xA5;

// One of the two glyphs of `nibble` (0 to 15), chosen at random.
char GlyphForNibble(unsigned nibble);

// The nibble value 1 to 15 of `glyph`; 0 for the glyphs of value 0 and for
// any byte that is no glyph.
unsigned NibbleForGlyph(char glyph);

// Two glyphs per byte of `password`: the byte XOR the mask, high nibble first.
// An empty password gives an empty text.
std::string ScramblePassword(std::string_view password);

// The clear password of `scrambled`: one byte per glyph pair; a last glyph
// without a partner is ignored.
std::string UnscramblePassword(std::string_view scrambled);

}  // namespace tarnel
