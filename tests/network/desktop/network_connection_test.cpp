// The desktop's connection under a headless application object, against the test server.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>

#include "network/desktop/network_connection.h"
#include "server_fixture.h"

namespace {

// Qt allows one application object per process, so every test shares this one, built on the first
// call. QCoreApplication keeps references to argc and argv, so both are static and live as long as
// it does.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Signals and socket work move on only while events are processed on this thread, so the tests
// wait here and not in a sleep. The condition is tested before the clock, so one that already
// holds succeeds whatever the limit. The clock is read only between passes, so a wait can overrun
// a little.
bool runUntil(const std::function<bool()>& condition, int milliseconds) {
    application();
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

NetworkConnection::Settings settingsFor(int port) {
    return NetworkConnection::Settings{true, "127.0.0.1", port, "/share"};
}

TEST(NetworkConnection, ConnectsSubmitsAndReadsReplies) {
    application();
    network_test::ServerProcess server;
    NetworkConnection connection(VersionNumber{2, 3, 0, -1});
    int connected = 0;
    QObject::connect(&connection, &NetworkConnection::connected, [&] { ++connected; });
    EXPECT_EQ(connection.getServerVersion(), -1);  // not connected: not sent, the id is used up
    connection.applySettings(settingsFor(server.port()));
    // Counting the signals, where a flag would do for one, lets the same counter prove the later
    // reconnect by reaching 2.
    ASSERT_TRUE(runUntil([&] { return connected == 1; }, 10000));
    EXPECT_EQ(connection.host(), "127.0.0.1");

    NetworkTask task;
    task.name = "Marker";
    task.params = Json::Value(Json::objectValue);
    task.targets = {Json::Value(1), Json::Value(2)};
    const int create = connection.createBatch("proj", {task});
    // The number includes ids spent earlier: the call made before connecting took one although it
    // was never sent.
    EXPECT_EQ(create, 3);
    const int find = connection.findBatch("proj");
    EXPECT_EQ(find, 4);
    Json::Value first;
    // A null reply means nothing has arrived yet. Reading takes the reply out of the connection,
    // so the condition has to store it while testing it.
    ASSERT_TRUE(runUntil([&] { return !(first = connection.readReply()).isNull(); }, 10000));
    EXPECT_EQ(first["id"].asInt(), create);
    EXPECT_EQ(NetworkConnection::replyBatchId(first), 1);
    Json::Value second;
    ASSERT_TRUE(runUntil([&] { return !(second = connection.readReply()).isNull(); }, 10000));
    EXPECT_EQ(second["id"].asInt(), find);  // the test server knows no findBatch
    // This reply answers a request the server rejected, so it carries the request's id but no
    // batch id, which reads as -1.
    EXPECT_EQ(NetworkConnection::replySignedBatchId(second), -1);
    EXPECT_TRUE(connection.readReply().isNull());

    // Another root path reconnects.
    int dropped = 0;
    QObject::connect(&connection, &NetworkConnection::disconnected, [&] { ++dropped; });
    NetworkConnection::Settings moved = settingsFor(server.port());
    // Host and port stay the same, so the root path alone has to cause the second connect.
    moved.rootPath = "/other";
    connection.applySettings(moved);
    ASSERT_TRUE(runUntil([&] { return connected == 2; }, 10000));
    moved.enable = false;
    connection.applySettings(moved);
    // Disabling takes effect inside applySettings: no events are processed between the call and
    // these checks.
    EXPECT_FALSE(connection.isConnected());
    EXPECT_TRUE(connection.host().isEmpty());
}

TEST(NetworkConnection, RefusesOtherVersions) {
    application();
    network_test::ServerProcess server;  // version 2.3.2
    testing::internal::CaptureStderr();
    {
        // The minor version differs here, 2.2 against 2.3, and that is refused. The other tests
        // connect as 2.3.0 to a 2.3.2 server, so a different last number is accepted.
        NetworkConnection connection(VersionNumber{2, 2, 9, -1});
        bool connected = false;
        int dropped = 0;
        QObject::connect(&connection, &NetworkConnection::connected, [&] { connected = true; });
        QObject::connect(&connection, &NetworkConnection::disconnected, [&] { ++dropped; });
        connection.applySettings(settingsFor(server.port()));
        // Refused, then asked again about once a second.
        EXPECT_TRUE(runUntil([&] { return dropped >= 2; }, 10000));
        EXPECT_FALSE(connected);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Incompatible server version: 2.3.2\n"), std::string::npos) << errors;
}

TEST(NetworkConnection, PresentsTheSharedToken) {
    application();
    network_test::ServerProcess server({}, "t0ken");
    // The variable is set only around the constructor. The connection must therefore read it
    // there, as it is gone before applySettings runs, and the second connection below starts
    // without it.
    setenv("CORVANTIS_NETWORK_TOKEN", "t0ken", 1);
    NetworkConnection withToken(VersionNumber{2, 3, 0, -1});
    unsetenv("CORVANTIS_NETWORK_TOKEN");
    bool connected = false;
    QObject::connect(&withToken, &NetworkConnection::connected, [&] { connected = true; });
    withToken.applySettings(settingsFor(server.port()));
    EXPECT_TRUE(runUntil([&] { return connected; }, 10000));

    testing::internal::CaptureStderr();
    NetworkConnection without(VersionNumber{2, 3, 0, -1});
    bool refused = false;
    QObject::connect(&without, &NetworkConnection::disconnected, [&] { refused = true; });
    without.applySettings(settingsFor(server.port()));
    EXPECT_TRUE(runUntil([&] { return refused; }, 10000));
    without.applySettings(NetworkConnection::Settings());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't query server version"), std::string::npos);
}

}  // namespace
