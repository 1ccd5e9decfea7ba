// Seeds made by the project's own writers.
//
// A target that builds its seed inputs with the code under test (rather than
// keeping files under tests/fuzz/seeds/<target>/) writes them from a function
// `void writeSeeds(fuzz_seeds::Writer&)` and names it once with
// NMB_FUZZ_SEEDS(writeSeeds). Started with NMB_FUZZ_WRITE_SEEDS=<dir> in the
// environment, the program then writes the seeds into that directory and
// exits before any fuzzing; without it nothing changes. tools/fuzz.sh does
// this before every run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_seeds {

class Writer {
public:
    explicit Writer(std::string dir) : m_dir(std::move(dir)) {}
    // One seed file per call, named after `name` (letters, digits, '-' and
    // '_' only, so that the directory stays readable).
    void add(const std::string& name, const void* data, size_t size) {
        std::string path = m_dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(data, 1, size, f) != size) {
            std::fprintf(stderr, "cannot write seed %s\n", path.c_str());
            std::exit(2);
        }
        std::fclose(f);
        ++m_count;
    }
    void add(const std::string& name, const std::string& bytes) { add(name, bytes.data(), bytes.size()); }
    int count() const { return m_count; }

private:
    std::string m_dir;
    int m_count = 0;
};

}  // namespace fuzz_seeds

#define NMB_FUZZ_SEEDS(fn)                                                      \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                        \
        if (const char* dir = std::getenv("NMB_FUZZ_WRITE_SEEDS")) {            \
            fuzz_seeds::Writer w(dir);                                          \
            fn(w);                                                              \
            std::printf("%d seeds written to %s\n", w.count(), dir);            \
            std::exit(0);                                                       \
        }                                                                       \
        return 0;                                                               \
    }
