// The rule server's commands: reading "new_service", "del_service" and
// "echo" into the record, what the command thread does with each (which
// function it calls, the answer's bytes), and the "service" command.
#include "broker/common/service_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker/common/broker_globals.h"

namespace {

// Pairs the spofless flag with the application type. Together they decide which extra members the
// reader demands.
struct Modes {
    bool spofless;
    int appType;
};

// Restores the flags and the registered functions after each test.
class ServiceCommands : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Clears both modes, the registered add/delete functions, the recorded calls and the canned
    // result, so no test sees another's global state.
    static void reset() {
        server_info::setElasticSpofless(false);
        server_info::setElasticApplicationType(0);
        siFuncAddNewServer = nullptr;
        siFuncDelServer = nullptr;
        calls().clear();
        result() = 0;
    }
    static void setModes(const Modes& m) {
        server_info::setElasticSpofless(m.spofless);
        server_info::setElasticApplicationType(m.appType);
    }

public:
    struct Call {
        std::string which;
        stNewDelService rec;
    };
    // Function-local statics let the static add and del functions, which are plain function
    // pointers, record into shared storage.
    static std::vector<Call>& calls() {
        static std::vector<Call> v;
        return v;
    }
    static int& result() {
        static int r = 0;
        return r;
    }
    // The record is copied, so a later read into the same stNewDelService does not change what
    // this call saw.
    static int add(stNewDelService* r) {
        calls().push_back({"add", *r});
        return result();
    }
    static int del(stNewDelService* r) {
        calls().push_back({"del", *r});
        return result();
    }
};

// Returns 0 when the body is accepted and -1 when it is refused.
int read(const std::string& body, stNewDelService* rec) { return readNewDelService(body.data(), body.size(), rec); }

const char* kNewM1 =
    R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":7001}]})";

}  // namespace

TEST_F(ServiceCommands, ReaderAcceptsOnlyWholeCommandsInEachMode) {
    const std::string id300(300, 'x');
    struct Case {
        const char* what;
        Modes modes;
        std::string json;
        int result;
    };
    // The cases show what is accepted and refused. Names and values match regardless of case, and
    // services may come before machine. Ports must be JSON integers from 1 to 65535. A
    // 300-character id and a 128-character name are refused. In spofless mode broker_port is
    // required. Type 0 then also needs n_max_connections, and type 1 needs n_max_sessions but not
    // n_sessions. An echo needs no machine or services.
    const Case cases[] = {
        {"plain add", {false, 0}, kNewM1, 0},
        {"plain remove, names and values in capitals", {false, 0},
         R"({"COMMAND":"DEL_SERVICE","Machine":[{"ID":"m1","Port":7000}],"SERVICES":[{"Name":"s1","PORT":7001}]})", 0},
        {"no services", {false, 0}, R"({"command":"new_service","machine":[{"id":"m1","port":7000}]})", -1},
        {"services before machine are read as well", {false, 0},
         R"({"command":"new_service","services":[{"name":"s1","port":7001}],"machine":[{"id":"m1","port":7000}]})",
         0},
        {"machine port 0", {false, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":0}],"services":[{"name":"s1","port":7001}]})", -1},
        // 70000 would be 4464 by its low 16 bits, 65536 would be 0.
        {"machine port 70000", {false, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":70000}],"services":[{"name":"s1","port":7001}]})",
         -1},
        {"service port 65536", {false, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":65536}]})",
         -1},
        {"negative service port", {false, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":-7001}]})",
         -1},
        {"port as a string", {false, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":"7000"}],"services":[{"name":"s1","port":7001}]})",
         -1},
        {"id of 300 characters", {false, 0},
         R"({"command":"new_service","machine":[{"id":")" + id300 +
             R"(","port":7000}],"services":[{"name":"s1","port":7001}]})",
         -1},
        {"name of 128 characters", {false, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"services":[{"name":")" +
             std::string(128, 'n') + R"(","port":7001}]})",
         -1},
        {"no command", {false, 0}, R"({"machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":7001}]})",
         -1},
        {"unknown command", {false, 0}, R"({"command":"drop_service","machine":[{"id":"m1","port":7000}]})", -1},
        {"not JSON", {false, 0}, "{\"command\":\"new_service\"", -1},
        {"spofless without broker_port", {true, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":7001,"n_max_connections":5}]})",
         -1},
        {"spofless Quenta", {true, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],"services":[{"name":"s1","port":7001,"n_max_connections":5}]})",
         0},
        {"spofless Quenta without n_max_connections", {true, 0},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],"services":[{"name":"s1","port":7001}]})",
         -1},
        {"spofless HTTP without n_sessions", {true, 1},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],"services":[{"name":"s1","port":7001,"n_max_sessions":10}]})",
         0},
        {"spofless HTTP without n_max_sessions", {true, 1},
         R"({"command":"new_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],"services":[{"name":"s1","port":7001,"n_sessions":3}]})",
         -1},
        {"echo", {false, 0}, R"({"command":"echo","count":42})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setModes(c.modes);
        stNewDelService rec;
        // Filling the record with 0x5A bytes means a text left unterminated would run to the end
        // of its field and fail the checks below.
        std::memset(&rec, 0x5A, sizeof rec);
        EXPECT_EQ(read(c.json, &rec), c.result);
        // Whatever was refused, both texts stay terminated inside their
        // fields.
        EXPECT_LT(strnlen(rec.machineId, sizeof rec.machineId), sizeof rec.machineId);
        EXPECT_LT(strnlen(rec.serviceName, sizeof rec.serviceName), sizeof rec.serviceName);
    }
}

