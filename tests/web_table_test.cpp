// The web client's copy of the wire table against protocol.h and the native
// client. The page is TypeScript and cannot include the header, so it spells
// out the packet types, the reply codes, each packet's length rule and the
// key codes by hand; this reads its sources as text and names every value
// that is missing, extra or different. No browser, no npm.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "input.h"
#include "vellitor/protocol.h"

namespace proto = vellitor::protocol;

namespace {

const std::string kSrc = VELLITOR_WEB_CLIENT_SRC;

std::string readFile(const std::string& name) {
    std::ifstream in(kSrc + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hex(unsigned long v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%02lX", v);
    return buf;
}

// The text from the line that contains `start` up to the first later line
// that opens with `}` at that line's indentation: a function or object body.
std::string block(const std::string& text, const std::string& start) {
    std::size_t from = text.find(start);
    if (from == std::string::npos) return "";
    std::size_t lineStart = text.rfind('\n', from);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string indent = text.substr(lineStart, text.find_first_not_of(' ', lineStart) - lineStart);
    std::size_t to = text.find("\n" + indent + "}", from);
    return to == std::string::npos ? "" : text.substr(from, to - from);
}

// `const NAME = value;` at the top level of a file, exported or not: the
// literal as written (a number or a quoted string).
std::map<std::string, std::string> constants(const std::string& text) {
    std::map<std::string, std::string> out;
    static const std::regex line(R"(^(?:export\s+)?const\s+([A-Z][A-Z0-9_]*)\s*=\s*([^;]+);)");
    std::istringstream in(text);
    std::string l;
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_search(l, m, line)) out[m[1].str()] = m[2].str();
    return out;
}

// A TypeScript number literal (0x.., decimal, with _ separators); false when
// it is anything else, an expression say.
bool number(std::string literal, unsigned long& value) {
    literal.erase(std::remove(literal.begin(), literal.end(), '_'), literal.end());
    static const std::regex form(R"(0[xX][0-9a-fA-F]+|[0-9]+)");
    if (!std::regex_match(literal, form)) return false;
    value = std::stoul(literal, nullptr, 0);
    return true;
}

struct Expected {
    const char* file;
    const char* name;  // in the web client
    const char* from;  // in protocol.h
    unsigned long value;
};

// session.ts: every PKT_ constant is a row of protocol::PACKETS and every row
// has one, of the same value; the reply code and byte limit beside them.
TEST(WebTable, PacketTypesAndCodes) {
    const auto session = constants(readFile("session.ts"));
    const auto input = constants(readFile("input.ts"));
    ASSERT_FALSE(session.empty()) << "no constants read from " << kSrc << "/session.ts";
    ASSERT_FALSE(input.empty()) << "no constants read from " << kSrc << "/input.ts";

    std::vector<Expected> expected = {
        {"session.ts", "KEEP_ALIVE", "KEEP_ALIVE", proto::KEEP_ALIVE},
        {"session.ts", "MAX_COUNT", "MAX_BYTE_COUNT", proto::MAX_BYTE_COUNT},
        {"input.ts", "KEYBOARD_REPORT", "KEYBOARD_REPORT", proto::KEYBOARD_REPORT},
        {"input.ts", "KEYBOARD_REPORT_MAX", "KEYBOARD_REPORT_MAX", proto::KEYBOARD_REPORT_MAX},
    };
    for (const proto::PacketInfo& p : proto::PACKETS)
        expected.push_back({"session.ts", p.name, p.name, p.type});

    for (const Expected& e : expected) {
        const auto& table = std::string(e.file) == "session.ts" ? session : input;
        auto it = table.find(e.name);
        if (it == table.end()) {
            ADD_FAILURE() << e.file << ": missing " << e.name << " (protocol.h: " << e.from << " = "
                          << hex(e.value) << ")";
            continue;
        }
        unsigned long got = 0;
        if (!number(it->second, got))
            ADD_FAILURE() << e.file << ": " << e.name << " = " << it->second << " is not a number literal";
        else if (got != e.value)
            ADD_FAILURE() << e.file << ": " << e.name << " = " << hex(got) << ", protocol.h: " << e.from
                          << " = " << hex(e.value);
    }
    for (const auto& c : session) {
        if (c.first.rfind("PKT_", 0) != 0) continue;
        bool known = false;
        for (const proto::PacketInfo& p : proto::PACKETS) known = known || c.first == p.name;
        if (!known)
            ADD_FAILURE() << "session.ts: extra " << c.first << " = " << c.second << ", not in protocol.h";
    }

    // The handshake words, as quoted strings.
    const std::pair<const char*, const char*> words[] = {{"GREETING", proto::GREETING},
                                                         {"REPLY", proto::SERVER_REPLY}};
    for (const auto& w : words) {
        auto it = session.find(w.first);
        std::string want = std::string("'") + w.second + "'";
        if (it == session.end())
            ADD_FAILURE() << "session.ts: missing " << w.first << " (protocol.h: " << want << ")";
        else if (it->second != want && it->second != '"' + std::string(w.second) + '"')
            ADD_FAILURE() << "session.ts: " << w.first << " = " << it->second << ", protocol.h: " << want;
    }
}

// Session.packetLength(): each case's length rule is the packet's row of
// protocol::PACKETS (fixed bytes, where its count is, how wide, the record
// length), and a type without a row is one byte.
TEST(WebTable, PacketLengths) {
    const std::string body = block(readFile("session.ts"), "private packetLength(");
    ASSERT_FALSE(body.empty()) << "no packetLength() in session.ts";

    // `case A: case B: return rule;` in order; default: return 1.
    static const std::regex token(R"(case\s+(\w+)\s*:|default\s*:|return\s+([^;]+);)");
    std::map<std::string, std::string> rules;
    std::vector<std::string> pending;
    std::string defaultRule;
    bool inDefault = false;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), token); it != std::sregex_iterator();
         ++it) {
        const std::smatch& m = *it;
        if (m[1].matched) {
            pending.push_back(m[1].str());
        } else if (m[2].matched) {
            for (const std::string& name : pending) rules[name] = m[2].str();
            if (inDefault) defaultRule = m[2].str();
            pending.clear();
            inDefault = false;
        } else {
            inDefault = true;
        }
    }
    EXPECT_EQ(defaultRule, "1") << "session.ts: a type without a handler must be one byte";

    // `N`, or `q.length < G ? -1 : F + [R *] q.peek(AT)` (a u8 count of
    // records of R bytes, R = 1 when absent) or `... F + q.u32(AT)` (a byte count).
    static const std::regex fixedOnly(R"(\d+)");
    static const std::regex counted(
        R"(q\.length\s*<\s*(\d+)\s*\?\s*-1\s*:\s*(\d+)\s*\+\s*(?:(\d+)\s*\*\s*)?q\.(peek|u32)\((\d+)\))");
    for (const proto::PacketInfo& p : proto::PACKETS) {
        auto it = rules.find(p.name);
        if (it == rules.end()) {
            ADD_FAILURE() << "session.ts: packetLength() has no case " << p.name;
            continue;
        }
        const std::string& rule = it->second;
        std::smatch m;
        int fixed = 0, countAt = 0, width = 0, record = 0, guard = 0;
        if (std::regex_match(rule, fixedOnly)) {
            fixed = std::stoi(rule);
        } else if (std::regex_match(rule, m, counted)) {
            guard = std::stoi(m[1]);
            fixed = std::stoi(m[2]);
            record = m[3].matched ? std::stoi(m[3]) : 1;
            width = m[4] == "peek" ? 1 : 4;
            countAt = std::stoi(m[5]);
        } else {
            ADD_FAILURE() << "session.ts: packetLength() rule for " << p.name << " not understood: " << rule;
            continue;
        }
        auto row = [](int f, int at, int w, int r) {
            std::ostringstream s;
            s << "fixed " << f;
            if (w) s << ", u" << 8 * w << " count at " << at << ", records of " << r;
            return s.str();
        };
        std::string web = row(fixed, countAt, width, record);
        std::string header = row(p.fixed, p.countAt, p.countWidth, p.recordLen);
        EXPECT_EQ(web, header) << "session.ts: packetLength() of " << p.name << " (" << rule
                               << ") differs from protocol.h's PACKETS row";
        if (width) {
            EXPECT_TRUE(guard >= countAt + width && guard <= fixed)
                << "session.ts: packetLength() of " << p.name << " reads its count after " << guard
                << " bytes; the count ends at byte " << countAt + width << ", the fixed part at " << fixed;
        }
    }
    for (const auto& r : rules) {
        bool known = false;
        for (const proto::PacketInfo& p : proto::PACKETS) known = known || r.first == p.name;
        if (!known)
            ADD_FAILURE() << "session.ts: packetLength() has a case " << r.first << " not in protocol.h";
    }
}

