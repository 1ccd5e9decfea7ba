// The broker program's connections in a process of their own: a spofless
// master ends with status 99, at once, when it loses a request or command
// connection, and never when it stops or loses another kind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/echo_program.h"
#include "support/http_peer.h"

using test_support::ChildProcess;
using test_support::EchoPeer;
using test_support::HttpPeer;
using test_support::MonitorPeer;
using test_support::PeerConnection;
using test_support::httpResponse;

namespace {

const std::string kStub = test_support::brokerStubProgram();
const std::string kLoader = test_support::brokerStubLoader();
const std::vector<std::string> kMaster = {"--elastic-spofless", "--spofless-master"};

// Waits for a line of the child's output that starts with the text; false when it ended first or the
// time ran out.
bool waitLine(ChildProcess& child, const std::string& wanted, int ms = 20000) {
    std::string line;
    while (child.readLine(line, ms))
        if (line.compare(0, wanted.size(), wanted) == 0) return true;
    return false;
}

// Every further line until the end of the output.
std::vector<std::string> rest(ChildProcess& child) {
    std::vector<std::string> lines;
    std::string line;
    while (child.readLine(line, 20000)) lines.push_back(line);
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& s) {
    for (auto& l : lines)
        if (l == s) return true;
    return false;
}

}  // namespace

// The peer drops the connection after the first exchange (or at once for a
// command connection, which reads from the start).
TEST(BrokerStub, ASpoflessMasterEndsWith99OnlyForALostRequestOrCommandConnection) {
    struct Case {
        const char* type;
        std::vector<std::string> flags;
        int status;  // -1: the program keeps running until told to stop
    } cases[] = {
        {"2", kMaster, 99},
        {"3", kMaster, 99},
        {"1", kMaster, -1},                       // a monitor connection
        {"2", {"--elastic-spofless"}, -1},        // not the master
        {"3", {"--spofless-master"}, -1},         // not elastic spofless
    };
    for (const Case& c : cases) {
        std::string trace = std::string("type ") + c.type;
        for (auto& f : c.flags) trace += " " + f;
        SCOPED_TRACE(trace);
        std::atomic<int> connections{0};
        HttpPeer peer;
        ASSERT_TRUE(peer.start([&](PeerConnection& conn) {
            // The first connection is answered once and dropped; later ones
            // are held open without a word.
            if (++connections == 1) {
                std::string byte;
                test_support::PeerMessage m;
                if (std::string(c.type) == "1") {
                    if (conn.readBytes(byte, 1)) conn.send(httpResponse("{\"command\":\"monitor\"}"));
                } else if (std::string(c.type) == "2") {
                    if (conn.readMessage(m)) conn.send(httpResponse(m.body));
                    conn.readMessage(m, 2000);
                }
                conn.close();
                return;
            }
            conn.waitClosed(60000);
        }));
        ChildProcess child;
        std::vector<std::string> args = {kStub};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"--connect", c.type, "127.0.0.1", std::to_string(peer.port())});
        ASSERT_TRUE(child.start(args, {}, kLoader));
        if (c.status == 99) {
            std::vector<std::string> lines = rest(child);
            EXPECT_EQ(child.wait(20000), 99);
            // Ended at once: no exit handler ran.
            EXPECT_FALSE(has(lines, "ATEXIT"));
            continue;
        }
        ASSERT_TRUE(waitLine(child, "CONNECTED"));
        // The loss was seen and the context reconnected (a monitor after its
        // refresh pause); the program runs on.
        ASSERT_TRUE(peer.waitAccepted(2, 20000));
        child.writeLine("stop");
        std::vector<std::string> lines = rest(child);
        EXPECT_EQ(child.wait(20000), 0);
        EXPECT_TRUE(has(lines, "STOPPED"));
        EXPECT_TRUE(has(lines, "ATEXIT"));
    }
}

// Stopping a spofless master's connections (and its manager) is no loss.
TEST(BrokerStub, StoppingASpoflessMasterNeverEndsWith99) {
    EchoPeer request;
    test_support::RuleServer rules;
    ASSERT_TRUE(request.start());
    ASSERT_TRUE(rules.start());
    ChildProcess child;
    std::vector<std::string> args = {kStub};
    args.insert(args.end(), kMaster.begin(), kMaster.end());
    args.insert(args.end(), {"--connect", "2", "127.0.0.1", std::to_string(request.port()), "--connect", "3",
                             "127.0.0.1", std::to_string(rules.port())});
    ASSERT_TRUE(child.start(args, {}, kLoader));
    ASSERT_TRUE(waitLine(child, "CONNECTED"));
    // Echoes are answered (counting those tried before the connection).
    ASSERT_TRUE(waitLine(child, "REPLY "));
    ASSERT_TRUE(waitLine(child, "REPLY "));
    child.writeLine("stop");
    std::vector<std::string> lines = rest(child);
    EXPECT_EQ(child.wait(20000), 0);
    EXPECT_TRUE(has(lines, "STOPPED"));
    EXPECT_TRUE(has(lines, "ATEXIT"));
}
