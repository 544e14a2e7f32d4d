// Connect, disconnect and resynchronisation of the TCP link against loopback listeners.
#include "commands/tcp_commands.h"
#include "tests/commands/peers.h"
#include "tests/support/fake_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kalvenor {
namespace {

using test::FakeDialogs;
using test::FakeView;
using test::TcpPeer;
using Boxes = std::vector<FakeDialogs::Box>;
using Strings = std::vector<std::string>;

// Exercises tcpConnect, tcpDisconnect and tcpResync against a TcpPeer on loopback whose answer
// function, from silent(), returns no bytes, so only the connection itself matters. The fixture
// writes the peer's port into the port field. connect() opens a link and then clears the log and
// the refresh counter, so each test sees only its own effects. Tests compare log lines,
// FakeDialogs boxes, statusRefreshes and peer.connections() to tell a refused input from a failed
// connection and from a reconnect.
TcpPeer::Answer silent()
{
    return [](const test::Bytes&, int) { return test::Bytes {}; };
}

class TcpConnection : public ::testing::Test
{
protected:
    TcpConnection() { view.texts[WidgetId::TcpPortField] = std::to_string(peer.port()); }

    // An ASSERT in this void helper ends only the helper on failure; the calling test carries on.
    void connect()
    {
        tcpConnect(state, view);
        ASSERT_TRUE(state.tcp.connection);
        view.log.clear();
        view.statusRefreshes = 0;
    }

