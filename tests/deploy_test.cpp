// Game servers behind a real load balancer: Debian's haproxy on loopback,
// configured from deploy/haproxy.cfg (only its ports changed), in front of
// vellitor-demo processes that take its PROXY v2 headers and answer its
// health checks; light clients play through it. Also the refusals at the way
// in (PROXY headers from the wrong place, or none where one is due), the
// metrics as Prometheus reads them, and the shipped systemd unit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/balancer.h"
#include "kit/tls_front.h"
#include "harness.h"
#include "kit/fake_client.h"
#include "process.h"
#include "vellitor/protocol.h"

using namespace vtest;

namespace {

std::string readSource(const std::string& relative) {
    return kit::readTextFile(std::string(VELLITOR_SOURCE_DIR) + "/" + relative);
}

// Every line is a HELP or TYPE comment or a sample, every sample's family
// has its TYPE before it, and counters end in _total.
void expectPrometheusText(const std::string& text) {
    static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? (-?[0-9.e+-]+|NaN|[+-]Inf))");
    std::map<std::string, std::string> types;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, comment)) {
            if (m[1] == "TYPE") {
                types[m[2]] = m[3];
                if (m[3] == "counter") {
                    EXPECT_TRUE(std::regex_search(std::string(m[2]), std::regex("_total$"))) << line;
                }
            }
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, sample)) << "not the text format: " << line;
        EXPECT_EQ(types.count(m[1]), 1u) << "no TYPE before " << line;
    }
}

// vellitor-demo behind a balancer on 127.0.0.1, draining for `drain` seconds
// on SIGTERM.
std::vector<std::string> demoArgs(int drainSeconds, bool solo) {
    std::vector<std::string> args{VELLITOR_DEMO_PATH, "--health-port", "0", "--proxy-from", "127.0.0.1",
                                  "--drain-seconds", std::to_string(drainSeconds), "0"};
    if (solo) args.insert(args.begin() + 1, "--solo");
    return args;
}

// Solo games by default; shared skies (whose joins the demo logs, naming
// the player) with solo false.
struct Backend {
    explicit Backend(int drainSeconds = 4, bool solo = true)
        : process(std::make_unique<Process>(demoArgs(drainSeconds, solo))) {
        port = process->port();
        if (process->waitForOutput("/healthz")) {
            const std::string& out = process->output();
            const auto at = out.find("http://127.0.0.1:");
            if (at != std::string::npos) health = static_cast<std::uint16_t>(std::stoi(out.substr(at + 17)));
        }
    }
    std::string metrics() const { return kit::httpGet(health, "/metrics").second; }
    double players() const { return kit::metricValue(metrics(), "vellitor_players"); }

    std::unique_ptr<Process> process;
    std::uint16_t port = 0, health = 0;
};

// haproxy from deploy/haproxy.cfg in front of the backends: the frontend on a
// free loopback port, the servers and their health ports ours, its log off
// (nobody reads it here), everything else as shipped.
class Balancer {
public:
    // pem: the certificate chain and key for the TLS frontend as well
    // (tlsPort()); "": the plain one alone.
    explicit Balancer(const std::vector<Backend*>& backends, const std::string& pem = "")
        : front_(kit::freeLoopbackPort()) {
        std::vector<kit::BalancedServer> servers;
        for (const Backend* b : backends) servers.push_back({b->port, b->health});
        kit::BalancerTls tls{pem.empty() ? std::uint16_t(0) : kit::freeLoopbackPort(), pem};
        tlsFront_ = tls.front;
        const std::string out =
            kit::balancerConfig(readSource("deploy/haproxy.cfg"), front_, servers, pem.empty() ? nullptr : &tls);
        path_ = std::string(::testing::TempDir()) + "/haproxy-" + std::to_string(getpid()) + "-" +
                std::to_string(front_) + ".cfg";
        std::ofstream(path_) << out;
        process_ = std::make_unique<Process>(std::vector<std::string>{HAPROXY_PATH, "-db", "-f", path_});
    }
    ~Balancer() {
        process_.reset();
        unlink(path_.c_str());
    }
    std::uint16_t port() const { return front_; }
    std::uint16_t tlsPort() const { return tlsFront_; }
    // Waits until a client through it plays.
    bool ready() {
        return waitUntil([&] {
            try {
                kit::FakeClient probe(front_);
                return waitUntil([&] { return probe.frameCount() >= 2; }, 2s);
            } catch (const std::exception&) {
                return false;
            }
        });
    }

private:
    std::uint16_t front_, tlsFront_ = 0;
    std::string path_;
    std::unique_ptr<Process> process_;
};

