// A 3x5 block font drawn as filled rectangles: upper-case letters, digits
// and a little punctuation.
#pragma once

#include <string_view>
#include <vector>

#include "vellitor/encode.h"

namespace demo {

// Appends the rectangles of text with its top-left corner at x, y; each font
// pixel is scale x scale screen pixels. Characters it lacks leave a gap.
void text(std::vector<vellitor::protocol::Rect>& out, std::string_view s, int x, int y, int scale,
          vellitor::protocol::Color c);
int textWidth(std::string_view s, int scale);

}  // namespace demo
