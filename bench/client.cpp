// vellitor_bench client: the real client against a benchmark server on
// loopback, each workload side by side with its limit in the same run.
//
//   vellitor_bench client [--runs N] [--seconds S] [--session-seconds S]
//                         [--session-packets N] [--idle-seconds S] [--audio-mb N]
//                         [--only frames,rects,ellipses,points,latency,audio,rest,session]
//                         [--client PATH] [--baseline PATH] [--quick]
//
// Prints one Markdown table: per workload the client's figure and its limit's,
// median and range over the runs, their ratio and the target. --baseline
// names another build of the client whose idle CPU share is measured beside
// this one's (the limit of that row).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/options.h"
#include "kit/stats.h"
#include "suites.h"
#include "limits.h"
#include "link.h"
#include "workloads.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

#ifndef VELLITOR_BINARY_PATH
// Used when the build defines no path. The name is relative, so parse() resolves it against the
// current directory and PATH is not searched.
#define VELLITOR_BINARY_PATH "vellitor"
#endif

namespace bench {
namespace {

// The defaults make up a full measurement. --quick overwrites the six numeric ones and leaves the
// paths and the choice of workloads alone.
struct Options {
    int runs = 5;
    double seconds = 1.0;  // each timed measurement
    double sessionSeconds = 60;
    long sessionPackets = 100000;
    double idleSeconds = 3;
    double audioMb = 64;
    std::string client = VELLITOR_BINARY_PATH;
    std::string baseline;  // another client build, for the idle CPU row
    std::set<std::string> only;
    // An empty set stands for every workload, so without --only nothing is filtered out.
    bool wants(const std::string& w) const { return only.empty() || only.count(w) > 0; }
};

Options parse(int argc, char** argv) {
    Options o;
    // The parser fills a list. It goes into the set in o.only once parsing is done, where repeated
    // names collapse into one.
    std::vector<std::string> only;
    kit::OptionParser p(argv[0],
                        "The real client against a benchmark server on loopback, each workload beside its limit.");
    p.value("--runs", "N", &o.runs, "runs of each workload (default 5)").atLeast(1);
    p.value("--seconds", "S", &o.seconds, "each timed measurement (default 1)").atLeast(0.001);
    p.value("--session-seconds", "S", &o.sessionSeconds, "the mixed session (default 60)").atLeast(0.001);
    p.value("--session-packets", "N", &o.sessionPackets, "packets of the mixed session (default 100000)").atLeast(1);
    p.value("--idle-seconds", "S", &o.idleSeconds, "the idle client's measurement (default 3)").atLeast(0.001);
    p.value("--audio-mb", "N", &o.audioMb, "megabytes of audio streamed (default 64)").atLeast(0.001);
    p.value("--only", "W,W,...", &only, "workloads: frames,rects,ellipses,points,latency,audio,rest,session");
    p.value("--client", "PATH", &o.client, "the client binary");
    p.value("--baseline", "PATH", &o.baseline, "another client build, for the idle CPU row");
    // The handler holds o by reference, which works because parseOrExit() runs before this
    // function returns.
    p.flag(
        "--quick",
        [&o] {
            o.runs = 1;
            o.seconds = 0.2;
            o.sessionSeconds = 2;
            o.sessionPackets = 2000;
            o.idleSeconds = 0.5;
            o.audioMb = 4;
        },
        "a short pass through every workload");
    p.parseOrExit(argc, argv);
    o.only.insert(only.begin(), only.end());
    // Both run in a scratch directory.
    o.client = std::filesystem::absolute(o.client).string();
    // An empty baseline has to stay empty: run() tests it with empty() to tell whether a second
    // build takes part at all.
    if (!o.baseline.empty()) o.baseline = std::filesystem::absolute(o.baseline).string();
    return o;
}

double median(const std::vector<double>& v) { return kit::summarize(v).median; }

// The magnitude picks the precision, so that figures stay short: 250000 gives "0.25 M", 1234 gives
// "1234", 12.34 gives "12.3" and 0.5 gives "0.50".
std::string number(double v) {
    char buf[64];
    // Tested first because each comparison below is false for a NaN, which would then fall through
    // to the last format.
    if (std::isnan(v)) return "-";
    // Only the choice of format uses the absolute value; the sign is still printed, so -250 gives
    // "-250".
    double a = std::fabs(v);
    if (a >= 1e5)
        std::snprintf(buf, sizeof(buf), "%.2f M", v / 1e6);
    else if (a >= 100)
        std::snprintf(buf, sizeof(buf), "%.0f", v);
    else if (a >= 10)
        std::snprintf(buf, sizeof(buf), "%.1f", v);
    else
        std::snprintf(buf, sizeof(buf), "%.2f", v);
    return buf;
}

// Runs of 10, 12 and 15 give "12.0 (10.0-15.0)". The suffix goes on the median alone, a single run
// prints no range, and no runs print "-".
std::string spread(const std::vector<double>& v, const std::string& suffix = "") {
    const kit::Summary s = kit::summarize(v);
    if (s.count == 0) return "-";
    std::string m = number(s.median) + suffix;
    if (s.count == 1) return m;
    return m + " (" + number(s.min) + "-" + number(s.max) + ")";
}

// One line of the table. Ratios are per run, client over limit.
struct Row {
    // Target and test may be left out; the table then shows "-" in both columns, and the row is
    // only informative.
    Row(std::string workload, std::string unit, std::string target = "",
        std::function<bool(double, double)> met = nullptr)
        : workload(std::move(workload)),
          unit(std::move(unit)),
          target(std::move(target)),
          met(std::move(met)) {}

