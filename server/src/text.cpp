/*
 * Draws and measures text with a small built-in dot font, turned into filled rectangles. The dot
 * patterns are merged into rectangles once, on first use, and kept in a table indexed by byte.
 * Laying out a string then only looks shapes up, scales them and steps one fixed advance to the
 * right per character. Measuring counts characters the same way, so the width agrees with what is
 * drawn.
 */
#include "vellitor/draw.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>


namespace vellitor {

namespace {

struct Glyph {
    char c;
    const char* rows;  // 5 rows of 3, '#' lit
};

// Letters stand in upper case only, since shapeOf() gives lower case the same shapes. An entry
// needs 15 characters, three per row from the top: shapeFrom() reads that many without looking at
// the length.
const Glyph kGlyphs[] = {
    {'0', "####.##.##.####"},  {'1', ".#.##..#..#.###"}, {'2', "###..#####..###"}, {'3', "###..#.##..####"},
    {'4', "#.##.####..#..#"},  {'5', "####..###..####"}, {'6', "####..####.####"}, {'7', "###..#.#..#..#."},
    {'8', "####.#####.####"},  {'9', "####.####..####"}, {'A', ".#.#.#####.##.#"}, {'B', "##.#.###.#.###."},
    {'C', ".###..#..#...##"},  {'D', "##.#.##.##.###."}, {'E', "####..##.#..###"}, {'F', "####..##.#..#.."},
    {'G', ".###..#.##.#.##"},  {'H', "#.##.#####.##.#"}, {'I', "###.#..#..#.###"}, {'J', "..#..#..##.#.#."},
    {'K', "#.##.###.#.##.#"},  {'L', "#..#..#..#..###"}, {'M', "#.########.##.#"}, {'N', "##.#.##.##.##.#"},
    {'O', ".#.#.##.##.#.#."},  {'P', "##.#.###.#..#.."}, {'Q', ".#.#.##.###..##"}, {'R', "##.#.###.#.##.#"},
    {'S', ".###...#...###."},  {'T', "###.#..#..#..#."}, {'U', "#.##.##.##.####"}, {'V', "#.##.##.##.#.#."},
    {'W', "#.##.########.#"},  {'X', "#.##.#.#.#.##.#"}, {'Y', "#.##.#.#..#..#."}, {'Z', "###..#.#.#..###"},
    {'-', "......###......"},  {':', "....#.....#...."}, {'.', ".............#."}, {'!', ".#..#..#.....#."},
    {'?', "###..#.#.....#."},  {',', "..........#.#.."}, {'/', "..#..#.#.#..#.."}, {'+', "....#.###.#...."},
    {'\'', ".#..#.........."}, {'"', "#.##.#........."}, {'(', "..#.#..#..#...#"}, {')', "#...#..#..#.#.."},
    {'=', "...###...###..."},  {'_', "............###"}, {'<', "..#.#.#...#...#"}, {'>', "#...#...#.#.#.."},
    {'*', "#.#.#.#.#......"},  {'%', "#.#..#.#.#..#.#"},
};

// A glyph as the rectangles that draw it, in font pixels.
struct Piece {
    std::uint8_t x, y, w, h;
};
struct Shape {
    bool known = false;
    int count = 0;
    Piece pieces[kGlyphWidth * kGlyphHeight];  // at most one per pixel
};

// One rectangle per run of lit pixels in a row, stretched down over the rows
// below that have the same run: fewer, taller rectangles for the same letter.
Shape shapeFrom(const char* rows) {
    Shape shape;
    shape.known = true;
    bool used[15] = {};
    for (int row = 0; row < 5; row++) {
        for (int col = 0; col < 3;) {
            if (rows[row * 3 + col] != '#' || used[row * 3 + col]) {
                col++;
                continue;
            }
            int end = col;
            while (end < 3 && rows[row * 3 + end] == '#' && !used[row * 3 + end]) end++;
            // A lower row joins only if its run is exactly as wide: a lit pixel on either side
            // ends the stretch. In 'L' the stem covers rows 0 to 3 as {0,0,1,4} and the bottom row
            // becomes {0,4,3,1}, two rectangles for seven lit pixels.
            auto sameRun = [&](int r) {
                for (int i = col; i < end; i++)
                    if (rows[r * 3 + i] != '#' || used[r * 3 + i]) return false;
                return (col == 0 || rows[r * 3 + col - 1] != '#') && (end == 3 || rows[r * 3 + end] != '#');
            };
            int last = row;
            while (last + 1 < 5 && sameRun(last + 1)) last++;
            for (int r = row; r <= last; r++)
                for (int i = col; i < end; i++) used[r * 3 + i] = true;
            shape.pieces[shape.count++] = {static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(row),
                                           static_cast<std::uint8_t>(end - col),
                                           static_cast<std::uint8_t>(last - row + 1)};
            col = end;
        }
    }
    return shape;
}

// Every character's rectangles, worked out once: text is drawn with every
// frame of every player.
const Shape& shapeOf(char c) {
    // Filled by the first call, while concurrent first calls wait; later calls only read. A byte
    // with no glyph keeps count 0, so it draws nothing but still takes an advance.
    static const auto shapes = [] {
        std::array<Shape, 256> all{};
        for (const Glyph& g : kGlyphs) {
            all[static_cast<unsigned char>(g.c)] = shapeFrom(g.rows);
            if (g.c >= 'A' && g.c <= 'Z')
                all[static_cast<unsigned char>(g.c - 'A' + 'a')] = shapeFrom(g.rows);
        }
        return all;
    }();
    return shapes[static_cast<unsigned char>(c)];
}

// The second and later bytes of a UTF-8 character take no room of their own.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Clamping pins a far-off coordinate to the end of the range instead of letting it wrap to the
// other side: 40000 becomes 32767, not -25536.
std::int16_t s16(long v) { return static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L)); }
std::uint16_t u16(long v) { return static_cast<std::uint16_t>(std::clamp(v, 0L, 65535L)); }

