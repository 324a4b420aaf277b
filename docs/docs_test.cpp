// The documentation against the code it describes: the protocol reference's
// packet and key-code tables against the wire library and the client's own
// key table, and the server guide's code against docs/examples/: the
// example files, and every shorter block in snippets.cpp, which the build
// compiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "input.h"
#include "vellitor/byteorder.h"
#include "vellitor/decode.h"
#include "vellitor/protocol.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace {

namespace proto = vellitor::protocol;
using Row = std::vector<std::string>;

std::string readFile(const std::string& relative) {
    std::ifstream in(std::string(VELLITOR_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '`' && s.back() == '`' ? s.substr(1, s.size() - 2) : s;
}

// The body rows of the markdown table whose header line is `header`.
std::vector<Row> tableRows(const std::string& markdown, const std::string& header) {
    std::vector<Row> rows;
    auto at = markdown.find(header + "\n");
    if (at == std::string::npos) return rows;
    std::istringstream in(markdown.substr(at));
    std::string line;
    std::getline(in, line);  // header
    std::getline(in, line);  // |---|---|
    while (std::getline(in, line) && !line.empty() && line[0] == '|') {
        Row cells;
        std::string cell;
        std::istringstream cols(line.substr(1));
        while (std::getline(cols, cell, '|')) cells.push_back(trim(cell));
        rows.push_back(cells);
    }
    return rows;
}

// name -> value of every enumerator of `enum Key` in protocol.h.
std::map<std::string, int> keyEnum() {
    std::string header = readFile("protocol/include/vellitor/protocol.h");
    auto begin = header.find("enum Key : std::uint8_t {"), end = header.find("};", begin);
    std::map<std::string, int> out;
    if (begin == std::string::npos || end == std::string::npos) return out;
    std::istringstream in(header.substr(begin, end - begin));
    int next = 0;
    for (std::string line; std::getline(in, line);) {
        // "KEY_X = 0x61," or "KEY_Y,", maybe followed by a comment.
        line = trim(line.substr(0, line.find("//")));
        if (line.rfind("KEY_", 0) != 0 || line.back() != ',') continue;
        line.pop_back();
        const auto eq = line.find('=');
        const std::string name = trim(line.substr(0, eq));
        int value = next;
        if (eq != std::string::npos) {
            const std::string v = trim(line.substr(eq + 1));
            value = v.rfind("KEY_", 0) == 0 ? out.at(v) : std::stoi(v, nullptr, 0);
        }
        out[name] = value;
        next = value + 1;
    }
    return out;
}

// The reference's table of packet types, row for row the wire library's
// packet table: name, length (fixed part, then what the count field counts)
// and reply. The framing is checked against the same lengths, through
// packetSize, as a tool would frame a stream.
TEST(ProtocolReference, PacketTableIsTheWireLibrarysTable) {
    const auto rows = tableRows(readFile("docs/protocol.md"), "| Type | Name | Length in bytes | Reply |");
    ASSERT_FALSE(rows.empty()) << "packet table not found";
    const std::map<std::string, proto::Reply> replies = {{"none", proto::Reply::None},
                                                         {"`KEEP_ALIVE`", proto::Reply::KeepAlive},
                                                         {"keyboard report", proto::Reply::Keyboard},
                                                         {"mouse report", proto::Reply::Mouse}};
    // What a count field counts, by its width, and the record it counts.
    const std::map<std::string, std::pair<int, int>> counted = {
        {"count", {1, 0}}, {"title length", {1, 1}}, {"compressed size", {4, 1}}, {"length", {4, 1}}};
    std::set<int> documented;
    for (const Row& r : rows) {
        ASSERT_EQ(r.size(), 4u) << r[0];
        SCOPED_TRACE(r[1]);
        const int type = std::stoi(r[0], nullptr, 16);
        EXPECT_TRUE(documented.insert(type).second) << "listed twice";
        const proto::PacketInfo* p = proto::packetInfo(std::uint8_t(type));
        ASSERT_NE(p, nullptr) << "not in the packet table";
        EXPECT_EQ(unquote(r[1]), p->name);
        ASSERT_EQ(replies.count(r[3]), 1u) << "reply " << r[3];
        EXPECT_EQ(int(replies.at(r[3])), int(p->reply)) << "reply";

        // "4", "17 + compressed size", "5 + 4 × count": the fixed part, then
        // what the variable part is made of.
        const std::string& length = r[2];
        const auto plus = length.find(" + ");
        EXPECT_EQ(std::stoul(length.substr(0, plus)), p->fixed) << length;
        if (plus == std::string::npos) {
            EXPECT_EQ(p->countWidth, 0) << "the table counts a variable part";
            continue;
        }
        std::string field = length.substr(plus + 3);
        std::size_t times = 1;
        const auto x = field.find(" × ");
        if (x != std::string::npos) {
            times = std::stoul(field.substr(0, x));
            field = field.substr(x + std::string(" × ").size());
        }
        ASSERT_EQ(counted.count(field), 1u) << "length " << length;
        EXPECT_EQ(p->countWidth, counted.at(field).first) << field;
        if (counted.at(field).second != 0) {
            EXPECT_EQ(times, static_cast<std::size_t>(counted.at(field).second)) << field;
        }
        EXPECT_EQ(p->recordLen, times) << length;

        // The framing reads it so: a count of 3 (or a byte count of 1000).
        std::uint8_t packet[64] = {std::uint8_t(type)};
        const std::size_t n = p->countWidth == 1 ? 3 : 1000;
        if (p->countWidth == 1)
            packet[p->countAt] = std::uint8_t(n);
        else
            vellitor::write_u32le(packet + p->countAt, std::uint32_t(n));
        const proto::Decoded d = proto::packetSize(packet, sizeof(packet));
        EXPECT_EQ(d.status, proto::Decoded::Complete);
        EXPECT_EQ(d.size, p->fixed + n * times);
    }
    for (const proto::PacketInfo& p : proto::PACKETS) EXPECT_EQ(documented.count(p.type), 1u) << p.name;
}

// The image packet's table: its header fields, counted from offset 1 without
// the type byte, are the wire library's LZ4_IMAGE_HEADER_LEN, and the block
// starts right behind them.
TEST(ProtocolReference, ImageHeaderIsWhatTheWireLibraryCounts) {
    const std::string doc = readFile("docs/protocol.md");
    const auto section = doc.find("### `PKT_LZ4_IMAGE` (0x02)");
    ASSERT_NE(section, std::string::npos);
    const auto rows = tableRows(doc.substr(section), "| Offset | Size | Type | Meaning |");
    ASSERT_GE(rows.size(), 3u);
    std::size_t offset = 0, header = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); i++) {
        SCOPED_TRACE(rows[i][3]);
        EXPECT_EQ(std::stoul(rows[i][0]), offset) << "fields leave a gap or overlap";
        offset += std::stoul(rows[i][1]);
        if (i > 0) header += std::stoul(rows[i][1]);
    }
    EXPECT_EQ(header, std::size_t{LZ4_IMAGE_HEADER_LEN});
    EXPECT_EQ(std::stoul(rows.back()[0]), 1u + LZ4_IMAGE_HEADER_LEN) << rows.back()[3];
    EXPECT_NE(rows.back()[3].find("LZ4 block"), std::string::npos);
}

