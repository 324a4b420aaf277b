// One command-line parser for the benchmarks, the crowd and the tools: each
// option is declared once, with where its value goes and a line of help, and
// the usage text is made from those lines.
//
//   kit::OptionParser p("vellitor_bench places", "An attacker that greets and never reads ...");
//   p.value("--seconds", "S", &o.seconds, "how long the attack lasts").atLeast(0.001);
//   p.flag("--quick", [&] { o.seconds = 1; }, "a short pass");
//   p.parseOrExit(argc, argv);
//
// Values are read whole: "12x" is no int. A value's option takes it from the
// next argument ("--seconds 3"). --help and -h print the usage.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kit {

class OptionParser {
public:
    // program: how the usage names the program ("vellitor_bench places");
    // about: a paragraph after the usage line, "" for none.
    explicit OptionParser(std::string program, std::string about = "");
    // Options refer back to the parser: it stays where it was made.
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

    // --name VALUE, stored in *to. A comma list fills a vector ("50,200").
    OptionParser& value(const std::string& name, const std::string& meta, int* to, const std::string& help);
    OptionParser& value(const std::string& name, const std::string& meta, long* to, const std::string& help);
    OptionParser& value(const std::string& name, const std::string& meta, double* to, const std::string& help);
    OptionParser& value(const std::string& name, const std::string& meta, std::string* to,
                        const std::string& help);
    OptionParser& value(const std::string& name, const std::string& meta, std::vector<int>* to,
                        const std::string& help);
    OptionParser& value(const std::string& name, const std::string& meta, std::vector<std::string>* to,
                        const std::string& help);
    // --name VALUE handed to set, which returns "" or what is wrong with it.
    OptionParser& custom(const std::string& name, const std::string& meta,
                         std::function<std::string(const std::string&)> set, const std::string& help);
    // Bounds on the number (each number of a list) of the option declared last.
    OptionParser& atLeast(double least);
    OptionParser& atMost(double most);

    // --name alone: sets *to, or runs act.
    OptionParser& flag(const std::string& name, bool* to, const std::string& help);
    OptionParser& flag(const std::string& name, std::function<void()> act, const std::string& help);

    // The arguments that are not options, in order: each named one takes one
    // (required ones first), then `rest`, if given, takes any more. What
    // follows "--" goes to `after`, if given; without it "--" is an error.
    OptionParser& positional(const std::string& meta, std::string* to, const std::string& help,
                             bool required = true);
    OptionParser& rest(const std::string& meta, std::vector<std::string>* to, const std::string& help);
    OptionParser& afterDashes(const std::string& meta, std::vector<std::string>* to, const std::string& help);

    enum class Result { Ok, Help, Error };
    // Parses args (argv without argv[0]). Error: *error says what was wrong.
    Result parse(const std::vector<std::string>& args, std::string* error = nullptr);
    // The usage line, the paragraph and one line for each option.
    std::string usage() const;

    // parse() over argv[1..]: --help prints usage() on standard output and
    // exits with 0; a wrong command line prints "PROGRAM: what is wrong" and
    // the usage on standard error and exits with 2.
    void parseOrExit(int argc, char** argv);
    // For what only the program can check after parsing (a port out of
    // range): "PROGRAM: what" and the usage on standard error, status 2.
    [[noreturn]] void fail(const std::string& what) const;

private:
    struct Option {
        std::string name, meta, help;
        std::function<std::string(const std::string&)> set;  // a valued option
        std::function<void()> act;                            // a flag
        double least = 0, most = 0;
        bool hasLeast = false, hasMost = false, numeric = false;
    };
    struct Positional {
        std::string meta, help;
        std::string* to;
        bool required;
    };
    Option& add(const std::string& name, const std::string& meta, const std::string& help);
    std::string checkBounds(const Option& o, double v) const;

    std::string program_, about_;
    std::vector<Option> options_;
    std::vector<Positional> positionals_;
    std::string restMeta_, restHelp_, afterMeta_, afterHelp_;
    std::vector<std::string>* rest_ = nullptr;
    std::vector<std::string>* after_ = nullptr;
};

}  // namespace kit