    std::string workload, unit;
    // Paired by index: entry i of both belongs to run i. both() changes the order of measuring,
    // but each side appends to its own vector, so the pairing holds.
    std::vector<double> client, limit;
    // Only the text shown in the table. The verdict comes from met, so a changed target has to be
    // changed in both.
    std::string target;
    // Whether the target holds, from the medians of ratio and client figure.
    std::function<bool(double ratio, double client)> met;
    // Filled by add() alone. Rows whose figures are pushed straight into client leave these empty,
    // and the CPU note under the table skips them for that reason.
    std::vector<double> onCpu, waitingCpu;  // streamed workloads: the client's time, per run

    // The shares come in as fractions and are kept as percentages, so 0.25 is stored as 25.
    void add(const Streamed& s) {
        client.push_back(s.rate);
        onCpu.push_back(s.onCpu * 100);
        waitingCpu.push_back(s.waitingCpu * 100);
    }

    // Stops at the shorter vector, so a row without a limit yields no ratios and its column prints
    // "-". A client figure of 90 against a limit of 100 gives 0.9.
    std::vector<double> ratios() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < client.size() && i < limit.size(); ++i) r.push_back(client[i] / limit[i]);
        return r;
    }
};

void printTable(const std::vector<Row>& rows) {
    std::cout << "| Workload | Unit | Client | Limit | Ratio | Target | Met |\n"
              << "|---|---|---|---|---|---|---|\n";
    for (const Row& r : rows) {
        // No client figure means the workload was not selected. This lets run() hand over its rows
        // without checking which of them were measured.
        if (r.client.empty()) continue;
        auto ratios = r.ratios();
        std::string met = "";
        // Judged on the median of the per-run ratios, not on the ratio of the medians: 0.85, 0.92
        // and 0.95 give 0.92, which meets a target of 0.9. The client's median goes along for
        // targets that are absolute.
        if (r.met) met = r.met(median(ratios), median(r.client)) ? "yes" : "no";
        std::cout << "| " << r.workload << " | " << r.unit << " | " << spread(r.client) << " | "
                  << spread(r.limit) << " | " << spread(ratios, "x") << " | "
                  << (r.target.empty() ? "-" : r.target) << " | " << (met.empty() ? "-" : met) << " |\n";
    }
}

// Goes to stderr, so that stdout holds only the report and can be redirected to a file.
void progress(const std::string& what) { std::cerr << "  " << what << "\n"; }