using Clients = std::vector<std::unique_ptr<kit::FakeClient>>;

Clients connectClients(std::uint16_t port, int n) {
    Clients c;
    for (int i = 0; i < n; i++) c.push_back(std::make_unique<kit::FakeClient>(port));
    return c;
}

bool allPlaying(const Clients& clients, std::size_t frames) {
    return waitUntil([&] {
        for (const auto& c : clients)
            if (c->closedByServer() || c->frameCount() < frames) return false;
        return true;
    });
}

TEST(Deploy, ShippedFilesAreAcceptedByTheirTools) {
    auto check =
        runCommand({HAPROXY_PATH, "-c", "-f", std::string(VELLITOR_SOURCE_DIR) + "/deploy/haproxy.cfg"});
    EXPECT_EQ(check.code, 0) << check.out;

    // The unit as installed: its program where the package puts it (here the
    // built one) and its man page where man finds it.
    const std::string dir = std::string(::testing::TempDir()) + "/unit-" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p '" + dir + "/man/man6' && cp '" + VELLITOR_SOURCE_DIR +
                      "/man/vellitor-demo.6' '" + dir + "/man/man6/'")
                         .c_str()),
              0);
    std::string unit = readSource("deploy/vellitor-demo@.service");
    ASSERT_NE(unit.find("/usr/games/vellitor-demo"), std::string::npos);
    unit.replace(unit.find("/usr/games/vellitor-demo"), 24, VELLITOR_DEMO_PATH);
    std::ofstream(dir + "/vellitor-demo@1.service") << unit;
    auto verify = runCommand({"systemd-analyze", "verify", dir + "/vellitor-demo@1.service"},
                             {{"MANPATH", dir + "/man"}});
    EXPECT_EQ(verify.code, 0) << verify.out;
    for (const char* hardening : {"DynamicUser=yes", "ProtectSystem=strict", "NoNewPrivileges=yes"})
        EXPECT_NE(unit.find(hardening), std::string::npos) << hardening;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(Deploy, PlayersAreSpreadAndEachServerSeesThePlayersOwnAddress) {
    Backend a, b;
    ASSERT_NE(a.health, 0) << a.process->output();
    ASSERT_NE(b.health, 0) << b.process->output();
    Balancer lb({&a, &b});
    ASSERT_TRUE(lb.ready()) << "no frames through haproxy";

    Clients clients = connectClients(lb.port(), 6);
    ASSERT_TRUE(allPlaying(clients, 10)) << "not every client plays through haproxy";
    // leastconn: both get players, and together exactly ours.
    ASSERT_TRUE(waitUntil([&] { return a.players() + b.players() == 6; }))
        << a.players() << " + " << b.players();
    EXPECT_GE(a.players(), 2);
    EXPECT_GE(b.players(), 2);
    for (Backend* s : {&a, &b}) {
        const std::string text = s->metrics();
        expectPrometheusText(text);
        EXPECT_GT(kit::metricValue(text, "vellitor_frames_presented_total"), 0) << text;
        EXPECT_GT(kit::metricValue(text, "vellitor_sent_bytes_total"), 0) << text;
    }

    // A player that stops answering is dropped, and the line that says so
    // names the player as it connected to haproxy, not haproxy itself.
    kit::FakeClient& quiet = *clients[0];
    const std::string name = "127.0.0.1:" + std::to_string(quiet.localPort());
    quiet.stopAnswering();
    // The oldest request unanswered may be any of a frame's three.
    const std::string line = name + ": ";
    ASSERT_TRUE(waitUntil(
        [&] {
            a.process->waitForOutput("did not come within", 100ms);
            b.process->waitForOutput("did not come within", 100ms);
            for (const std::string& out : {a.process->output(), b.process->output()}) {
                const auto at = out.find(line);
                if (at != std::string::npos && out.find("did not come within", at) < out.find('\n', at))
                    return true;
            }
            return false;
        },
        20s))
        << a.process->output() << b.process->output();
}

