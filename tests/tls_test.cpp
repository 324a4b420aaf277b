// The client over TLS (a host given as tls:HOST): the test server stays
// plaintext behind a TLS front (kit::TlsFront) whose certificates are made
// here with the openssl command. A session through the front plays as it
// does without, and its bytes on the wire are encrypted; a certificate that
// is not trusted or names another host, a server that speaks only an older
// TLS or none, and a trust file that is not there each end start-up with one
// line that names the cause and status 255.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kit/tls_front.h"
#include "session.h"

using namespace vellitor::protocol;  // GREETING, KEYBOARD_REPORT, ...

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

const std::string kTitle = "Sky 3 - 2 players - score 1250";

using kit::Certificate;

std::string verifyFailure(int x509Error) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(x509Error);
}

// What a short session showed and answered: its frames, its keyboard report
// and its log from the handshake on.
struct Played {
    std::vector<Frame> frames;
    std::optional<Bytes> keyboard;
    std::vector<std::string> log;
};

// Draws, retitles, streams a chunk of sound larger than a TLS record (so
// that it comes in several), asks for the keyboard and presents twice.
Played play(Session& s) {
    Played p;
    s.send(concat({proto::fillScreen({20, 40, 60}),
                   proto::fillRects({{4, 4, 20, 10, {250, 10, 10}}, {30, 20, 16, 16, {10, 250, 10}}}),
                   proto::setWindowTitle(kTitle)}));
    if (auto f = s.present()) p.frames.push_back(*f);
    p.keyboard = s.keyboardReport();
    Bytes samples(40000);
    for (std::size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<std::uint8_t>(128 + (i % 64));
    s.send(concat({proto::audio(samples), proto::fillEllipses({{32, 24, 12, 8, {200, 200, 0}}}),
                   proto::points({{1, 1}, {62, 46}}, {255, 255, 255})}));
    if (auto f = s.present()) p.frames.push_back(*f);
    std::vector<std::string> all = logLines(*s.client);
    auto from = std::find(all.begin(), all.end(), "Handshake successful!");
    p.log.assign(from, all.end());
    return p;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vellitor-tls-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        local_ = kit::selfSignedCertificate(dir_, "local", "localhost", "DNS:localhost,IP:127.0.0.1");
        elsewhere_ = kit::selfSignedCertificate(dir_, "elsewhere", "elsewhere.invalid", "DNS:elsewhere.invalid");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    void SetUp() override {
        ASSERT_FALSE(local_.cert.empty()) << "openssl req did not make a certificate";
        ASSERT_FALSE(elsewhere_.cert.empty()) << "openssl req did not make a certificate";
    }

    // Starts s's client with tls:host and the port, trusting ca ("" for the
    // system's store alone).
    static void launchTls(Session& s, const std::string& host, std::uint16_t port, const std::string& ca) {
        if (!ca.empty()) s.options.env["VELLITOR_TLS_CA"] = ca;
        s.client = std::make_unique<Client>(std::vector<std::string>{"tls:" + host, std::to_string(port)},
                                            s.options);
    }

    static std::string dir_;
    static Certificate local_, elsewhere_;
};

std::string Tls::dir_;
Certificate Tls::local_, Tls::elsewhere_;

}  // namespace

// Through the front, by name (with SNI) and by address (without), a session
// plays exactly as it does in plaintext, over TLS 1.3, and an eavesdropper
// sees neither the greeting and answer nor the title. It ends as a
// plaintext one does: status 0 on SIGTERM, and when the server closes the
// connection, 255 after the failed type read.
TEST_F(Tls, SessionPlaysAsInPlaintextAndTheWireIsEncrypted) {
    Session plain;
    ASSERT_TRUE(plain.start());
    const Played expected = play(plain);
    ASSERT_EQ(expected.frames.size(), 2u);
    ASSERT_TRUE(expected.keyboard);
    EXPECT_EQ(*expected.keyboard, (Bytes{KEYBOARD_REPORT, 0}));
    plain.client->terminate();
    expectCleanExit(*plain.client);

    struct Case {
        const char* host;
        int frontVersion;     // 0: what the front offers by default, 1.3 among it
        const char* version;  // what the session is
        const char* sni;      // what the front is asked for
        bool serverCloses;    // else the client is sent SIGTERM
    };
    for (const Case& c :
         {Case{"localhost", 0, "TLSv1.3", "localhost", true}, Case{"127.0.0.1", 0, "TLSv1.3", "", false},
          Case{"localhost", TLS1_2_VERSION, "TLSv1.2", "localhost", false}}) {
        SCOPED_TRACE(std::string(c.host) + " " + c.version);
        Session s;
        kit::TlsFront front(s.server.port(), local_.cert, local_.key, c.frontVersion);
        launchTls(s, c.host, front.port(), local_.cert);
        ASSERT_TRUE(s.server.handshake(Session::kWidth, Session::kHeight));
        ASSERT_TRUE(s.client->waitForLog("Handshake successful!"));
        const Played got = play(s);
        ASSERT_EQ(got.frames.size(), expected.frames.size());
        for (std::size_t i = 0; i < got.frames.size(); i++) {
            EXPECT_EQ(got.frames[i].width, expected.frames[i].width);
            EXPECT_EQ(got.frames[i].height, expected.frames[i].height);
            EXPECT_TRUE(got.frames[i].pixels == expected.frames[i].pixels) << "frame " << i + 1 << " differs";
        }
        EXPECT_EQ(got.keyboard, expected.keyboard);
        EXPECT_EQ(got.log, expected.log);
        const std::string where = std::string(c.host) + ":" + std::to_string(front.port());
        EXPECT_EQ(countLines(*s.client, "Successfully connected to " + where), 1) << s.client->log();
        EXPECT_EQ(countLinesStarting(*s.client, "TLS established with " + where + " : " + c.version + ", "),
                  1)
            << s.client->log();
        EXPECT_EQ(front.handshakes(), 1);
        EXPECT_EQ(front.serverName(), c.sni);

        if (c.serverCloses) {
            s.server.closeConnection();
            expectFailureExit(*s.client, "Failed to receive packet type: ");
            EXPECT_EQ(countLines(*s.client, "Failed to receive packet type: connection closed by server"), 1);
        } else {
            s.client->terminate();
            expectCleanExit(*s.client);
        }
        const std::string in = front.wireFromClients(), out = front.wireToClients();
        // TLS handshake records both ways, then data that says nothing.
        ASSERT_GE(in.size(), 5u);
        ASSERT_GE(out.size(), 5u);
        EXPECT_EQ(in.substr(0, 2), std::string("\x16\x03", 2));
        EXPECT_EQ(out.substr(0, 2), std::string("\x16\x03", 2));
        EXPECT_FALSE(contains(in, std::string(GREETING, HANDSHAKE_LEN)));
        EXPECT_FALSE(contains(out, std::string(SERVER_REPLY, HANDSHAKE_LEN)));
        EXPECT_FALSE(contains(out, kTitle));
        EXPECT_FALSE(contains(out, "Sky 3"));
        // More than the plaintext's 40000 bytes of sound went by.
        EXPECT_GT(out.size(), 40000u);
    }
}

