// Fuzz target: the recorder's framer on any two byte streams, cut into any
// pieces. Whatever the peers send, in whatever pieces the reads return it,
// the file it writes must read back as a valid recording.
//
// Input: chunks of [u8 c][n bytes], n = c & 0x7F; bit 7 set sends the bytes
// from the client, clear from the server. Each chunk arrives a microsecond
// after the one before. A cut-off last chunk is sent as far as it goes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framer.h"
#include "recording.h"

namespace rec = vellitor::recording;

namespace {

const std::string& scratch() {
    static const std::string path = "/tmp/fuzz_framer_" + std::to_string(getpid()) + ".vrec";
    static const bool cleanup = std::atexit([] { std::remove(scratch().c_str()); }) == 0;
    (void)cleanup;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        rec::Writer writer(scratch());
        writer.start(0);
        rec::Framer framer(writer);
        std::uint64_t time = 0;
        for (std::size_t i = 0; i < size;) {
            const bool fromClient = data[i] & 0x80;
            std::size_t n = data[i] & 0x7F;
            i++;
            if (n > size - i) n = size - i;
            if (fromClient)
                framer.client(++time, data + i, n);
            else
                framer.server(++time, data + i, n);
            i += n;
        }
        if (!framer.finish(rec::END_CLIENT_CLOSED, ++time)) {
            std::fprintf(stderr, "writing %s failed\n", scratch().c_str());
            std::abort();
        }
    }
    try {
        rec::load(scratch());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the framer wrote a recording its reader refuses: %s\n", e.what());
        std::abort();
    }
    return 0;
}