TEST(ProtocolReference, KeyCodeTableAgreesWithTheHeaderAndTheClient) {
    const auto names = keyEnum();
    // The header's enum as this test reads it, checked on a few known values.
    ASSERT_EQ(names.count("KEY_A"), 1u);
    ASSERT_EQ(names.at("KEY_A"), KEY_A);
    ASSERT_EQ(names.at("KEY_KP_0"), KEY_KP_0);
    ASSERT_EQ(names.at("KEY_PAGEDOWN"), KEY_PAGEDOWN);

    const auto rows = tableRows(readFile("docs/protocol.md"), "| Name | Value | Key | Scancode |");
    ASSERT_FALSE(rows.empty()) << "key-code table not found";
    std::set<std::string> documented;
    std::set<int> scancodes;
    for (const Row& r : rows) {
        ASSERT_EQ(r.size(), 4u) << r[0];
        const std::string name = unquote(r[0]);
        SCOPED_TRACE(name);
        const int value = std::stoi(r[1], nullptr, 16);
        EXPECT_TRUE(documented.insert(name).second) << "listed twice";
        ASSERT_EQ(names.count(name), 1u) << "not in protocol.h";
        EXPECT_EQ(names.at(name), value);
        if (name == "KEY_NONE") continue;
        const int scancode = std::stoi(r[3]);
        EXPECT_TRUE(scancodes.insert(scancode).second) << "scancode listed twice";
        EXPECT_EQ(vellitor::scancode_to_ascii(scancode), value) << "scancode " << scancode;
    }
    EXPECT_EQ(scancodes.size(), 99u);
    for (const auto& [name, value] : names) {
        if (name != "KEY_LAST") {
            EXPECT_EQ(documented.count(name), 1u) << name << " is not documented";
        }
    }
    for (int s = 0; s < SDL_NUM_SCANCODES; s++) {
        if (scancodes.count(s) == 0) {
            EXPECT_EQ(vellitor::scancode_to_ascii(s), KEY_NONE) << "scancode " << s;
        }
    }
}

// The guide's complete examples, built as programs by docs/docs.cmake, each
// shown whole after a marker naming its file.
const std::vector<std::string> kExampleFiles = {"docs/examples/minimal_server.cpp",
                                                "docs/examples/pong_server.cpp"};

std::string exampleMarker(const std::string& example) {
    return "<!-- " + example + ": kept equal to the file by the docs tests -->";
}

TEST(ServerGuide, ExamplesAreTheExampleFiles) {
    const std::string guide = readFile("docs/server.md");
    for (const std::string& example : kExampleFiles) {
        SCOPED_TRACE(example);
        const std::string marker = exampleMarker(example) + "\n```cpp\n";
        auto begin = guide.find(marker);
        ASSERT_NE(begin, std::string::npos) << "marker and code block not found in docs/server.md";
        begin += marker.size();
        auto end = guide.find("```\n", begin);
        ASSERT_NE(end, std::string::npos);
        const std::string file = readFile(example);
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(guide.compare(begin, end - begin, file) == 0)
            << "the code in docs/server.md differs from the example file: copy the file into it";
    }
}