TEST_F(ServiceCommands, ReaderFillsTheRecordFromTheFirstElements) {
    // This runs in spofless mode with type 1. Only the first machine and service elements are
    // read, so m2 and s2 leave no trace.
    setModes({true, 1});
    stNewDelService rec;
    ASSERT_EQ(read(R"({"command":"new_service","machine":[{"id":"m1","port":7000,"broker_port":9000},{"id":"m2","port":1}],)"
                   R"("services":[{"name":"s1","port":7001,"n_max_sessions":10,"n_sessions":3},{"name":"s2","port":2}]})",
                   &rec),
              0);
    EXPECT_EQ(rec.newService, 1);
    EXPECT_EQ(rec.delService, 0);
    EXPECT_EQ(rec.echoCommand, 0);
    EXPECT_STREQ(rec.machineId, "m1");
    EXPECT_EQ(rec.machinePort, 7000);
    EXPECT_EQ(rec.brokerPort, 9000);
    EXPECT_STREQ(rec.serviceName, "s1");
    EXPECT_EQ(rec.servicePort, 7001);
    EXPECT_EQ(rec.nMaxSessions, 10);
    EXPECT_EQ(rec.nSessions, 3);
    EXPECT_EQ(rec.nMaxConnections, 0);
    // No n_max_connections was sent, so it stays 0, and no extra text is attached.
    EXPECT_EQ(rec.extraText, nullptr);

    setModes({true, 0});
    // The same record is read again in type 0. nMaxSessions drops back to 0, so each read starts
    // from a clean record rather than keeping earlier values.
    ASSERT_EQ(read(R"({"command":"del_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],)"
                   R"("services":[{"name":"s1","port":7001,"n_max_connections":50}]})",
                   &rec),
              0);
    EXPECT_EQ(rec.delService, 1);
    EXPECT_EQ(rec.nMaxConnections, 50);
    EXPECT_EQ(rec.nMaxSessions, 0);
}