TEST(Deploy, AKilledServerTakesOnlyItsOwnPlayersWithIt) {
    Backend a, b;
    Balancer lb({&a, &b});
    ASSERT_TRUE(lb.ready());
    Clients clients = connectClients(lb.port(), 4);
    ASSERT_TRUE(allPlaying(clients, 10));
    ASSERT_TRUE(waitUntil([&] { return a.players() + b.players() == 4; }))
        << a.players() << " and " << b.players();
    const int onA = static_cast<int>(a.players());
    ASSERT_GE(onA, 1) << "leastconn left a server without players";

    a.process->signal(SIGKILL);
    a.process->waitExit();
    // Its players lose their game; the others play on.
    ASSERT_TRUE(waitUntil([&] {
        int closed = 0;
        for (const auto& c : clients) closed += c->closedByServer();
        return closed == onA;
    })) << "the dead server's players were not told";
    Clients survivors;
    for (auto& c : clients)
        if (!c->closedByServer()) survivors.push_back(std::move(c));
    std::vector<std::size_t> before;
    for (const auto& c : survivors) before.push_back(c->frameCount());
    EXPECT_TRUE(waitUntil([&] {
        for (std::size_t i = 0; i < survivors.size(); i++)
            if (survivors[i]->frameCount() < before[i] + 15) return false;
        return true;
    })) << "the live server's players stopped";

    // New players land on the live server.
    Clients late = connectClients(lb.port(), 3);
    EXPECT_TRUE(allPlaying(late, 5)) << "a new player did not get in";
    EXPECT_TRUE(waitUntil([&] { return b.players() == 4 - onA + 3; })) << b.players();
}

TEST(Deploy, ADrainingServerTakesNoNewPlayersAndLetsItsOwnFinish) {
    Backend a(4), b(4);
    Balancer lb({&a, &b});
    ASSERT_TRUE(lb.ready());
    Clients clients = connectClients(lb.port(), 4);
    ASSERT_TRUE(allPlaying(clients, 10));
    ASSERT_TRUE(waitUntil([&] { return a.players() + b.players() == 4; }));
    const int onA = static_cast<int>(a.players());
    ASSERT_GE(onA, 1) << "leastconn left a server without players";
    const double joinedBefore = kit::metricValue(a.metrics(), "vellitor_players_total");

    a.process->signal(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return kit::httpGet(a.health, "/healthz").first == 503; }))
        << "the draining server still says it takes players";
    EXPECT_EQ(kit::metricValue(a.metrics(), "vellitor_draining"), 1);
    EXPECT_EQ(kit::httpGet(b.health, "/healthz").first, 200);

    // Newcomers all go to the other server, while the drained one's players
    // still get frames.
    Clients late = connectClients(lb.port(), 3);
    EXPECT_TRUE(allPlaying(late, 5));
    EXPECT_TRUE(waitUntil([&] { return b.players() == 4 - onA + 3; })) << b.players();
    EXPECT_EQ(kit::metricValue(a.metrics(), "vellitor_players_total"), joinedBefore);
    for (const auto& c : clients) {
        const std::size_t n = c->frameCount();
        EXPECT_TRUE(waitUntil([&] { return c->frameCount() >= n + 10; }, 3s))
            << "a player stopped while draining";
    }

    // At the deadline its games are closed and it exits cleanly.
    auto status = a.process->waitExit(15s);
    ASSERT_TRUE(status) << "the drained server did not exit";
    EXPECT_TRUE(status->exited && status->code == 0) << *status;
    EXPECT_TRUE(waitUntil([&] {
        int closed = 0;
        for (const auto& c : clients) closed += c->closedByServer();
        return closed == onA;
    }));
    EXPECT_NE(a.process->output().find("draining: " + std::to_string(onA) + " playing"), std::string::npos)
        << a.process->output();
}

// A raw connection to a backend from `source` (a loopback address), sending
// `bytes`; true when the server closed it without a word.
bool refused(std::uint16_t port, const char* source, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool closed = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        char buf[16];
        closed = recv(fd, buf, sizeof(buf), 0) <= 0;  // no answer, no window size: closed
    }
    close(fd);
    return closed;
}

// The local ports of a process's TCP sockets, from /proc.
std::vector<std::uint16_t> tcpPortsOf(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fdDir, std::filesystem::directory_options::skip_permission_denied)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::uint16_t> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(kit::readTextFile(table));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (inodes.count(inode) && local.find(':') != std::string::npos)
                ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