// Each line with the spaces and tabs at its ends taken off.
std::vector<std::string> trimmedLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto b = line.find_first_not_of(" \t\r"), e = line.find_last_not_of(" \t\r");
        out.push_back(b == std::string::npos ? "" : line.substr(b, e - b + 1));
    }
    return out;
}

// A fenced block of a markdown file: where it starts, its language, the line
// before its fence, and its lines trimmed.
struct Block {
    std::string where, language, before;
    std::vector<std::string> lines;
};

std::vector<Block> fencedBlocks(const std::string& relative) {
    const std::vector<std::string> lines = trimmedLines(readFile(relative));
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("```", 0) != 0) continue;
        Block b;
        b.where = relative + ":" + std::to_string(i + 1);
        b.language = lines[i].substr(3);
        for (char& c : b.language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        b.before = i > 0 ? lines[i - 1] : "";
        for (i++; i < lines.size() && lines[i].rfind("```", 0) != 0; i++) b.lines.push_back(lines[i]);
        blocks.push_back(b);
    }
    return blocks;
}

// Every block of C++ in the pages under docs/ (the reference's too) and in
// the README is compiled: it is one of the example files behind its marker (the test
// above), or it stands, line for line but for
// indentation, in docs/examples/snippets.cpp, which the build compiles with
// what the block needs around it. A block that is in neither was never
// compiled, and may name what no longer exists.
TEST(Docs, EveryCppBlockIsCompiled) {
    const std::vector<std::string> snippets = trimmedLines(readFile("docs/examples/snippets.cpp"));
    ASSERT_FALSE(snippets.empty()) << "docs/examples/snippets.cpp not found";
    // Every page under docs/, the reference's folder included.
    const std::filesystem::path source(VELLITOR_SOURCE_DIR);
    std::vector<std::string> markdown;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source / "docs"))
        if (entry.is_regular_file() && entry.path().extension() == ".md")
            markdown.push_back(std::filesystem::relative(entry.path(), source).generic_string());
    std::sort(markdown.begin(), markdown.end());
    markdown.push_back("README.md");  // its example of a game too
    ASSERT_FALSE(markdown.empty());
    // The walk reaches into folders: a page of the reference is among the pages read.
    EXPECT_TRUE(std::find(markdown.begin(), markdown.end(), "docs/reference/draw.md") != markdown.end());
    std::vector<Block> cpp;
    for (const std::string& file : markdown)
        for (const Block& b : fencedBlocks(file))
            if (b.language == "cpp" || b.language == "c++" || b.language == "cc" || b.language == "cxx")
                cpp.push_back(b);
    ASSERT_FALSE(cpp.empty()) << "no C++ block found under docs/ or in README.md";
    for (const Block& b : cpp) {
        SCOPED_TRACE(b.where);
        const bool example = std::any_of(kExampleFiles.begin(), kExampleFiles.end(),
                                         [&](const std::string& f) { return b.before == exampleMarker(f); });
        if (example) continue;
        ASSERT_FALSE(b.lines.empty()) << "an empty block";
        EXPECT_NE(std::search(snippets.begin(), snippets.end(), b.lines.begin(), b.lines.end()),
                  snippets.end())
            << "this block is not in docs/examples/snippets.cpp: put it there, with what it needs around it, "
               "so that the build compiles it";
    }
}

// The package's copyright file carries the licence of the LICENSE file: the
// same holder and, line for line, the same text (Debian indents it by one
// space and marks blank lines with a dot).
TEST(Licence, PackageCopyrightMatchesLicenseFile) {
    const std::string licence = readFile("LICENSE");
    const std::string copyright = readFile("packaging/copyright");
    ASSERT_FALSE(licence.empty());
    ASSERT_FALSE(copyright.empty());

    std::istringstream in(licence);
    std::string line, holder;
    std::vector<std::string> terms;
    bool inTerms = false;
    while (std::getline(in, line)) {
        if (line.rfind("Copyright ", 0) == 0) holder = line.substr(10);
        if (line.rfind("Permission is hereby granted", 0) == 0) inTerms = true;
        if (inTerms) terms.push_back(line.empty() ? "." : line);
    }
    ASSERT_FALSE(holder.empty()) << "LICENSE names no copyright holder";
    EXPECT_NE(copyright.find("Copyright: " + holder + "\n"), std::string::npos) << holder;

    std::istringstream deb(copyright.substr(copyright.find("License: Expat\n") + 15));
    std::string joinedLicence, joinedDeb;
    for (const std::string& t : terms) joinedLicence += t + " ";
    while (std::getline(deb, line) && !line.empty()) joinedDeb += trim(line) + " ";
    // Line breaks may differ; the words may not.
    auto words = [](const std::string& s) {
        std::istringstream ws(s);
        std::vector<std::string> out;
        for (std::string w; ws >> w;) out.push_back(w);
        return out;
    };
    EXPECT_EQ(words(joinedLicence), words(joinedDeb));
}

}  // namespace
