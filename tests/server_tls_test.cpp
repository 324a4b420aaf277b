// The server library's TLS (ServerOptions::tlsCertificate and tlsKey): the
// real client plays over it with the certificate trusted, beside plaintext
// players on the same port, and a capture of the loopback traffic shows
// neither the greeting nor the window title. Hostile TLS peers (a
// ClientHello and then nothing, garbage in a handshake record, plaintext to
// a TLS-only server) are closed by the gate like any bad greeting while a
// player plays.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kit/capture.h"
#include "kit/fake_client.h"
#include "kit/net.h"
#include "kit/tls_front.h"
#include "vellitor/server.h"

namespace vs = vellitor;
using namespace vtest;
using namespace std::chrono_literals;

namespace {

const std::string kTitle = "Secret sky - score 4711";
constexpr vs::Color kSky{20, 40, 60}, kBox{250, 10, 10};

class ServerTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() / ("vellitor-server-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        cert_ = kit::selfSignedCertificate(dir_.string(), "local", "localhost", "DNS:localhost,IP:127.0.0.1");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    void SetUp() override { ASSERT_FALSE(cert_.cert.empty()) << "openssl req could not make a certificate"; }

    vs::ServerOptions options() const {
        vs::ServerOptions o;
        o.width = 64;
        o.height = 48;
        o.tlsCertificate = cert_.cert;
        o.tlsKey = cert_.key;
        return o;
    }

    // Serves a game that titles its window and draws a box on the sky.
    void serve(vs::ServerOptions o) {
        server_ = std::make_unique<vs::Server>(o);
        server_->onError([this](const std::string&, const vs::Error& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(e.what());
        });
        serving_ = std::thread([this] {
            server_->run([](vs::Session& player) {
                player.setWindowTitle(kTitle);
                player.setFrameRate(30);
                for (;;) {
                    player.fillScreen(kSky);
                    player.fillRect(8, 8, 16, 16, kBox);
                    player.present();
                }
            });
        });
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (serving_.joinable()) serving_.join();
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

    static std::filesystem::path dir_;
    static kit::Certificate cert_;
    std::unique_ptr<vs::Server> server_;
    std::thread serving_;
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

std::filesystem::path ServerTls::dir_;
kit::Certificate ServerTls::cert_;

// A plain connection to the port, and bytes sent on it.
kit::Connection connectTo(std::uint16_t port) { return kit::Connection(kit::connectLoopback(port)); }
bool send(kit::Connection& c, const std::string& bytes) { return c.send(bytes.data(), bytes.size()); }

TEST_F(ServerTls, TheClientPlaysOverTlsBesidePlaintextAndTheWireShowsNothing) {
    serve(options());
    const std::string port = std::to_string(server_->port());

    // Not told to trust the certificate: refused with its cause.
    {
        Client untrusting({"tls:localhost", port});
        auto status = untrusting.waitExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited && status->code == 255) << *status;
        EXPECT_TRUE(untrusting.waitForLog("certificate verify failed", 1s)) << untrusting.log();
        EXPECT_TRUE(waitUntil([&] { return server_->stats().badGreetings == 1; }))
            << "the refused handshake was not counted";
    }

    kit::LoopbackCapture capture(server_->port());
    ASSERT_TRUE(capture.live()) << "tshark saw nothing on lo";
    {
        ClientOptions trusting;
        trusting.env["VELLITOR_TLS_CA"] = cert_.cert;
        Client player({"tls:localhost", port}, trusting);
        auto frame = player.waitForFrame(3);
        ASSERT_TRUE(frame) << player.log();
        EXPECT_EQ(frame->at(1, 1), (Pixel{kSky.r, kSky.g, kSky.b}));
        EXPECT_EQ(frame->at(10, 10), (Pixel{kBox.r, kBox.g, kBox.b}));
        EXPECT_TRUE(player.waitForLog("TLS established")) << player.log();
        player.terminate();
        EXPECT_TRUE(player.waitExit());
    }
    const std::string wire = capture.stop();
    EXPECT_GT(wire.size(), 1000u) << "the capture holds next to nothing";  // a handshake is more
    EXPECT_NE(wire.find(std::string("\x16\x03", 2)), std::string::npos) << "no TLS handshake record";
    EXPECT_EQ(wire.find(vs::protocol::GREETING), std::string::npos) << "the greeting crossed in plaintext";
    EXPECT_EQ(wire.find(kTitle), std::string::npos) << "the title crossed in plaintext";

    // Plaintext on the same port still plays.
    kit::FakeClient plain(server_->port());
    EXPECT_TRUE(waitUntil([&] { return plain.frameCount() > 3; }));
    EXPECT_EQ(plain.title(), kTitle);
    EXPECT_EQ(server_->stats().joined, 2u);
}

// The first flight of a TLS client: its ClientHello, made with OpenSSL over
// memory, to send by hand.
std::string clientHello() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());  // wants the server's answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

TEST_F(ServerTls, HostilePeersAreClosedByTheGateWhileAPlayerPlays) {
    vs::ServerOptions o = options();
    o.tuning.handshakeTimeout = 500ms;
    serve(o);
    kit::FakeClient player(server_->port());
    ASSERT_TRUE(waitUntil([&] { return player.frameCount() > 0; }));

    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 40u);
    ASSERT_EQ(hello[0], '\x16');