// HAProxy ends TLS (the shipped TLS frontend, taken in as an operator would)
// in front of two game servers; the real client plays through it with tls:,
// and each server logs the player's own address and port as the client
// connected from it, not HAProxy's.
TEST(Deploy, HaproxyEndsTlsAndEachServerLogsThePlayersOwnAddress) {
    const std::string dir = std::string(::testing::TempDir()) + "/tls-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const kit::Certificate cert = kit::selfSignedCertificate(dir, "lb", "localhost", "DNS:localhost,IP:127.0.0.1");
    ASSERT_FALSE(cert.cert.empty()) << "openssl req could not make a certificate";
    const std::string pem = dir + "/lb-combined.pem";
    std::ofstream(pem) << kit::readTextFile(cert.cert) << kit::readTextFile(cert.key);

    Backend a(4, false), b(4, false);
    ASSERT_NE(a.health, 0) << a.process->output();
    ASSERT_NE(b.health, 0) << b.process->output();
    Balancer lb({&a, &b}, pem);
    ASSERT_TRUE(lb.ready()) << "no frames through haproxy";

    ClientOptions trusting;
    trusting.env["VELLITOR_TLS_CA"] = cert.cert;
    std::vector<std::unique_ptr<Client>> players;
    for (int i = 0; i < 4; i++) {
        players.push_back(std::make_unique<Client>(
            std::vector<std::string>{"tls:localhost", std::to_string(lb.tlsPort())}, trusting));
        ASSERT_TRUE(players.back()->waitForFrame(3)) << players.back()->log();
    }
    // Through TLS: the client said so; the servers saw plaintext behind it.
    for (const auto& p : players) EXPECT_TRUE(p->waitForLog("TLS established")) << p->log();
    ASSERT_TRUE(waitUntil([&] { return a.players() + b.players() == 4; })) << a.players() << " + " << b.players();
    EXPECT_GE(a.players(), 1);
    EXPECT_GE(b.players(), 1);
    for (const auto& p : players) {
        const std::vector<std::uint16_t> ports = tcpPortsOf(p->pid());
        ASSERT_FALSE(ports.empty()) << "no socket of the client's found";
        bool named = false;
        for (std::uint16_t port : ports) {
            const std::string line = "vellitor-demo: 127.0.0.1:" + std::to_string(port) + " joined";
            named = named || a.process->waitForOutput(line, 100ms) || b.process->waitForOutput(line, 100ms);
        }
        EXPECT_TRUE(named) << "no server logged the player's own address\n"
                           << a.process->output() << b.process->output();
    }
    for (auto& p : players) p->terminate();
    std::filesystem::remove_all(dir);
}

TEST(Deploy, PROXYHeadersAreTakenOnlyFromTheBalancer) {
    Backend s;
    ASSERT_NE(s.health, 0) << s.process->output();
    struct Case {
        const char* name;
        const char* source;
        std::string bytes;
        const char* logged;
    };
    const std::string good = "PROXY TCP4 192.0.2.7 127.0.0.1 40000 7000\r\n";
    const std::vector<Case> cases = {
        {"a plain client where a header is due", "127.0.0.1", vellitor::protocol::GREETING,
         "without a valid PROXY header (no PROXY header)"},
        {"a malformed header", "127.0.0.1",
         std::string("PROXY TCP4 192.0.2.7 x 1 2\r\n") + vellitor::protocol::GREETING,
         "without a valid PROXY header"},
        {"a header from elsewhere", "127.0.0.2", good + vellitor::protocol::GREETING,
         "the start of a PROXY header, from an address that is not a trusted balancer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(refused(s.port, c.source, c.bytes));
        EXPECT_TRUE(s.process->waitForOutput(c.logged)) << s.process->output();
    }
    const std::string text = s.metrics();
    EXPECT_EQ(kit::metricValue(text, "vellitor_players_total"), 0) << "a refused connection reached the game";
    EXPECT_NE(text.find("vellitor_handshakes_failed_total{reason=\"bad_greeting\"} 3"), std::string::npos)
        << text;

    // The balancer's header names the player; the game sees that name.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(s.port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const std::string hello = good + vellitor::protocol::GREETING;
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    // Admitted: then it never answers its first frame, and the log's count
    // of those names the player.
    EXPECT_TRUE(s.process->waitForOutput("no reply to the first frame", 20s)) << s.process->output();
    EXPECT_TRUE(s.process->waitForOutput("the last 192.0.2.7:40000)", 1s)) << s.process->output();
    close(fd);
}

}  // namespace