// input.ts's scancodeToAscii(): the key code of every SDL scancode, read from
// its ranges and its PUNCTUATION table, against the native client's
// scancode_to_ascii() (which names protocol.h's KEY_ values).
TEST(WebTable, KeyCodes) {
    const std::string text = readFile("input.ts");
    const std::string function = block(text, "export function scancodeToAscii(");
    const std::string table = block(text, "const PUNCTUATION");
    ASSERT_FALSE(function.empty()) << "no scancodeToAscii() in input.ts";
    ASSERT_FALSE(table.empty()) << "no PUNCTUATION table in input.ts";

    struct Range {
        int from, to, base, offset;  // code = base + s - offset for from <= s <= to
    };
    std::vector<Range> ranges;
    static const std::regex range(
        R"(^if \(s >= (\d+) && s <= (\d+)\) return (0x[0-9a-fA-F]+|\d+) \+ s - (\d+);$)");
    std::istringstream lines(function);
    std::string l;
    std::getline(lines, l);  // the signature
    while (std::getline(lines, l)) {
        l = l.substr(std::min(l.size(), l.find_first_not_of(' ')));
        std::smatch m;
        if (std::regex_match(l, m, range))
            ranges.push_back(
                {std::stoi(m[1]), std::stoi(m[2]), (int)std::stoul(m[3], nullptr, 0), std::stoi(m[4])});
        else if (l != "const p = PUNCTUATION[s];" && l != "return p === undefined ? 0 : p;" && !l.empty() &&
                 l.rfind("//", 0) != 0)
            ADD_FAILURE() << "input.ts: scancodeToAscii() line not understood: " << l;
    }
    std::map<int, int> punctuation;
    static const std::regex entry(R"((\d+)\s*:\s*(0x[0-9a-fA-F]+|\d+))");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator();
         ++it)
        punctuation[std::stoi((*it)[1])] = (int)std::stoul((*it)[2], nullptr, 0);

    ASSERT_FALSE(ranges.empty()) << "input.ts: no ranges read from scancodeToAscii()";
    ASSERT_FALSE(punctuation.empty()) << "input.ts: nothing read from the PUNCTUATION table";

    auto web = [&](int s) {
        for (const Range& r : ranges)
            if (s >= r.from && s <= r.to) return r.base + s - r.offset;
        auto it = punctuation.find(s);
        return it == punctuation.end() ? 0 : it->second;
    };
    for (int s = 0; s < SDL_NUM_SCANCODES; s++) {
        int want = vellitor::scancode_to_ascii(s);
        int got = web(s);
        EXPECT_EQ(got, want) << "input.ts: scancode " << s << " (" << SDL_GetScancodeName((SDL_Scancode)s)
                             << ") gives key code " << hex(got) << ", the native client " << hex(want);
    }
}

}  // namespace
