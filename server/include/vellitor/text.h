// Text drawn with rectangles: a block font of 3 x 5 pixels a character, each
// font pixel scale x scale screen pixels, in a few shape records a letter.
//
//   std::vector<vellitor::Rect> hud;
//   vellitor::textRects(hud, "SCORE " + std::to_string(score), 10, 10, 3, {255, 255, 255});
//   player.fillRects(hud);  // or canvas.fillRects(hud)
//
// The font has the letters A to Z (lower case is drawn as upper case), the
// digits and ! " % ' ( ) * + , - . / : < = > ? _ and space. Any other
// character leaves a gap as wide as a letter; a character of several UTF-8
// bytes counts once.
#pragma once

#include <string_view>
#include <vector>

#include "vellitor/server.h"

namespace vellitor {

class Canvas;

// Font pixels of one character; letters stand kGlyphAdvance font pixels
// apart (one of space between them).
constexpr int kGlyphWidth = 3, kGlyphHeight = 5, kGlyphAdvance = 4;

// Appends the rectangles of `text` with its top-left corner at x, y, in
// colour c. Shapes that would reach past what a record holds (x or y outside
// -32768..32767) are clamped there, so text beyond the window is merely clipped.
// Throws Error(InvalidArgument) for a scale below 1 or above 1000.
void textRects(std::vector<Rect>& out, std::string_view text, int x, int y, int scale, Color c);
// The same, drawn at once with one fillRects call.
void drawText(Canvas& canvas, std::string_view text, int x, int y, int scale, Color c);
void drawText(Session& session, std::string_view text, int x, int y, int scale, Color c);

// Pixels from the left edge of the first character to the right edge of the
// last: 0 for no text. textHeight is the same for every text.
int textWidth(std::string_view text, int scale);
inline int textHeight(int scale) { return kGlyphHeight * scale; }
// Whether the font draws the character (space counts as drawn).
bool hasGlyph(char c);

}  // namespace vellitor
