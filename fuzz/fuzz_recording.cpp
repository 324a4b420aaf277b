// Fuzz target: the recording reader on any file, as vellitor-replay reads
// whatever it is given. A file is either accepted, with every record inside
// it and checked by the wire library, or refused with a FormatError at an
// offset inside the file; nothing else may happen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "recording.h"

namespace rec = vellitor::recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const rec::Recording r = rec::parse(rec::Bytes(data, data + size));
        for (const rec::Record& x : r.records) {
            if (x.data < x.offset || x.data + x.length > r.file.size()) {
                std::fprintf(stderr, "record at %zu runs outside the file\n", x.offset);
                std::abort();
            }
        }
        if (r.records.empty() || r.records.back().direction != rec::Direction::Recorder) {
            std::fprintf(stderr, "accepted without its end record\n");
            std::abort();
        }
    } catch (const rec::FormatError& e) {
        if (e.offset() > size) {
            std::fprintf(stderr, "%s: beyond the %zu bytes of the file\n", e.what(), size);
            std::abort();
        }
    }
    return 0;
}