void checkScale(int scale) {
    if (scale < 1 || scale > 1000)
        throw Error(ErrorCode::InvalidArgument,
                    "text scale " + std::to_string(scale) + " is outside 1..1000");
}

}  // namespace

bool hasGlyph(char c) { return c == ' ' || shapeOf(c).known; }

void textRects(std::vector<Rect>& out, std::string_view text, int x, int y, int scale, Color c) {
    checkScale(scale);
    long left = x;
    for (char ch : text) {
        // Only the lead byte of a multi-byte character counts, and it has no glyph, so a two-byte
        // letter leaves one blank cell.
        if (continuation(ch)) continue;
        const Shape& shape = shapeOf(ch);
        for (int i = 0; i < shape.count; i++) {
            const Piece& p = shape.pieces[i];
            out.push_back({s16(left + long{p.x} * scale), s16(long{y} + long{p.y} * scale),
                           u16(long{p.w} * scale), u16(long{p.h} * scale), c});
        }
        left += long{kGlyphAdvance} * scale;
    }
}

void drawText(Canvas& canvas, std::string_view text, int x, int y, int scale, Color c) {
    std::vector<Rect> rects;
    textRects(rects, text, x, y, scale, c);
    // Text of spaces alone gives no rectangles, and the canvas is then not called.
    if (!rects.empty()) canvas.fillRects(rects);
}

int textWidth(std::string_view text, int scale) {
    checkScale(scale);
    const long n =
        static_cast<long>(std::count_if(text.begin(), text.end(), [](char ch) { return !continuation(ch); }));
    // The gap after the last character is left out, one font pixel at this scale: two characters
    // at scale 3 give 2 * kGlyphAdvance * 3 - 3. Empty text is 0, not -scale.
    const long w = n == 0 ? 0 : n * kGlyphAdvance * scale - scale;
    return static_cast<int>(std::min<long>(w, 2147483647L));
}

}  // namespace vellitor
