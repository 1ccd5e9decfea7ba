// The broker module's globals and utilities: the member lookup in parsed
// commands, the message counters, thread creation, time stamps and flags.
#include "broker/common/broker_globals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

// Owns one parsed cJSON tree for the scope of a test and frees it on destruction; root is null
// when the text fails to parse, so each test asserts it before use.
struct Json {
    explicit Json(const std::string& text) : root(cJSON_ParseWithLength(text.data(), text.size())) {}
    ~Json() { cJSON_Delete(root); }
    cJSON* root;
};

}  // namespace

// With two elements in the machine array, only the first element's members come back ("A" and 1),
// and each found member makes the call return 1.
TEST(BrokerGlobals, FindItemArrayTakesTheFirstMatchingMemberOfTheFirstElement) {
    Json cmd(R"({"command":"monitor","machine":[{"id":"A","port":1},{"id":"B","port":2}]})");
    ASSERT_NE(cmd.root, nullptr);
    cJSON* machine = cJSON_GetObjectItemCaseSensitive(cmd.root, "machine");
    char id[16] = "unset";
    int port = -7;
    EXPECT_EQ(findItemArray(machine, "id", cJSON_String, id, sizeof id), 1);
    EXPECT_STREQ(id, "A");
    EXPECT_EQ(findItemArray(machine, "port", cJSON_Number, &port, sizeof port), 1);
    EXPECT_EQ(port, 1);

    // Each case gives a document, the member name and wanted cJSON type, the expected found flag,
    // and the expected value as text.
    struct Case {
        const char* json;
        const char* name;
        int type;
        int found;
        const char* text;  // the string found, or the number as text
    };
    // The cases show a member of the wrong type being passed over for a later one of the right
    // type, "ID" matching "id", a missing member or an empty array giving 0, and the 8-byte limit:
    // "1234567" plus its terminator fits, "12345678" is refused.
    const Case cases[] = {
        // A member of the wrong type is skipped.
        {R"({"x":{"port":"80","port":7}})", "port", cJSON_Number, 1, "7"},
        {R"({"x":{"port":7,"port":"80"}})", "port", cJSON_String, 1, "80"},
        {R"({"x":{"id":"m1"}})", "ID", cJSON_String, 1, "m1"},
        {R"({"x":{"other":"m1"}})", "id", cJSON_String, 0, ""},
        {R"({"x":[]})", "id", cJSON_String, 0, ""},
        // Exactly fills the 8-byte destination with its terminator.
        {R"({"x":{"id":"1234567"}})", "id", cJSON_String, 1, "1234567"},
        // One more character does not fit: refused, not shortened.
        {R"({"x":{"id":"12345678"}})", "id", cJSON_String, 0, ""},
        {R"({"x":{"id":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})", "id",
         cJSON_String, 0, ""},
    };
    // For numbers, the untouched -7 sentinel shows a miss; for strings, a '#' still in the first
    // byte shows that a refusal wrote nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Json j(c.json);
        ASSERT_NE(j.root, nullptr);
        // A guard after the 8 bytes shows any write beyond them.
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        int num = -7;
        int found = c.type == cJSON_Number ? findItemArray(j.root, c.name, c.type, &num, sizeof num)
                                           : findItemArray(j.root, c.name, c.type, buf, 8);
        EXPECT_EQ(found, c.found);
        if (c.type == cJSON_Number) {
            EXPECT_EQ(std::to_string(num), found ? std::string(c.text) : "-7");
        } else if (found) {
            EXPECT_STREQ(buf, c.text);
        } else {
            EXPECT_EQ(buf[0], '#');
        }
        // Bytes 8 to 15 must keep their '#' in every case, so any write past the 8-byte size
        // passed in fails the test.
        for (size_t i = 8; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#');
    }
    // A null item counts as a miss and gives 0.
    int n = 0;
    EXPECT_EQ(findItemArray(nullptr, "id", cJSON_Number, &n, sizeof n), 0);
}

TEST(BrokerGlobals, CountersCountEveryIncrementOfConcurrentThreads) {
    // The counter is global and may already be nonzero, so only the growth from this starting
    // value is checked: two threads adding 1000 each give 2000.
    uint64_t start = nEchoCount.value.load();
    auto work = [] {
        for (int i = 0; i < 1000; ++i) nEchoCount.increment();
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(nEchoCount.value.load() - start, 2000u);
    // increment returns the new value, which is 1 only if nothing earlier in the process has
    // counted on nMonitCount.
    EXPECT_EQ(nMonitCount.increment(), 1u);
    // printable keeps the low 32 bits: 2^32 + 5 gives 5.
    EXPECT_EQ(BrokerMessageCounter::printable((1ull << 32) + 5), 5);
    // The two counters must fall in different 64-byte blocks, so their addresses divided by 64
    // differ.
    EXPECT_NE(reinterpret_cast<uintptr_t>(&nMonitCount) / 64, reinterpret_cast<uintptr_t>(&nEchoCount) / 64);
}

TEST(BrokerGlobals, CreateThreadRunsTheFunctionDetached) {
    // Static so that the captureless lambda, which converts to the plain function pointer
    // createThread takes, can reach them, and so that they outlive the detached thread.
    static std::atomic<int> ran{0};
    static int argument = 42;
    auto fn = [](void* arg) -> void* {
        ran.store(*static_cast<int*>(arg));
        return nullptr;
    };
    int id = createThread(&argument, fn);
    EXPECT_GE(id, 0);
    // The detached thread is never joined, so the test polls for up to about 5000 ms until it has
    // stored the argument.
    for (int i = 0; i < 5000 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), 42);
}

TEST(BrokerGlobals, TimeStampsAndFlags) {
    unsigned long long ns = 0, ms = 0, d = 0;
    // time() reads a coarse clock that can lag the precise one the stamps
    // read by up to a tick, across a second's edge too: a second of room.
    unsigned long long before = static_cast<unsigned long long>(time(nullptr)) - 1;
    // Each stamp both returns its value and stores it through the pointer; divided by 10^9 or
    // 1000, it must fall inside the widened time() window.
    EXPECT_EQ(timenow(&ns), ns);
    EXPECT_EQ(timenow_ftime(&ms), ms);
    unsigned long long after = static_cast<unsigned long long>(time(nullptr)) + 1;
    EXPECT_GE(ns / 1000000000ULL, before);
    EXPECT_LE(ns / 1000000000ULL, after);
    EXPECT_GE(ms / 1000ULL, before);
    EXPECT_LE(ms / 1000ULL, after);
    // The difference is the first value minus the second, stored and returned: 5000 - 1200 = 3800.
    EXPECT_EQ(timediff(&d, 5000, 1200), 3800u);
    EXPECT_EQ(d, 3800u);

    // The flags start cleared, the type at 0 and the monitor context null; each server_info setter
    // then writes its global so that the change is seen directly.
    EXPECT_FALSE(_isElastic || _isSpofless || _isDynamicBalancing || _isElasticSpofless || _isSpoflessMaster);
    EXPECT_EQ(elastic_application_type, 0);
    EXPECT_EQ(ctxZEPRASendMonitor, nullptr);
    server_info::setElastic(true);
    server_info::setSpofless(true);
    server_info::setDynamicBalancing(true);
    server_info::setElasticSpofless(true);
    server_info::setSpoflessMaster(true);
    server_info::setElasticApplicationType(2);
    EXPECT_TRUE(_isElastic && _isSpofless && _isDynamicBalancing && _isElasticSpofless && _isSpoflessMaster);
    EXPECT_EQ(elastic_application_type, 2);
}