// Each way to refuse a server ends start-up with one line that names the
// cause, status 255, and no greeting sent to the game server (the front
// never connects to it).
TEST_F(Tls, RefusedServerEndsStartUpWithItsCause) {
    enum Server { FRONT, FRONT_TLS_1_1, PLAIN_ANSWERS, PLAIN_CLOSES };
    struct Case {
        const char* name;
        Server server;
        const Certificate* cert;  // the front's
        std::string host;
        std::string ca;  // VELLITOR_TLS_CA; "": the system's store alone
        std::string cause;
    };
    const std::string missing = dir_ + "/missing.pem";
    const Case cases[] = {
        {"not trusted", FRONT, &local_, "localhost", "",
         verifyFailure(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
        {"trusted, another's name", FRONT, &elsewhere_, "localhost", elsewhere_.cert,
         verifyFailure(X509_V_ERR_HOSTNAME_MISMATCH)},
        {"trusted, no such address", FRONT, &elsewhere_, "127.0.0.1", elsewhere_.cert,
         verifyFailure(X509_V_ERR_IP_ADDRESS_MISMATCH)},
        {"trusted, another's certificate", FRONT, &elsewhere_, "localhost", local_.cert,
         verifyFailure(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
        {"TLS 1.1 alone", FRONT_TLS_1_1, &local_, "localhost", local_.cert, "tlsv1 alert protocol version"},
        {"no such file to trust", FRONT, &local_, "localhost", missing,
         "cannot load VELLITOR_TLS_CA=" + missing + ": " + std::strerror(ENOENT)},
        {"plaintext server that answers", PLAIN_ANSWERS, nullptr, "127.0.0.1", local_.cert,
         "not a TLS server (wrong version number)"},
        {"plaintext server that hangs up", PLAIN_CLOSES, nullptr, "127.0.0.1", local_.cert,
         "connection closed by server during the TLS handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        std::unique_ptr<kit::TlsFront> front;
        std::uint16_t port = s.server.port();
        if (c.server == FRONT || c.server == FRONT_TLS_1_1) {
            front = std::make_unique<kit::TlsFront>(s.server.port(), c.cert->cert, c.cert->key,
                                                    c.server == FRONT_TLS_1_1 ? TLS1_1_VERSION : 0);
            port = front->port();
        }
        launchTls(s, c.host, port, c.ca);
        if (c.server == PLAIN_ANSWERS) {
            // A plaintext game server, which answers as soon as it has three bytes.
            ASSERT_TRUE(s.server.accept());
            ASSERT_TRUE(s.server.recv(HANDSHAKE_LEN));
            ASSERT_TRUE(s.server.send(proto::serverHello(Session::kWidth, Session::kHeight)));
        } else if (c.server == PLAIN_CLOSES) {
            ASSERT_TRUE(s.server.accept());
            ASSERT_TRUE(s.server.recv(HANDSHAKE_LEN));
            // Read the rest of the hello, so that the close is an orderly one.
            while (s.server.recv(1, 200ms)) {
            }
            s.server.closeConnection();
        }
        const std::string line =
            "Failed to start TLS with " + c.host + ":" + std::to_string(port) + " : " + c.cause;
        expectFailureExit(*s.client, "Failed to start TLS with ");
        EXPECT_EQ(countLines(*s.client, line), 1) << s.client->log();
        EXPECT_EQ(countLinesStarting(*s.client, "Handshake successful!"), 0);
        if (front) {
            EXPECT_EQ(front->handshakes(), 0);
            // The front never connected to the game server.
            EXPECT_FALSE(s.server.accept(100ms));
        }
    }
}