// Limit and client one after the other, the limit first in every other run:
// whatever the machine does meanwhile falls on each side alike.
template <typename Limit, typename Client>
void both(int run, Limit limit, Client client) {
    // Runs count from 0, so a single run measures the limit first.
    if (run % 2 == 0) {
        limit();
        client();
    } else {
        client();
        limit();
    }
}

// Returns 2 when a binary cannot be executed and 0 once the report is printed, whether or not the
// targets are met. Exceptions pass through to clientSuite().
int run(const Options& o) {
    // Checked before anything is set up or measured, so a mistyped baseline does not surface
    // halfway through the runs.
    for (const std::string& binary : {o.client, o.baseline}) {
        if (!binary.empty() && access(binary.c_str(), X_OK) != 0) {
            std::cerr << "no client binary at " << binary << "\n";
            return 2;
        }
    }
    // One scene serves the limits, the client and the baseline, so all work on the same material.
    // Declared before them, it is destroyed after them.
    Scene scene;
    InProcess sdl;
    ClientBench client(o.client, scene);

    using Met = std::function<bool(double, double)>;
    // Both helpers build a test with the signature of Row::met and ignore one argument: atLeast
    // looks at the ratio and includes its bound, below looks at the client's own figure and
    // excludes it, so exactly 100 us misses "< 100 us".
    auto atLeast = [](double x) -> Met { return [x](double ratio, double) { return ratio >= x; }; };
    auto below = [](double x) -> Met { return [x](double, double v) { return v < x; }; };
    Row streamed("Frames: 640x480 LZ4 image + refresh, streamed", "frames/s", ">= 0.9x limit", atLeast(0.9));
    // The same client figures against a limit that skips the copy the client
    // skips too: what is left between them is the network.
    Row streamedInPlace("Frames: streamed (limit: decoded straight into the texture)", "frames/s");
    Row closed("Frames: closed loop (limit: streamed, same run)", "frames/s", ">= 0.8x streamed",
               atLeast(0.8));
    Row closedMedian("Frames: closed-loop round trip, median", "us");
    Row closedP99("Frames: closed-loop round trip, p99", "us");
    struct ShapeRows {
        PacketType type;
        Row row;
    };
    // Each packet type sits beside its row, so one loop measures all four. Only the filled
    // rectangles carry a target.
    std::vector<ShapeRows> shapes = {
        {PKT_FILL_RECTS,
         Row("Filled rectangles, 255-record packets", "records/s", ">= 0.8x limit", atLeast(0.8))},
        {PKT_DRAW_RECTS, Row("Outlined rectangles, 255-record packets", "records/s")},
        {PKT_FILL_ELLIPSES, Row("Filled ellipses, 255-record packets", "records/s")},
        {PKT_DRAW_ELLIPSES, Row("Outlined ellipses, 255-record packets", "records/s")},
    };
    Row points("Points, 255-point packets", "points/s", ">= 0.5x limit", atLeast(0.5));
    Row idleMedian("Mouse round trip, idle client, median (limit: TCP ping-pong)", "us", "< 100 us",
                   below(100));
    Row idleP99("Mouse round trip, idle client, p99", "us", "< 500 us", below(500));
    Row busyMedian("Mouse round trip, client drawing 255 rects every 2 ms, median", "us");
    Row busyP99("Mouse round trip, client drawing 255 rects every 2 ms, p99", "us");
    Row audio("Audio: 4096-byte chunks accepted", "MB/s");
    // Without a baseline there is nothing to compare with, so the row gets an empty test and shows
    // "-" under Met. With one, the client passes when its share is no larger than the baseline's.
    Row rest(o.baseline.empty() ? "Idle client, share of one core"
                                : "Idle client, share of one core (limit: the --baseline client)",
             "%", "<= before",
             o.baseline.empty() ? Met() : Met([](double ratio, double) { return ratio <= 1.0; }));
    // Borrowed for its two vectors only. It never joins the rows of the table, hence the empty
    // name.
    Row restTicks("", "%");  // the same from /proc/PID/stat, for a note under the table
    // Built even when no baseline was named, but measured only in the branch that has checked for
    // one.
    ClientBench baseline(o.baseline, scene);
    // The limit here is the same client's memory earlier in the session, so the ratio is growth:
    // 50.5 MB after 50 MB gives 1.01 and passes.
    Row memory("Resident memory, end of mixed session (limit: after warm-up)", "MB", "flat (<= 1.02x)",
               [](double ratio, double) { return ratio <= 1.02; });

    std::cerr << "vellitor_bench: client " << o.client << ", renderer " << sdl.rendererName() << ", "
              << o.runs << " run(s)\n";
    for (int r = 0; r < o.runs; ++r) {
        std::cerr << "run " << r + 1 << "/" << o.runs << "\n";
        if (o.wants("frames")) {
            progress("frames");
            both(
                r,
                [&] {
                    // Both kinds of limit are measured in the same step, so they stay together on
                    // one side of the alternation.
                    streamed.limit.push_back(sdl.imageFrames(scene, InProcess::Decode::IntoBuffer, o.seconds));
                    streamedInPlace.limit.push_back(
                        sdl.imageFrames(scene, InProcess::Decode::IntoTexture, o.seconds));
                },
                [&] { streamed.add(client.streamedFrames(o.seconds)); });
            // Has to follow both(), which has added this run's streamed figure by then in either
            // order. Only the rate is copied, so the CPU note lists the streamed workload once.
            streamedInPlace.client.push_back(streamed.client.back());
            ClosedLoop c = client.closedLoopFrames(o.seconds);
            closed.client.push_back(c.framesPerSecond);
            // The limit is the client's own streamed rate from this run, so the ratio shows what
            // waiting for each round trip costs.
            closed.limit.push_back(streamed.client.back());
            // Each run is reduced to one figure here; the table then takes the median of those
            // over the runs.
            closedMedian.client.push_back(median(c.roundTripsUs));
            closedP99.client.push_back(kit::percentile(c.roundTripsUs, 0.99));
        }
        for (auto& s : shapes) {
            // Filled and outlined shapes share one name in --only, so "rects" selects two of the
            // four rows and "ellipses" the other two.
            bool rects = s.type == PKT_FILL_RECTS || s.type == PKT_DRAW_RECTS;
            if (o.wants(rects ? "rects" : "ellipses")) {
                progress(s.row.workload);
                both(
                    r, [&] { s.row.limit.push_back(sdl.shapeRecords(scene, s.type, o.seconds)); },
                    [&] { s.row.add(client.shapeRecords(s.type, o.seconds)); });
            }
        }
        if (o.wants("points")) {
            progress("points");
            both(
                r, [&] { points.limit.push_back(sdl.points(scene, o.seconds)); },
                [&] { points.add(client.points(o.seconds)); });
        }
        if (o.wants("latency")) {
            progress("request latency");
            // Measured once a run and used as the limit of the idle and the busy rows alike, so
            // both are held against the same bare round trip.
            auto ping = pingPong(o.seconds);
            auto idle = client.idleRequests(o.seconds);
            auto busy = client.busyRequests(o.seconds);
            idleMedian.limit.push_back(median(ping));
            idleP99.limit.push_back(kit::percentile(ping, 0.99));
            busyMedian.limit.push_back(median(ping));
            busyP99.limit.push_back(kit::percentile(ping, 0.99));
            idleMedian.client.push_back(median(idle));
            idleP99.client.push_back(kit::percentile(idle, 0.99));
            busyMedian.client.push_back(median(busy));
            busyP99.client.push_back(kit::percentile(busy, 0.99));
        }
        if (o.wants("audio")) {
            progress("audio");
            // Decimal megabytes: 64 gives 64000000 bytes. Both sides get the same count.
            auto bytes = static_cast<std::size_t>(o.audioMb * 1e6);
            both(
                r, [&] { audio.limit.push_back(sdl.audio(scene, bytes)); },
                [&] { audio.add(client.audio(bytes)); });
        }
        if (o.wants("rest")) {
            progress("idle CPU");
            // Shared by the two branches below, so the client is measured the same way with and
            // without a baseline. One call yields both CPU figures.
            auto mine = [&] {
                RestCost c = client.atRest(o.idleSeconds);
                rest.client.push_back(c.cpuShare * 100);
                restTicks.client.push_back(c.cpuShareTicks * 100);
            };
            if (o.baseline.empty()) {
                mine();
            } else {
                both(
                    r,
                    [&] {
                        RestCost c = baseline.atRest(o.idleSeconds);
                        rest.limit.push_back(c.cpuShare * 100);
                        restTicks.limit.push_back(c.cpuShareTicks * 100);
                    },
                    mine);
            }
        }
    }
    // Stays empty when the session is not selected, which the end of the report tests before
    // printing its figures.
    std::optional<SessionMemory> session;
    if (o.wants("session")) {
        std::cerr << "mixed session: " << o.sessionPackets << " packets over " << o.sessionSeconds << " s\n";
        // Outside the loop, so it happens once whatever --runs says, and the memory row shows a
        // single figure without a range.
        session = client.mixedSession(o.sessionPackets, o.sessionSeconds);
        memory.client.push_back(static_cast<double>(session->endKb) / 1024);
        memory.limit.push_back(static_cast<double>(session->warmKb) / 1024);
    }

    // The rows are copied, so this has to come after the last measurement; figures added later
    // would not reach the table. The order here is the order printed.
    std::vector<Row> rows = {streamed, streamedInPlace, closed, closedMedian, closedP99};
    for (auto& s : shapes) rows.push_back(s.row);
    for (Row* r : {&points, &idleMedian, &idleP99, &busyMedian, &busyP99, &audio, &rest, &memory})
        rows.push_back(*r);

    std::cout << "Vellitor benchmark: " << o.runs << " run(s), " << o.seconds << " s per measurement, window "
              << kWidth << "x" << kHeight << ", renderer " << sdl.rendererName() << ", image block "
              << scene.imageBlock.size() << " of " << scene.imageRgba.size() << " bytes, "
              << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs. Figures: median (min-max).\n\n";
    printTable(rows);
    std::cout
        << "\nWhere a streaming client's time went (% of the time, median): on a CPU / waiting for one.\n";
    for (const Row& r : rows) {
        if (!r.onCpu.empty())
            std::cout << "- " << r.workload << ": " << number(median(r.onCpu)) << " / "
                      << number(median(r.waitingCpu)) << "\n";
    }
    if (!restTicks.client.empty()) {
        std::cout << "\nIdle CPU from /proc/PID/stat (10 ms ticks) rather than schedstat: client "
                  << spread(restTicks.client, "%");
        if (!restTicks.limit.empty()) std::cout << ", baseline " << spread(restTicks.limit, "%");
        std::cout << ".\n";
    }
    if (session) {
        // The growth since warm-up is printed with its sign: 51200 KB then and 51300 KB at the end
        // give "+100 KB". showpos stays set on the stream, so it is switched off again for the
        // numbers that follow.
        std::cout << "\nMixed session: " << session->packets << " packets in " << number(session->seconds)
                  << " s; VmRSS after the first frame " << number(session->startKb / 1024.0)
                  << " MB, after warm-up " << number(session->warmKb / 1024.0) << " MB, peak after warm-up "
                  << number(session->peakKb / 1024.0) << " MB, at the end " << number(session->endKb / 1024.0)
                  << " MB (" << std::showpos << session->endKb - session->warmKb << std::noshowpos
                  << " KB since warm-up).\nRSS at each tenth (MB):";
        for (long kb : session->curveKb) std::cout << " " << number(kb / 1024.0);
        std::cout << "\n";
    }
    return 0;
}

}  // namespace

// Parsing happens inside the try as well, so an error while resolving a path is also reported
// under the program's name and ends in 1.
int clientSuite(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace bench
