// Kept for one release: the block font's calls (drawText, textRects,
// textWidth, ...) now live in vellitor/draw.h.
#pragma once

#include "vellitor/draw.h"
