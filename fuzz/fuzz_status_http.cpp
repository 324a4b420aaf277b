// Fuzz target: the status port's request reader (status::readRequest) on any
// bytes, as the port calls it on what a health checker has sent so far.
//
// Checked beyond the sanitizers:
// - The answer is NeedMore until the end of the headers (the first blank
//   line) has come, and from then on does not change with more bytes: the
//   port answers on the first answer that is not NeedMore.
// - With kMaxRequest bytes in hand it is never NeedMore (the port holds no
//   more than that), and a request whose headers end beyond kMaxRequest is
//   refused.
// - A complete request has a method of at least one byte without spaces and
//   a path that starts with '/' and holds no space and no '?' (the query is
//   cut off); written back as a bare request line, it reads back the same
//   (when that fits in kMaxRequest).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "status_http.h"

namespace status = vellitor::status;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_status_http: %s\n", what);
    std::abort();
}

bool same(const status::Request& a, const status::Request& b) {
    return a.status == b.status && a.method == b.method && a.path == b.path;
}

status::Request read(std::string_view s) {
    return status::readRequest(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const status::Request whole = read(text);
    if (whole.status == status::Request::NeedMore && size >= status::kMaxRequest)
        fault("NeedMore with kMaxRequest bytes in hand");

    const std::size_t blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        if (whole.status == status::Request::Complete) fault("a request complete without a blank line");
    } else {
        const std::size_t end = blank + 4;
        if (end > status::kMaxRequest && whole.status != status::Request::Bad)
            fault("a request longer than kMaxRequest taken");
        // One byte short of the blank line: still waiting, unless it is
        // too long already.
        const status::Request before = read(text.substr(0, end - 1));
        if (before.status !=
            (end - 1 >= status::kMaxRequest ? status::Request::Bad : status::Request::NeedMore))
            fault("an answer before the headers ended");
        // The blank line and any bytes after it: the same answer.
        if (!same(read(text.substr(0, end)), whole)) fault("bytes after the headers changed the answer");
    }

    if (whole.status != status::Request::Complete) return 0;
    if (whole.method.empty() || whole.method.find(' ') != std::string::npos)
        fault("a method empty or with a space");
    if (whole.path.empty() || whole.path[0] != '/' || whole.path.find_first_of(" ?") != std::string::npos)
        fault("a path that does not start with '/' or holds a space or '?'");
    if (text.compare(0, whole.method.size() + 1, whole.method + " ") != 0)
        fault("a method that is not the request line's first word");
    // (Unless the written-back line, longer than one with "HTTP/1." alone
    // and no query, is beyond the bound.)
    const std::string line = whole.method + " " + whole.path + " HTTP/1.1\r\n\r\n";
    if (line.size() <= status::kMaxRequest && !same(read(line), whole))
        fault("the request written back reads differently");
    return 0;
}
