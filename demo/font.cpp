/*
 * Turns a string into filled rectangles from a table of 3x5 glyphs. text looks up each character
 * through rowsOf, merges its lit pixels into as few blocks as its run matching finds, and appends
 * them to the caller's vector without clearing it. textWidth uses the same advance of four font
 * pixels per character, so the two must change together.
 */
#include "font.h"

namespace demo {

namespace {

struct Glyph {
    char c;
    // Row by row from the top, exactly 15 characters: text indexes up to 14 without checking the
    // length.
    const char* rows;  // 5 rows of 3, '#' lit
};

const Glyph kGlyphs[] = {
    {'0', "####.##.##.####"}, {'1', ".#.##..#..#.###"}, {'2', "###..#####..###"}, {'3', "###..#.##..####"},
    {'4', "#.##.####..#..#"}, {'5', "####..###..####"}, {'6', "####..####.####"}, {'7', "###..#.#..#..#."},
    {'8', "####.#####.####"}, {'9', "####.####..####"}, {'A', ".#.#.#####.##.#"}, {'B', "##.#.###.#.###."},
    {'C', ".###..#..#...##"}, {'D', "##.#.##.##.###."}, {'E', "####..##.#..###"}, {'F', "####..##.#..#.."},
    {'G', ".###..#.##.#.##"}, {'H', "#.##.#####.##.#"}, {'I', "###.#..#..#.###"}, {'J', "..#..#..##.#.#."},
    {'K', "#.##.###.#.##.#"}, {'L', "#..#..#..#..###"}, {'M', "#.########.##.#"}, {'N', "##.#.##.##.##.#"},
    {'O', ".#.#.##.##.#.#."}, {'P', "##.#.###.#..#.."}, {'Q', ".#.#.##.###..##"}, {'R', "##.#.###.#.##.#"},
    {'S', ".###...#...###."}, {'T', "###.#..#..#..#."}, {'U', "#.##.##.##.####"}, {'V', "#.##.##.##.#.#."},
    {'W', "#.##.########.#"}, {'X', "#.##.#.#.#.##.#"}, {'Y', "#.##.#.#..#..#."}, {'Z', "###..#.#.#..###"},
    {'-', "......###......"}, {':', "....#.....#...."}, {'.', ".............#."},
};

// Lower case is folded to upper case first. Null means no glyph, as for a space, and text then
// draws nothing.
const char* rowsOf(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph& g : kGlyphs)
        if (g.c == c) return g.rows;
    return nullptr;
}

}  // namespace

void text(std::vector<vellitor::protocol::Rect>& out, std::string_view s, int x, int y, int scale,
          vellitor::protocol::Color c) {
    for (char ch : s) {
        if (const char* rows = rowsOf(ch)) {
            // One rectangle per run of lit pixels in a row, stretched down
            // over the rows below that have the same run: fewer, taller
            // rectangles for the same letter.
            bool used[15] = {};
            for (int row = 0; row < 5; row++) {
                for (int col = 0; col < 3;) {
                    if (rows[row * 3 + col] != '#' || used[row * 3 + col]) {
                        col++;
                        continue;
                    }
                    int end = col;
                    while (end < 3 && rows[row * 3 + end] == '#' && !used[row * 3 + end]) end++;
                    // Row r extends the block only if its run has the same two ends. In 'H' the
                    // left stem stops after two rows, because the crossbar's run is three wide;
                    // the letter becomes five rectangles for 11 lit pixels.
                    auto sameRun = [&](int r) {
                        for (int i = col; i < end; i++)
                            if (rows[r * 3 + i] != '#' || used[r * 3 + i]) return false;
                        return (col == 0 || rows[r * 3 + col - 1] != '#') &&
                               (end == 3 || rows[r * 3 + end] != '#');
                    };
                    int last = row;
                    while (last + 1 < 5 && sameRun(last + 1)) last++;
                    // Marks the whole block, so that the rows below don't emit it again.
                    for (int r = row; r <= last; r++)
                        for (int i = col; i < end; i++) used[r * 3 + i] = true;
                    // The casts narrow to 16 bits, so positions and sizes must fit once scaled.
                    out.push_back({static_cast<std::int16_t>(x + col * scale),
                                   static_cast<std::int16_t>(y + row * scale),
                                   static_cast<std::uint16_t>((end - col) * scale),
                                   static_cast<std::uint16_t>((last - row + 1) * scale), c});
                    col = end;
                }
            }
        }
        // Three pixels and a blank column, also for characters without a glyph.
        x += 4 * scale;
    }
}

// The last character's blank column is left off: two characters at scale 2 give 2 * 4 * 2 - 2 =
// 14.
int textWidth(std::string_view s, int scale) {
    return s.empty() ? 0 : static_cast<int>(s.size()) * 4 * scale - scale;
}

}  // namespace demo