    // Many that say hello and then nothing: each is closed at the
    // handshake's deadline, and the player plays on meanwhile.
    std::vector<kit::Connection> idle;
    for (int i = 0; i < 50; i++) {
        idle.push_back(connectTo(server_->port()));
        ASSERT_TRUE(idle.back().open());
        ASSERT_TRUE(send(idle.back(), hello));
    }
    const std::size_t before = player.frameCount();
    for (auto& peer : idle) EXPECT_TRUE(peer.waitPeerClosed());
    EXPECT_GT(player.frameCount(), before + 5) << "the player stalled behind the idle handshakes";
    EXPECT_TRUE(waitUntil([&] { return server_->stats().slowGreetings == 50; })) << server_->stats().slowGreetings;

    // Garbage where a handshake was due, and a record cut short by a close.
    kit::Connection garbage = connectTo(server_->port());
    ASSERT_TRUE(send(garbage, std::string("\x16\x03\x01\x00\x20", 5) + std::string(32, 'x')));
    EXPECT_TRUE(garbage.waitPeerClosed());
    {
        kit::Connection cut = connectTo(server_->port());
        ASSERT_TRUE(send(cut, hello.substr(0, 20)));
    }
    EXPECT_TRUE(waitUntil([&] { return server_->stats().badGreetings == 2; })) << server_->stats().badGreetings;
    EXPECT_TRUE(waitUntil([&] {
        for (const std::string& e : errors())
            if (e.find("TLS handshake failed") != std::string::npos) return true;
        return false;
    })) << "no error named the failed handshake";
    EXPECT_FALSE(player.closedByServer());
    EXPECT_EQ(server_->stats().players, 1);
}

TEST_F(ServerTls, OnlyTlsRefusesPlaintextAndTheOptionsAreChecked) {
    vs::ServerOptions o = options();
    o.tlsOnly = true;
    serve(o);
    kit::Connection plain = connectTo(server_->port());
    ASSERT_TRUE(send(plain, vs::protocol::GREETING));
    EXPECT_TRUE(plain.waitPeerClosed());
    EXPECT_TRUE(waitUntil([&] { return server_->stats().badGreetings == 1; }));
    EXPECT_TRUE(waitUntil([&] {
        auto e = errors();
        return !e.empty() && e.back().find("plaintext to a server that takes TLS only") != std::string::npos;
    }));

    struct Case {
        const char* name;
        std::string cert, key;
        bool only;
    };
    const std::string missing = (dir_ / "missing.pem").string();
    const Case cases[] = {
        {"a certificate without a key", cert_.cert, "", false},
        {"a key without a certificate", "", cert_.key, false},
        {"a certificate that is not there", missing, cert_.key, false},
        {"a key file that holds a certificate", cert_.cert, cert_.cert, false},
        {"TLS only without a certificate", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vs::ServerOptions bad;
        bad.tlsCertificate = c.cert;
        bad.tlsKey = c.key;
        bad.tlsOnly = c.only;
        try {
            vs::Server s(bad);
            ADD_FAILURE() << "taken";
        } catch (const vs::Error& e) {
            EXPECT_EQ(e.code(), vs::ErrorCode::InvalidArgument) << e.what();
        }
    }
}

}  // namespace
