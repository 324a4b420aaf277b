#include <gtest/gtest.h>

#include "harness.h"

using namespace vtest;
namespace wire = vellitor::wire;

TEST(Smoke, HandshakeDrawRefreshQuit) {
    TestServer server;
    auto client = server.launch();
    ASSERT_TRUE(server.handshake(64, 48));
    ASSERT_TRUE(client->waitForLog("Handshake successful!"));
    ASSERT_TRUE(server.send(wire::fillScreen({10, 20, 30})));
    ASSERT_TRUE(server.send(wire::refresh()));
    auto ka = server.recv(1);
    ASSERT_TRUE(ka);
    EXPECT_EQ((*ka)[0], KEEP_ALIVE);
    auto frame = client->waitForFrame(1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 64);
    EXPECT_EQ(frame->count(Pixel{10, 20, 30}), 64 * 48);
    client->terminate();
    auto st = client->waitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
}