TEST_F(ServiceCommands, EchoCountIsTheFirstNumberCountAfterTheCommand) {
    struct Case {
        const char* json;
        int count;
    };
    // A count counts only when it is a number that follows the command. "ECHO" is still an echo
    // but has no count, so the result is -1. A count before the command, or a count given as a
    // string, also gives -1.
    const Case cases[] = {
        {R"({"command":"echo","count":42})", 42},
        {R"({"command":"ECHO"})", -1},
        {R"({"count":5,"command":"echo"})", -1},
        {R"({"command":"echo","other":1,"count":7})", 7},
        {R"({"command":"echo","count":"9"})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        stNewDelService rec;
        ASSERT_EQ(read(c.json, &rec), 0);
        EXPECT_EQ(rec.echoCommand, 1);
        EXPECT_EQ(rec.echoCount, c.count);
    }
}

TEST_F(ServiceCommands, ValidAddAndRemoveCallTheirFunctionOnceAndAnswerByteExact) {
    siFuncAddNewServer = add;
    siFuncDelServer = del;
    stNewDelService rec;
    bool echo = true;
    int r = read(kNewM1, &rec);
    // The answer's body is 36 bytes: `{"command":"new_service","status":1}`. "del_service" has the
    // same length, so that answer is 36 bytes too. echo is cleared for a non-echo command.
    EXPECT_EQ(carryOutCommand(r, &rec, true, &echo),
              "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"new_service\",\"status\":1}");
    EXPECT_FALSE(echo);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].which, "add");
    EXPECT_STREQ(calls()[0].rec.machineId, "m1");
    EXPECT_EQ(calls()[0].rec.machinePort, 7000);
    EXPECT_STREQ(calls()[0].rec.serviceName, "s1");
    EXPECT_EQ(calls()[0].rec.servicePort, 7001);

    // A failing function gives status 0.
    result() = -5;
    r = read(R"({"command":"del_service","machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":7001}]})",
             &rec);
    EXPECT_EQ(carryOutCommand(r, &rec, true, &echo),
              "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"del_service\",\"status\":0}");
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].which, "del");
}

