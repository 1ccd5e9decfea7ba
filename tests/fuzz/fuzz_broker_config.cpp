// The text functions of the broker defaults over arbitrary input, each
// checked against its description: the sort method from a decimal text, the
// balance method from a value (both forms; a wrong value changes nothing),
// the statistics periods (clamped and cut to whole intervals) and the
// sample rows of the statistics lines.
//
// Input: four 32-bit statistics periods and a flag byte, then the text
// (split at the first newline into a sort-method text and a balance value;
// the rest gives sample values and times in pairs of 4 bytes).
#include "broker/config/broker_config.h"
#include "fuzz_check.h"
#include "fuzz_seeds.h"
#include "nmb/base/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

using broker_config::config;

namespace {

int32_t le32(const uint8_t* p) {
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void checkSortMethod(const std::string& text) {
    config::eSortMethod = 7;
    config::setSortMethod(text);
    errno = 0;
    long v = std::strtol(text.c_str(), nullptr, 10);
    int want = (v >= 0 && v <= 2) ? static_cast<int>(v) : 0;
    EXPECT(config::eSortMethod == want);
    const char* names[] = {"connection_count", "memory", "round_robin"};
    EXPECT(std::strcmp(config::sortMethodName(), names[want]) == 0);
}

void checkBalance(const std::string& value, bool reporting) {
    config::staticBalancing = true;
    config::elasticBalancing = true;
    config::dynamicBalancing = false;
    bool ok = reporting ? config::checkBalanceMethod("BALANCE", value, 3) : config::checkBalanceMethod(value);
    bool isStatic = value == "ON" || value == "STATIC";
    bool known = isStatic || value == "EXTERNAL" || value == "DYNAMIC";
    EXPECT(ok == known);
    if (!known) {
        EXPECT(config::staticBalancing && config::elasticBalancing && !config::dynamicBalancing);
        return;
    }
    EXPECT(config::staticBalancing == isStatic);
    EXPECT(config::elasticBalancing == (value == "EXTERNAL"));
    EXPECT(config::dynamicBalancing == (value == "DYNAMIC"));
    EXPECT(config::balanceMethod() == (isStatic ? "STATIC" : value));
}

void checkStats(int32_t ts, int32_t is, int32_t tl, int32_t il) {
    config::timeForShortStats = ts;
    config::intervalForShortStats = is;
    config::timeForLongStats = tl;
    config::intervalForLongStats = il;
    EXPECT(config::checkTimesForStats());
    int s = config::timeForShortStats, si = config::intervalForShortStats;
    int l = config::timeForLongStats, li = config::intervalForLongStats;
    EXPECT(si >= 10 && si <= 21600 && li >= 60 && li <= 86400 && li >= si);
    EXPECT(s >= 0 && s <= 86400 && l >= 0 && l <= 2592000);
    EXPECT(s % si == 0 && l % li == 0);
    // Cut, never more than one interval below the clamped time.
    EXPECT(s > 60 - si - 1 && l > 300 - li - 1);
    // Applying the rule again changes nothing but what the cut made
    // smaller than a minimum.
    if (s >= 60 && l >= 300 && l >= s) {
        EXPECT(config::checkTimesForStats());
        EXPECT(config::timeForShortStats == s && config::timeForLongStats == l);
    }
}

void checkInfoLine(const uint8_t* p, size_t n) {
    std::list<unsigned int> values;
    std::list<long> times;
    size_t pairs = n / 8;
    size_t nTimes = pairs > 0 ? (p[0] % (pairs + 1)) : 0;
    for (size_t i = 0; i < pairs; ++i) {
        values.push_back(static_cast<unsigned>(le32(p + 8 * i)));
        if (i < nTimes) times.push_back(static_cast<long>(le32(p + 8 * i + 4)));
    }
    std::string line = "start:";
    broker_config::formatInfoLine(values, times, line);
    // Each sample: "hh:mm:ss", a blank, the value right-aligned in at least
    // 4 places, " / ".
    size_t at = 6;
    auto v = values.begin();
    for (long t : times) {
        char clock[16];
        nmb_util::formatTime(static_cast<time_t>(t), clock);
        EXPECT(line.compare(at, 9, std::string(clock) + " ") == 0);
        at += 9;
        std::string num = nmb_util::toString(static_cast<int>(*v), 4, ' ');
        EXPECT(line.compare(at, num.size() + 3, num + " / ") == 0);
        at += num.size() + 3;
        ++v;
    }
    EXPECT(at == line.size());
}

void writeSeeds(fuzz_seeds::Writer& w) {
    broker::config::init();
    auto seed = [&](const char* name, const std::string& text) {
        std::string s;
        for (int v : {config::timeForShortStats, config::intervalForShortStats, config::timeForLongStats,
                      config::intervalForLongStats})
            for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<unsigned>(v) >> (8 * i)));
        s.push_back(1);
        w.add(name, s + text);
    };
    seed("defaults", std::to_string(config::eSortMethod) + "\n" + config::balanceMethod() + "\n" +
                         std::string("\x10\x00\x00\x00\x80\x51\x01\x00\xff\xff\xff\xff\x00\x00\x00\x00", 16));
    seed("round-robin", "2\nDYNAMIC\n");
    seed("external", " +1x\nEXTERNAL\n");
    seed("wrong", "-1\nstatic\n");
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fuzz_check::quietOutput();
    uint8_t head[17] = {};
    std::memcpy(head, data, size < sizeof head ? size : sizeof head);
    std::string text = size > sizeof head ? std::string(reinterpret_cast<const char*>(data) + sizeof head, size - sizeof head) : "";
    size_t nl = text.find('\n');
    std::string sort = text.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
    size_t nl2 = rest.find('\n');
    std::string balance = rest.substr(0, nl2);
    std::string samples = nl2 == std::string::npos ? "" : rest.substr(nl2 + 1);

    checkSortMethod(sort);
    checkBalance(balance, head[16] & 1);
    checkStats(le32(head), le32(head + 4), le32(head + 8), le32(head + 12));
    checkInfoLine(reinterpret_cast<const uint8_t*>(samples.data()), samples.size());
    return 0;
}
