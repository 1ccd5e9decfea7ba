// Balance answers read in their strict order, with one dispatch per valid
// list and none otherwise; the echo messages the threads send.
#include "broker/common/balance_answer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/common/broker_globals.h"
#include "nmb/protocols/http_message.h"

namespace {

struct Dispatch {
    std::string command;
    std::vector<std::string> list;
};
std::vector<Dispatch>& dispatches() {
    static std::vector<Dispatch> v;
    return v;
}
int record(const char* command, const std::vector<std::string>& list) {
    dispatches().push_back({command, list});
    return 0;
}

int read(const std::string& body, BalanceDispatcher_t d = record) {
    return readBalanceAnswer(body.data(), body.size(), d);
}

}  // namespace

TEST(BalanceAnswer, StrictOrderAndOneDispatchPerValidList) {
    using L = std::vector<std::string>;
    struct Case {
        const char* json;
        int result;
        const char* command;  // dispatched, or null for none
        L list;
    };
    const Case cases[] = {
        {R"({"command":"echo"})", 0, nullptr, {}},
        {R"({"command":"ECHO","sessions":[]})", 0, nullptr, {}},
        {R"({"command":"session_expire","sessions":[{"ip":"10.0.0.1","port":7000,"key":"k1"},)"
         R"({"ip":"10.0.0.2","port":7001,"key":"k2","extra":1}]})",
         0, "session_expire", L{"10.0.0.1:7000:k1", "10.0.0.2:7001:k2"}},
        {R"({"Command":"Session_Enable","Servers":[{"IP":"10.0.0.3","Port":8000},{"ip":"h","port":1}]})", 0,
         "session_enable", L{"10.0.0.3:8000", "h:1"}},
        // One bad element spoils the whole answer.
        {R"({"command":"session_expire","sessions":[{"ip":"10.0.0.1","port":7000,"key":"k1"},)"
         R"({"ip":"10.0.0.2","port":"7001","key":"k2"}]})",
         -1, nullptr, {}},
        {R"({"command":"session_expire","sessions":[{"port":7000,"ip":"10.0.0.1","key":"k1"}]})", -1, nullptr, {}},
        {R"({"command":"session_expire","sessions":[{"ip":"10.0.0.1","port":7000}]})", -1, nullptr, {}},
        {R"({"command":"session_expire","sessions":[{"ip":"10.0.0.1","port":7000,"key":5}]})", -1, nullptr, {}},
        {R"({"command":"session_expire","sessions":[{}]})", -1, nullptr, {}},
        {R"({"command":"session_expire","sessions":[]})", -1, nullptr, {}},
        {R"({"command":"session_expire","other":1,"sessions":[{"ip":"a","port":1,"key":"k"}]})", -1, nullptr, {}},
        {R"({"command":"session_expire"})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[{"ip":"a","port":1},{"ip":7,"port":2}]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[{"ip":"a"}]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":{"ip":"a","port":1}})", -1, nullptr, {}},
        {R"({"servers":[{"ip":"a","port":1}],"command":"session_enable"})", -1, nullptr, {}},
        // One port rule: whole numbers 1-65535, never clipped or rounded.
        {R"({"command":"session_enable","servers":[{"ip":"a","port":65535}]})", 0, "session_enable", L{"a:65535"}},
        {R"({"command":"session_enable","servers":[{"ip":"a","port":70000}]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[{"ip":"a","port":-1}]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[{"ip":"a","port":0}]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[{"ip":"a","port":80.9}]})", -1, nullptr, {}},
        {R"({"command":"session_expire","sessions":[{"ip":"a","port":1e999,"key":"k"}]})", -1, nullptr, {}},
        {R"({"command":"session_expire","sessions":[{"ip":"a","port":65536,"key":"k"}]})", -1, nullptr, {}},
        // A member named twice, at any depth, leaves the answer ambiguous.
        {R"({"command":"echo","command":"session_enable","servers":[{"ip":"a","port":1}]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[{"ip":"a","port":1,"PORT":2}]})", -1, nullptr, {}},
        {R"({"command":"session_enable","servers":[{"ip":"a","port":1}],"servers":[{"ip":"b","port":2}]})", -1,
         nullptr, {}},
        {R"({"command":5})", -1, nullptr, {}},
        {R"({"command":"reboot"})", -1, nullptr, {}},
        {R"({})", -1, nullptr, {}},
        {R"([])", -1, nullptr, {}},
        {"{\"command\":\"echo\"", -1, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        dispatches().clear();
        EXPECT_EQ(read(c.json), c.result);
        if (c.command == nullptr) {
            EXPECT_TRUE(dispatches().empty());
            continue;
        }
        ASSERT_EQ(dispatches().size(), 1u);
        EXPECT_EQ(dispatches()[0].command, c.command);
        EXPECT_EQ(dispatches()[0].list, c.list);
    }
}

TEST(BalanceAnswer, WithoutADispatcherAValidListIsRefused) {
    EXPECT_EQ(read(R"({"command":"session_enable","servers":[{"ip":"a","port":1}]})", nullptr), -1);
    EXPECT_EQ(read(R"({"command":"session_expire","sessions":[{"ip":"a","port":1,"key":"k"}]})", nullptr), -1);
    EXPECT_EQ(read(R"({"command":"echo"})", nullptr), 0);
}

TEST(BalanceAnswer, ReaderTakesTheBodyOfACompleteMessageOnly) {
    stBalanceService arg{nullptr, record};
    Http_Message_t msg;
    const std::string body = R"({"command":"session_enable","servers":[{"ip":"a","port":1}]})";
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    dispatches().clear();
    msg.parse_init();
    msg.parse(whole.data(), static_cast<unsigned>(whole.size() - 5));
    EXPECT_EQ(funcEchoCmdService(whole.data(), 0, &msg, &arg), -1);
    EXPECT_TRUE(dispatches().empty());
    msg.parse(whole.data() + whole.size() - 5, 5);
    ASSERT_TRUE(msg.MessageComplete());
    EXPECT_EQ(funcEchoCmdService(whole.data(), static_cast<unsigned>(whole.size()), &msg, &arg), 0);
    ASSERT_EQ(dispatches().size(), 1u);
    EXPECT_EQ(dispatches()[0].list, std::vector<std::string>{"a:1"});
}

TEST(BalanceAnswer, EchoMessagesAreFramedByKindAndCountsNeverRepeat) {
    std::string echo = echoMessage(false);
    std::string get = echoMessage(true);
    uint64_t base = nEchoCount.value.load();
    EXPECT_EQ(echo, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(27 + std::to_string(base - 1).size()) +
                        "\r\n\r\n{\"command\":\"echo\",\"count\":" + std::to_string(base - 1) + "}");
    EXPECT_EQ(get.substr(0, 16), "GET / HTTP/1.1\r\n");
    EXPECT_NE(get.find("{\"command\":\"echo\",\"count\":" + std::to_string(base) + "}"), std::string::npos);

    // Counts taken by several threads at once are unique.
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 500; ++i) seen[t].push_back(echoMessage(t % 2 == 0));
        });
    for (std::thread& th : threads) th.join();
    std::set<std::string> counts;
    for (const auto& list : seen)
        for (const std::string& m : list) counts.insert(m.substr(m.rfind(':') + 1));
    EXPECT_EQ(counts.size(), 2000u);
}
