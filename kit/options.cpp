/*
 * Parses a command line against a table of options that the caller builds with chained calls. Each
 * registering call stores a name, its help and a closure that writes through the caller's pointer,
 * so those targets must outlive the parse. parse() walks the arguments once, left to right, and
 * gives each to a flag, an option's setter, a positional or the rest list. A setter reports
 * failure as a message and success as an empty string. parseOrExit() turns the outcome into a
 * plain return, the help text or an error exit.
 */
#include "kit/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace kit {

namespace {

// Whole-text numbers: no blanks, no trailing characters, in range.
bool readLong(const std::string& s, long* out) {
    // strtol skips leading blanks by itself, so they have to be refused here. Text without digits
    // needs no test of its own: for "x", end stays on the x and the check for the terminator
    // fails.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    // On overflow strtol returns the nearest limit, which is a legal long, so errno is what tells
    // it apart. It is cleared before the call because a success leaves an old value in place.
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool readDouble(const std::string& s, double* out) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // strtod reads "inf" and "nan" without an error. NaN would also slip through checkBounds,
    // where both comparisons are false for it.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Keeps empty items: "a,,b" gives "a", "" and "b". Empty text gives an empty list, not a list with
// one empty item.
std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    // getline yields nothing after a final comma, so the last empty item is added by hand: "a,"
    // becomes "a" and "".
    if (!s.empty() && s.back() == ',') out.push_back("");
    return out;
}

// Stream formatting drops trailing zeros, so a bound of 1 reads "1" in messages, where
// std::to_string would give "1.000000".
std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

OptionParser::OptionParser(std::string program, std::string about)
    : program_(std::move(program)), about_(std::move(about)) {}

OptionParser::Option& OptionParser::add(const std::string& name, const std::string& meta,
                                        const std::string& help) {
    // Both closures start empty. The caller fills in set for an option with a value or act for a
    // flag, and parse() tells the two kinds apart by whether act is there.
    options_.push_back(Option{name, meta, help, {}, {}, 0, 0, false, false, false});
    return options_.back();
}

// Both bounds are inclusive. The has flags keep a bound of 0 distinct from no bound; with
// atLeast(1), a value of 0 gives "<name> takes at least 1".
std::string OptionParser::checkBounds(const Option& o, double v) const {
    if (o.hasLeast && v < o.least) return o.name + " takes at least " + number(o.least);
    if (o.hasMost && v > o.most) return o.name + " takes at most " + number(o.most);
    return "";
}

OptionParser& OptionParser::value(const std::string& name, const std::string& meta, long* to,
                                  const std::string& help) {
    const std::size_t i = options_.size();
    add(name, meta, help).numeric = true;
    // The closure looks the option up by index at parse time, so it sees bounds that atLeast() and
    // atMost() set after this call, and holds no reference that a growing options_ could
    // invalidate. It also captures this, so the parser must stay where it is once options are
    // registered.
    options_[i].set = [this, i, to](const std::string& s) -> std::string {
        long v = 0;
        if (!readLong(s, &v)) return options_[i].name + " takes a whole number, not \"" + s + "\"";
        if (std::string e = checkBounds(options_[i], static_cast<double>(v)); !e.empty()) return e;
        *to = v;
        return "";
    };
    return *this;
}

OptionParser& OptionParser::value(const std::string& name, const std::string& meta, int* to,
                                  const std::string& help) {
    const std::size_t i = options_.size();
    add(name, meta, help).numeric = true;
    options_[i].set = [this, i, to](const std::string& s) -> std::string {
        long v = 0;
        // The range test comes before the cast, which would otherwise change the value: 2147483648
        // is refused with the same message as "abc". The lower limit is a subtraction because
        // 2147483648 does not fit a 32-bit long.
        if (!readLong(s, &v) || v < -2147483647L - 1 || v > 2147483647L)
            return options_[i].name + " takes a whole number, not \"" + s + "\"";
        if (std::string e = checkBounds(options_[i], static_cast<double>(v)); !e.empty()) return e;
        *to = static_cast<int>(v);
        return "";
    };
    return *this;
}

OptionParser& OptionParser::value(const std::string& name, const std::string& meta, double* to,
                                  const std::string& help) {
    const std::size_t i = options_.size();
    add(name, meta, help).numeric = true;
    options_[i].set = [this, i, to](const std::string& s) -> std::string {
        double v = 0;
        if (!readDouble(s, &v)) return options_[i].name + " takes a number, not \"" + s + "\"";
        if (std::string e = checkBounds(options_[i], v); !e.empty()) return e;
        *to = v;
        return "";
    };
    return *this;
}

OptionParser& OptionParser::value(const std::string& name, const std::string& meta, std::string* to,
                                  const std::string& help) {
    add(name, meta, help).set = [to](const std::string& s) -> std::string {
        *to = s;
        return "";
    };
    return *this;
}

OptionParser& OptionParser::value(const std::string& name, const std::string& meta, std::vector<int>* to,
                                  const std::string& help) {
    const std::size_t i = options_.size();
    add(name, meta, help).numeric = true;
    options_[i].set = [this, i, to](const std::string& s) -> std::string {
        // Numbers collect in a local list, so "1,2,x" fails without touching the target. A good
        // list replaces what the target held, defaults included.
        std::vector<int> list;
        for (const std::string& item : splitCommas(s)) {
            long v = 0;
            if (!readLong(item, &v) || v < -2147483647L - 1 || v > 2147483647L)
                return options_[i].name + " takes whole numbers separated by commas, not \"" + s + "\"";
            if (std::string e = checkBounds(options_[i], static_cast<double>(v)); !e.empty()) return e;
            list.push_back(static_cast<int>(v));
        }
        // Reached with an empty list only for empty text; an empty item, as in "1,,2", has already
        // failed in readLong.
        if (list.empty()) return options_[i].name + " takes at least one number";
        *to = std::move(list);
        return "";
    };
    return *this;
}

OptionParser& OptionParser::value(const std::string& name, const std::string& meta,
                                  std::vector<std::string>* to, const std::string& help) {
    // Takes any text, with no bounds or checks. An empty argument clears the target.
    add(name, meta, help).set = [to](const std::string& s) -> std::string {
        *to = splitCommas(s);
        return "";
    };
    return *this;
}

// The given function follows the setters' contract: it returns "" to accept the text, or a message
// that parse() reports as it is, without adding the option's name.
OptionParser& OptionParser::custom(const std::string& name, const std::string& meta,
                                   std::function<std::string(const std::string&)> set, const std::string& help) {
    add(name, meta, help).set = std::move(set);
    return *this;
}

// Applies to the option registered last, so it has to follow its value() call directly. Only the
// numeric setters call checkBounds, so on a string, custom option or flag the bound has no effect.
OptionParser& OptionParser::atLeast(double least) {
    if (!options_.empty()) {
        options_.back().least = least;
        options_.back().hasLeast = true;
    }
    return *this;
}

OptionParser& OptionParser::atMost(double most) {
    if (!options_.empty()) {
        options_.back().most = most;
        options_.back().hasMost = true;
    }
    return *this;
}

OptionParser& OptionParser::flag(const std::string& name, bool* to, const std::string& help) {
    add(name, "", help).act = [to] { *to = true; };
    return *this;
}

// The function must not be empty, since parse() recognizes a flag by act and would otherwise
// expect a value.
OptionParser& OptionParser::flag(const std::string& name, std::function<void()> act, const std::string& help) {
    add(name, "", help).act = std::move(act);
    return *this;
}

// Positionals fill in the order they are registered, so an optional one belongs after the required
// ones.
OptionParser& OptionParser::positional(const std::string& meta, std::string* to, const std::string& help,
                                       bool required) {
    positionals_.push_back({meta, help, to, required});
    return *this;
}

// The pointer doubles as the switch: without it, parse() rejects arguments beyond the positionals.
OptionParser& OptionParser::rest(const std::string& meta, std::vector<std::string>* to, const std::string& help) {
    restMeta_ = meta;
    restHelp_ = help;
    rest_ = to;
    return *this;
}

OptionParser& OptionParser::afterDashes(const std::string& meta, std::vector<std::string>* to,
                                        const std::string& help) {
    afterMeta_ = meta;
    afterHelp_ = help;
    after_ = to;
    return *this;
}

// Targets are written as the walk goes on, so those set before an error keep their new values. The
// caller may pass a null error to learn only the result.
OptionParser::Result OptionParser::parse(const std::vector<std::string>& args, std::string* error) {
    auto wrong = [&](const std::string& what) {
        if (error) *error = what;
        return Result::Error;
    };
    std::size_t nextPositional = 0;
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Help wins over anything later on the line, and over missing positionals, which are
        // checked only after the loop.
        if (a == "--help" || a == "-h") return Result::Help;
        if (a == "--") {
            if (!after_) return wrong("unexpected \"--\"");
            // Everything after the dashes is taken unread, even "--help". With "a -- -x", i is 1
            // and the copy starts at index 2, giving "-x".
            after_->assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A lone "-" is not an option and goes on as a positional. Names must match in full, so
        // "--n=5" is looked up as a whole and not split.
        if (a.size() > 1 && a[0] == '-') {
            Option* found = nullptr;
            // The search runs to the end, so of two options with the same name the one registered
            // last is used.
            for (Option& o : options_)
                if (o.name == a) found = &o;
            if (!found) return wrong("unknown option " + a);
            if (found->act) {
                found->act();
                continue;
            }
            if (i + 1 >= args.size()) return wrong(a + " needs a value (" + found->meta + ")");
            // The next argument is consumed whatever it looks like, which lets "--n -5" pass a
            // negative number.
            if (std::string e = found->set(args[++i]); !e.empty()) return wrong(e);
            continue;
        }
        if (nextPositional < positionals_.size()) {
            *positionals_[nextPositional++].to = a;
        } else if (rest_) {
            // Appends to what the list already holds, unlike the assignment after the dashes.
            rest_->push_back(a);
        } else {
            return wrong("unexpected argument \"" + a + "\"");
        }
    }
    // Positionals from nextPositional on got no argument.
    for (std::size_t p = nextPositional; p < positionals_.size(); p++)
        if (positionals_[p].required) return wrong("missing " + positionals_[p].meta);
    return Result::Ok;
}

std::string OptionParser::usage() const {
    std::string line = "usage: " + program_;
    for (const Positional& p : positionals_) line += p.required ? " " + p.meta : " [" + p.meta + "]";
    if (!options_.empty()) line += " [options]";
    if (rest_) line += " [" + restMeta_ + "...]";
    if (after_) line += " [-- " + afterMeta_ + "...]";
    std::string out = line + "\n";
    if (!about_.empty()) out += about_ + "\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Positional& p : positionals_) rows.push_back({p.meta, p.help});
    if (rest_) rows.push_back({restMeta_ + "...", restHelp_});
    for (const Option& o : options_) rows.push_back({o.meta.empty() ? o.name : o.name + " " + o.meta, o.help});
    // Help has no entry in options_, as parse() handles it itself, so its row is added here.
    rows.push_back({"--help", "this text"});
    if (after_) rows.push_back({"-- " + afterMeta_ + "...", afterHelp_});
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    // Pads the first column to the widest row plus two blanks: next to "--port N" with 8
    // characters, "--help" with 6 gets 4. The width is the maximum of the sizes, so the
    // subtraction cannot wrap.
    for (const auto& r : rows) out += "  " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
    return out;
}

void OptionParser::parseOrExit(int argc, char** argv) {
    // Skips the program name. With argc 0 there is none, and starting at argv + 1 would put the
    // start past the end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string error;
    switch (parse(args, &error)) {
    case Result::Ok: return;
    case Result::Help:
        std::fputs(usage().c_str(), stdout);
        std::exit(0);
    // fail() exits, so control does not come back here.
    case Result::Error: fail(error);
    }
}

void OptionParser::fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), what.c_str(), usage().c_str());
    std::exit(2);
}

}  // namespace kit