TEST_F(ServiceCommands, RejectedOrUnregisteredCommandsCallNothingAndAnswerStatusZero) {
    // Without registered functions.
    stNewDelService rec;
    bool echo = true;
    // Without registered functions the command is still read, but it is answered as status 0.
    int r = read(kNewM1, &rec);
    EXPECT_EQ(carryOutCommand(r, &rec, true, &echo),
              "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"new_service\",\"status\":0}");

    // Registered, and would report success: a command the reader refused
    // (partial record: no services, an over-long id, port 70000) must not
    // reach them.
    siFuncAddNewServer = add;
    siFuncDelServer = del;
    result() = 0;
    // Each body here is refused, or answered as an echo, and none may reach add or del even though
    // they would report success. The list covers: no services, an over-long id, port 70000, an
    // echo named after an add, two commands, the same member twice under different case, and a
    // second machine array.
    const std::string refused[] = {
        R"({"command":"new_service","machine":[{"id":"m1","port":7000}]})",
        R"({"command":"new_service","machine":[{"id":")" + std::string(300, 'i') +
            R"(","port":7000}],"services":[{"name":"s1","port":7001}]})",
        R"({"command":"del_service","machine":[{"id":"m1","port":70000}],"services":[{"name":"s1","port":7001}]})",
        // An echo that also names an add is answered as an echo.
        R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"command":"echo","count":3})",
        // Two commands, or a member named twice: ambiguous, refused whole.
        R"({"command":"echo","command":"del_service","machine":[{"id":"m1","port":7000}],)"
        R"("services":[{"name":"s1","port":7001}]})",
        R"({"command":"echo","command":"new_service","machine":[{"id":"m1","port":7000}],)"
        R"("services":[{"name":"s1","port":7001}]})",
        R"({"command":"del_service","command":"new_service","machine":[{"id":"m1","port":7000}],)"
        R"("services":[{"name":"s1","port":7001}]})",
        R"({"command":"new_service","machine":[{"id":"m1","port":7000,"Port":7002}],)"
        R"("services":[{"name":"s1","port":7001}]})",
        R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":7001}],)"
        R"("machine":[{"id":"m2","port":7000}]})",
    };
    for (const std::string& json : refused) {
        SCOPED_TRACE(json);
        r = read(json, &rec);
        // carryOutCommand gets the reader's result even when that result is -1. The answer must
        // then carry status 0 or be an echo.
        std::string answer = carryOutCommand(r, &rec, true, &echo);
        EXPECT_TRUE(answer.find("\"status\":0}") != std::string::npos || answer.find("\"echo\"") != std::string::npos)
            << answer;
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceCommands, EchoAndNonCommandsAreAnsweredWithTheEchoOnlyWhenConnected) {
    struct Case {
        const char* json;
        bool connected;
        std::string answer;
    };
    // The echo's count is copied into the answer: 42 gives 29 bytes, -1 also gives 29, and 0 gives
    // 28. A body that is not JSON is answered as an echo with count 0. Without a connection the
    // answer is empty, but the echo flag is still set.
    const Case cases[] = {
        {R"({"command":"echo","count":42})", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n{\"command\":\"echo\",\"count\":42}"},
        {R"({"command":"echo"})", true, "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n{\"command\":\"echo\",\"count\":-1}"},
        {R"({"command":"echo","count":42})", false, ""},
        {"not json", true, "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n{\"command\":\"echo\",\"count\":0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        stNewDelService rec;
        bool echo = false;
        int r = read(c.json, &rec);
        EXPECT_EQ(carryOutCommand(r, &rec, c.connected, &echo), c.answer);
        EXPECT_TRUE(echo);
    }
}

TEST_F(ServiceCommands, ServiceCommandGivesThePortAndABoundedMachineId) {
    struct Case {
        std::string json;
        size_t size;
        int port;
        const char* id;  // null: buffer untouched
    };
    // The port may be given as an integer or as a digit string. 70000, "70a", "-1", a missing port
    // and another command all give -1, but the id is still copied. A malformed body or a
    // duplicated service_port leaves the buffer untouched.
    const Case cases[] = {
        {R"({"command":"service","machine_id":"m1","service_port":7001})", 16, 7001, "m1"},
        {R"({"service_port":"7001","machine_id":"m1","command":"SERVICE"})", 16, 7001, "m1"},
        {R"({"command":"service","machine_id":"m1","service_port":"70000"})", 16, -1, "m1"},
        {R"({"command":"service","machine_id":"m1","service_port":70000})", 16, -1, "m1"},
        {R"({"command":"service","machine_id":"m1","service_port":"70a"})", 16, -1, "m1"},
        {R"({"command":"service","machine_id":"m1","service_port":"-1"})", 16, -1, "m1"},
        {R"({"command":"service","machine_id":"m1"})", 16, -1, "m1"},
        {R"({"command":"other","machine_id":"m1","service_port":7001})", 16, -1, "m1"},
        // Fills the buffer exactly, then one character more than it holds.
        {R"({"command":"service","machine_id":"123456789012345","service_port":7001})", 16, 7001, "123456789012345"},
        {R"({"command":"service","machine_id":"1234567890123456","service_port":7001})", 16, -1, nullptr},
        {"[1,2", 16, -1, nullptr},
        {R"({"command":"service","machine_id":"m1","service_port":7001,"service_port":7002})", 16, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The buffer has 24 bytes filled with '#' and a terminator in the last byte. With a size
        // of 16, that leaves 7 sentinel bytes past the limit to prove that nothing was written
        // beyond the given size.
        char buf[24];
        std::memset(buf, '#', sizeof buf);
        buf[sizeof buf - 1] = 0;
        EXPECT_EQ(readServiceCommand(c.json.data(), c.json.size(), buf, c.size), c.port);
        if (c.id != nullptr)
            EXPECT_STREQ(buf, c.id);
        else
            EXPECT_EQ(std::string(buf, c.size), std::string(c.size, '#'));
        // Nothing past the given size is ever written.
        EXPECT_EQ(std::string(buf + c.size, sizeof buf - 1 - c.size), std::string(sizeof buf - 1 - c.size, '#'));
    }
}
