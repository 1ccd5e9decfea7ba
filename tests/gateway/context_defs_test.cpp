/*
 * Tests the gateway's context tables and formatters: state and evaluate-result names, notification
 * letters, the log-line prefix, the endpoint suffix and the text of a SystemError. Most cases sit
 * at a boundary, where a value just inside the table must get its entry and a value just outside
 * must get the fallback.
 */
#include "gateway/model/context_defs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace gateway;

TEST(ContextDefs, StateNamesAreBoundedAtBothEnds) {
    // The cases bracket the valid states 0..39 from both sides. -1 and INT_MIN lie below and 40
    // and 99 lie above, and all four give STATE_UNKNOWN, so the lookup has to check the lower
    // bound as well as the upper one.
    struct Case { int state; const char* name; } cases[] = {
        {-1, "STATE_UNKNOWN"},
        {-2147483647 - 1, "STATE_UNKNOWN"},
        {0, "ST_DEAD"},
        {1, "ST_PROCESSING_ACCEPT"},
        {4, "ST_NORMAL"},
        {24, "ST_WAITING_RETRY_TIMEOUT"},
        {28, "ST_WAITING_RECOVER_CONNECT"},
        {39, "ST_IDLE"},
        {40, "STATE_UNKNOWN"},
        {99, "STATE_UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.name, contextStateName(c.state)) << c.state;
}

TEST(ContextDefs, FortyDistinctStateNames) {
    std::set<std::string> names;
    for (int i = 0; i < CONTEXT_STATE_COUNT; ++i) {
        std::string n = contextStateName(i);
        // rfind from position 0 can only match at the start, so a result of 0 means the name
        // begins with "ST_". That rules out the STATE_UNKNOWN fallback for every in-range index.
        EXPECT_EQ(0u, n.rfind("ST_", 0)) << i;
        names.insert(n);
    }
    // Forty entries in the set mean no two states share a name, because a duplicate would shrink
    // the set.
    EXPECT_EQ(40u, names.size());
}

TEST(ContextDefs, NotificationLetters) {
    // Only 1 and 5 through 10 have letters. Every other value tried, negative ones included, falls
    // back to 'x'.
    struct Case { int type; char letter; } cases[] = {
        {1, 'C'}, {5, 'A'}, {6, 'N'}, {7, 'V'}, {8, 'I'}, {9, 'P'}, {10, 'R'},
        {0, 'x'}, {2, 'x'}, {3, 'x'}, {4, 'x'}, {11, 'x'}, {-1, 'x'},
    };
    for (const auto& c : cases) EXPECT_EQ(c.letter, notificationLetter(c.type)) << c.type;
}

TEST(ContextDefs, EvaluateNames) {
    EXPECT_STREQ("CONTEXT_CONTINUE", evaluateName(3));
    EXPECT_STREQ("CONTEXT_QUIT_OK", evaluateName(1));
    EXPECT_STREQ("CONTEXT_QUIT_WITH_ERROR", evaluateName(2));
    // The fallback text is matched exactly as spelled, for 0 and for an unmapped value such as 7.
    EXPECT_STREQ("CONTEXT_RETURN_UNKMNOWN", evaluateName(0));
    EXPECT_STREQ("CONTEXT_RETURN_UNKMNOWN", evaluateName(7));
}

TEST(ContextDefs, LogPrefix) {
    PendingCounters c;
    c.operations = 2;
    c.clientReads = 1;
    c.serverReads = 1;
    // Worked example: 0xFFFFFFFF is -1 as a signed id, and negated it gives 1, padded to "001".
    // State 4 is padded to "04". The counters give o2 r1 R1, the other two print 0, and the
    // trailing space lets text follow directly.
    EXPECT_EQ("A 04 ctx:001 o2r1R1s0S0 ", contextLogPrefix('A', 4, 0xFFFFFFFFu, &c));
    EXPECT_EQ("A 04 ctx:001 o2r1R1s0S0 text", contextLogPrefix('A', 4, 0xFFFFFFFFu, &c) + "text");
    // Lines other than debug lines carry no counters.
    EXPECT_EQ("x 00 ctx:001 ", contextLogPrefix('x', 0, 0xFFFFFFFFu, nullptr));
    // The number is the id negated, at least three digits.
    EXPECT_EQ("C 06 ctx:012 ", contextLogPrefix('C', 6, 0xFFFFFFF4u, nullptr));
    // -1234 wraps to 2^32-1234 and negates back to 1234; its four digits show that three is only
    // the minimum width.
    EXPECT_EQ("R 24 ctx:1234 ", contextLogPrefix('R', 24, static_cast<uint32_t>(-1234), nullptr));
    // A constructed context shows 99; the extreme id shows without overflow.
    EXPECT_EQ("x 99 ctx:2147483648 ", contextLogPrefix('x', 99, 0x80000000u, nullptr));
}

TEST(ContextDefs, EndpointSuffix) {
    EXPECT_EQ("c:127.0.0.1:5000 p:10.0.0.2:40000 s:10.0.0.1:7000",
              endpointSuffix("127.0.0.1:5000", "10.0.0.2:40000", "10.0.0.1:7000"));
    EXPECT_EQ("c:?.?.?.?:? p:?.?.?.?:? s:?.?.?.?:?", endpointSuffix("?.?.?.?:?", "?.?.?.?:?", "?.?.?.?:?"));
}

#include "gateway/system_error.h"
#include "nmb/core/message.h"

TEST(ContextDefs, SystemErrorText) {
    SystemError e(111);
    EXPECT_EQ(111, e.error());
    EXPECT_NE(std::string(), std::string(e.text()));
    Message_t m;
    m.m_result = 104;
    // Built from a message, the error is taken from m_result, so its text equals that of
    // SystemError(104).
    SystemError fromMessage(&m);
    EXPECT_EQ(104, fromMessage.error());
    EXPECT_STREQ(SystemError(104).text(), fromMessage.text());
    EXPECT_STREQ("", SystemError(0).text());
}
