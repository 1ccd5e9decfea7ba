// Fuzz target: the sliced upload fed arbitrary requests. The input is a run
// of requests, each a flag byte (which of "file-name", "file-size" and
// "slices" it carries) and '|'-separated values and body. After every
// request the open file holds exactly the bytes received and never more
// than announced; after the run nothing exists outside the upload
// directory and nothing inside it but plain files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_seeds.h"
#include "nmb/protocols/http_upload.h"

namespace {

std::string g_root;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

void setUp() {
    if (!g_root.empty()) return;
    char tmpl[] = "/tmp/fuzz_upload_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    g_root = d;
    mkdir((g_root + "/site").c_str(), 0755);
    mkdir((g_root + "/site/upload").c_str(), 0755);
}

std::string token(const uint8_t*& p, const uint8_t* end) {
    std::string t;
    while (p < end && *p != '|') t.push_back(static_cast<char>(*p++));
    if (p < end) ++p;
    return t;
}

void writeSeeds(fuzz_seeds::Writer& w) {
    w.add("two-slices", std::string("\x07") + "a.txt|10|2|0123|" + "\x00" + "456789|");
    w.add("beyond", std::string("\x07") + "b|3|2|ab|" + "\x00" + "cd|");
    w.add("traversal", std::string("\x07") + "../x|3|1|abc|");
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    const std::string site = g_root + "/site";
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    {
        HTTP_Upload up;
        for (int requests = 0; p < end && requests < 64; ++requests) {
            uint8_t flags = *p++;
            std::string name, fileSize, slices;
            if (flags & 1) name = token(p, end);
            if (flags & 2) fileSize = token(p, end);
            if (flags & 4) slices = token(p, end);
            std::string body = token(p, end);
            auto lookup = [&](const char* h) -> const char* {
                std::string k = h;
                if (k == "file-name" && (flags & 1)) return name.c_str();
                if (k == "file-size" && (flags & 2)) return fileSize.c_str();
                if (k == "slices" && (flags & 4)) return slices.c_str();
                return nullptr;
            };
            HTTP_UploadReply r = up.slice((flags & 8) ? site : site + "/", lookup, body.data(), body.size(), "/u");
            EXPECT(r.errorStatus == 0 || r.errorStatus == 404 || r.errorStatus == 406);
            if (up.isOpen()) {
                EXPECT(up.bytesReceived() <= up.fileSize());
                struct stat st;
                EXPECT(stat((site + "/upload/" + up.fileName()).c_str(), &st) == 0);
                EXPECT(static_cast<uint64_t>(st.st_size) == up.bytesReceived());
            }
            EXPECT(r.text.find('\n') == std::string::npos);
        }
    }
    EXPECT(entries(g_root).size() == 1);
    EXPECT(entries(site).size() == 1);
    for (const std::string& e : entries(site + "/upload")) {
        std::string path = site + "/upload/" + e;
        struct stat st;
        EXPECT(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        unlink(path.c_str());
    }
    return 0;
}