    // Members are destroyed in reverse order, so view and state, with their open connection, go
    // before the peer stops listening.
    TcpPeer peer {silent()};
    ModbusState state;
    FakeView view;
};

TEST_F(TcpConnection, ConnectLogsHostAndPortAndRefreshes)
{
    tcpConnect(state, view);

    EXPECT_TRUE(state.tcp.connection);
    EXPECT_EQ(view.log, Strings {"TCP verbunden: 127.0.0.1:" + std::to_string(peer.port())});
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
    EXPECT_EQ(view.statusRefreshes, 1);
}

TEST_F(TcpConnection, PortTextsThatAreNotAPositiveNumberOnlyShowTheHint)
{
    connect();
    const auto* open = state.tcp.connection.get();
    // Zero, negative, non-numeric, a 0x prefix (read as 0) and empty all fail the port check. Each
    // shows the hint, and the connection opened by connect() stays the same object.
    for (const char* text : {"0", "-1", "abc", "0x1F6", ""}) {
        view.texts[WidgetId::TcpPortField] = text;
        view.fakeDialogs.boxes.clear();
        tcpConnect(state, view);
        EXPECT_EQ(view.fakeDialogs.boxes, (Boxes {{"Hinweis", "Bitte Host/IP und Port angeben."}}))
            << text;
        EXPECT_EQ(state.tcp.connection.get(), open) << text << ": the open connection moved";
    }
    EXPECT_TRUE(view.log.empty());
    EXPECT_EQ(view.statusRefreshes, 0);
    // Waiting for the first accept and then requiring exactly 1 shows that none of the refused
    // attempts reached the listener.
    EXPECT_TRUE(test::eventually([&] { return peer.connections() >= 1; }));
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(TcpConnection, PortTextIsReadUpToTheFirstNonDigitAndTakesDollarHex)
{
    const std::string port = std::to_string(peer.port());
    char hex[16];
    // Writes "$" followed by the port in upper-case hex, the dollar form tcpConnect parses as hex.
    std::snprintf(hex, sizeof hex, "$%X", static_cast<unsigned>(peer.port()));
    for (const std::string& text : {port + "abc", std::string(hex)}) {
        view.log.clear();
        // No disconnect between iterations; a second tcpConnect while connected still succeeds and
        // logs the address again.
        tcpConnect(state, view);
        EXPECT_TRUE(state.tcp.connection) << text;
        EXPECT_EQ(view.log, Strings {"TCP verbunden: 127.0.0.1:" + port}) << text;
    }
}

TEST_F(TcpConnection, EmptyHostShowsTheHintButOneBlankIsTriedAndFails)
{
    view.texts[WidgetId::TcpHostField] = "";
    tcpConnect(state, view);
    EXPECT_EQ(view.fakeDialogs.boxes, (Boxes {{"Hinweis", "Bitte Host/IP und Port angeben."}}));
    EXPECT_TRUE(view.log.empty());
    EXPECT_EQ(view.statusRefreshes, 0);

    view.fakeDialogs.boxes.clear();
    // A single blank passes the empty check and is used as the host, so the attempt fails. The log
    // shows the blank between ": " and ":".
    view.texts[WidgetId::TcpHostField] = " ";
    tcpConnect(state, view);
    EXPECT_FALSE(state.tcp.connection);
    EXPECT_EQ(
        view.log, Strings {"TCP-Verbindung fehlgeschlagen:  :" + std::to_string(peer.port())});
    EXPECT_EQ(view.fakeDialogs.boxes,
        (Boxes {{"Fehler", "TCP-Verbindung konnte nicht aufgebaut werden."}}));
    EXPECT_EQ(view.statusRefreshes, 1);
}

TEST_F(TcpConnection, FailedConnectWhileConnectedLeavesNoConnection)
{
    connect();
    // The expected failure log shows that connecting to this port fails.
    const int port = test::refusedPort();
    view.texts[WidgetId::TcpPortField] = std::to_string(port);
    tcpConnect(state, view);

    // The earlier working connection is not kept after the failed attempt.
    EXPECT_FALSE(state.tcp.connection);
    EXPECT_EQ(
        view.log, Strings {"TCP-Verbindung fehlgeschlagen: 127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(view.fakeDialogs.boxes,
        (Boxes {{"Fehler", "TCP-Verbindung konnte nicht aufgebaut werden."}}));
    EXPECT_EQ(view.statusRefreshes, 1);
}

TEST_F(TcpConnection, DisconnectLogsAndRefreshesAlsoWithoutAConnection)
{
    connect();
    tcpDisconnect(state, view);
    EXPECT_FALSE(state.tcp.connection);
    // The second call has nothing to close but still logs and refreshes, giving two of each.
    tcpDisconnect(state, view);
    EXPECT_EQ(view.log, (Strings {"TCP getrennt.", "TCP getrennt."}));
    EXPECT_EQ(view.statusRefreshes, 2);
}

TEST_F(TcpConnection, ResyncLogsTheHintAndConnectsAfreshToTheStoredAddress)
{
    connect();
    // A host typed after connecting only counts once the settings are read again.
    view.texts[WidgetId::TcpHostField] = "192.0.2.1";

    // tcpResync connects again to the address stored in state.tcp, not the one in the field. It
    // logs only the hint and leaves the status unrefreshed, and the peer then counts a second
    // connection.
    EXPECT_TRUE(tcpResync(state, view));
    EXPECT_TRUE(state.tcp.connection);
    EXPECT_EQ(view.log,
        Strings {"Hinweis: TCP-Stream neu synchronisieren – Verbindung wird neu aufgebaut..."});
    EXPECT_EQ(view.statusRefreshes, 0);
    EXPECT_TRUE(test::eventually([&] { return peer.connections() >= 2; }));
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(TcpConnection, ResyncThatCannotReconnectReturnsFalseAndLeavesNoConnection)
{
    connect();
    peer.stopListening();

    // With the listener closed the reconnect fails: tcpResync returns false, drops the connection
    // and shows no box, leaving the report to its caller.
    EXPECT_FALSE(tcpResync(state, view));
    EXPECT_FALSE(state.tcp.connection);
    EXPECT_EQ(view.log,
        Strings {"Hinweis: TCP-Stream neu synchronisieren – Verbindung wird neu aufgebaut..."});
    EXPECT_TRUE(view.fakeDialogs.boxes.empty());
}

} // namespace
} // namespace kalvenor
