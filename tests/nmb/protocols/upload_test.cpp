// The sliced upload: replies and file contents over sequences of slices,
// names that must never create a file, slices beyond the announced size,
// announced numbers that are not numbers, and the escaping of the name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "nmb/protocols/http_upload.h"
#include "support/child_process.h"

using test_support::readFile;
using test_support::TempDir;

namespace {

// One request of the upload. Its headers are only reachable through the lookup callback built in
// send, and its body is passed as a pointer and a length.
struct Slice {
    std::map<std::string, std::string> headers;
    std::string body;
};

class UploadTest : public ::testing::Test {
protected:
    // Uploads land in root + "/upload/", as the readFile checks show. Creating that directory here
    // is what lets an accepted name open a file; MissingRootOrDirectory points the root elsewhere
    // to see the opposite.
    void SetUp() override {
        root = dir.path() + "/site";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/upload").c_str(), 0755), 0);
    }
    HTTP_UploadReply send(const Slice& s, const std::string& rootPath) {
        // Absent headers come back as nullptr. The returned pointer points into s.headers, so it
        // stays valid only for the duration of the slice call below.
        auto lookup = [&s](const char* name) -> const char* {
            auto it = s.headers.find(name);
            return it == s.headers.end() ? nullptr : it->second.c_str();
        };
        // "/app/put" is the URL that slice echoes back in its 404 text for refused names.
        return up.slice(rootPath, lookup, s.body.data(), s.body.size(), "/app/put");
    }
    std::vector<std::string> run(const std::vector<Slice>& slices) {
        std::vector<std::string> out;
        for (const Slice& s : slices) {
            HTTP_UploadReply r = send(s, root + "/");
            // An HTTP error is shown as its status followed by the text, e.g. "404 URL: /app/put".
            // Otherwise the reply text alone is kept, so test tables can compare plain strings.
            out.push_back(r.errorStatus ? std::to_string(r.errorStatus) + " " + r.text : r.text);
        }
        return out;
    }
    static Slice first(const std::string& name, const std::string& size, const std::string& slices,
                       const std::string& body) {
        // Only an opening slice carries these three headers. Later slices are Slice{{}, body} with
        // no headers, which the same HTTP_Upload treats as a continuation of the open file.
        return Slice{{{"file-name", name}, {"file-size", size}, {"slices", slices}}, body};
    }
    // Every entry below the temporary directory, recursively.
    std::vector<std::string> tree(const std::string& d, const std::string& prefix = "") {
        std::vector<std::string> out;
        for (const std::string& e : TempDir::listOf(d)) {
            out.push_back(prefix + e);
            struct stat st;
            // A failed stat is treated as "not a directory". The prefix builds relative paths such
            // as "site/upload".
            if (stat((d + "/" + e).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                auto sub = tree(d + "/" + e, prefix + e + "/");
                out.insert(out.end(), sub.begin(), sub.end());
            }
        }
        return out;
    }

    TempDir dir;
    std::string root;
    // One HTTP_Upload is shared by every call in a test, so an upload left open would swallow the
    // next request; hence the isOpen checks.
    HTTP_Upload up;
};

}  // namespace

TEST_F(UploadTest, SlicesAreWrittenAndCountedUntilComplete) {
    // Trace: 4 of 10 bytes give percentage 50 and status 0. The second slice brings bytes to 10 =
    // filesize, giving status 9, and the file is closed.
    std::vector<std::string> r = run({first("a.bin", "10", "2", "0123"), Slice{{}, "456789"}});
    EXPECT_EQ(r, (std::vector<std::string>{
                     "{status:0, filename:'a.bin', slice:1, slices:2, percentage:50, bytes:4, filesize:10}",
                     "{status:9, filename:'a.bin', slice:2, slices:2, percentage:100, bytes:10, filesize:10}"}));
    EXPECT_FALSE(up.isOpen());
    EXPECT_EQ(readFile(root + "/upload/a.bin"), "0123456789");

    // Bytes still missing after the announced slices: the file stays open
    // and a third slice completes it.
    r = run({first("b.bin", "10", "2", "0123"), Slice{{}, "4567"}, Slice{{}, "89"}});
    // The percentage follows slice/slices, not the byte count: 2/2 gives 100 with only 8 of 10
    // bytes, and 3/2 gives 150. Status 9 waits for bytes to reach filesize.
    EXPECT_EQ(r[1], "{status:0, filename:'b.bin', slice:2, slices:2, percentage:100, bytes:8, filesize:10}");
    EXPECT_EQ(r[2], "{status:9, filename:'b.bin', slice:3, slices:2, percentage:150, bytes:10, filesize:10}");
    EXPECT_EQ(readFile(root + "/upload/b.bin"), "0123456789");

    // An empty file in one slice; a root path without its final "/".
    HTTP_UploadReply e = send(first("empty", "0", "1", ""), root);
    EXPECT_EQ(e.text, "{status:9, filename:'empty', slice:1, slices:1, percentage:100, bytes:0, filesize:0}");
}

TEST_F(UploadTest, UnsafeNamesCreateNothing) {
    // Covers parent references, both path separators, an absolute path, control characters, DEL
    // and the empty name.
    const char* names[] = {"../x", "..", "a/b", "/etc/passwd", "a\\b", "a..b", "x\ny", "tab\there", "del\x7f",
                           ""};
    for (const char* name : names) {
        HTTP_UploadReply r = send(first(name, "3", "1", "abc"), root + "/");
        EXPECT_EQ(r.errorStatus, 404) << name;
        EXPECT_EQ(r.text, "URL: /app/put") << name;
        EXPECT_FALSE(up.isOpen());
    }
    // Only the directories made in SetUp exist afterwards, so no refused name created a file
    // anywhere below the temporary directory.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"site", "site/upload"}));
    HTTP_UploadReply longName = send(first(std::string(256, 'n'), "1", "1", "a"), root + "/");
    EXPECT_EQ(longName.errorStatus, 404);
}

TEST_F(UploadTest, NoByteBeyondTheAnnouncedSize) {
    // The slices add up to 3 + 3 = 6 bytes, over the announced 5. The second slice is refused as a
    // whole, so none of its bytes reach the file.
    std::vector<std::string> r = run({first("c", "5", "3", "abc"), Slice{{}, "def"}, Slice{{}, "gh"}});
    EXPECT_EQ(r[1],
              "{status:1, message:'error the slice goes beyond the file size, file c, bytes received: 6, file size: 5'}");
    EXPECT_EQ(readFile(root + "/upload/c"), "abc");
    // The upload ended: the next marked request starts a new one and, naming
    // no file, is refused.
    EXPECT_EQ(r[2], "{status:1, message:'error the parameter file name is missing'}");
    // A first slice larger than the whole file.
    r = run({first("d", "2", "1", "abc")});
    EXPECT_EQ(r[0],
              "{status:1, message:'error the slice goes beyond the file size, file d, bytes received: 3, file size: 2'}");
    // Here the file was already opened before the oversized first slice was refused, so it exists
    // but is empty.
    EXPECT_EQ(readFile(root + "/upload/d"), "");
}

TEST_F(UploadTest, AnnouncedNumbersAreReadStrictly) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string reply;
    } cases[] = {
        {{{"file-name", "f"}, {"slices", "1"}}, "{status:1, message:'error the parameter file size is missing, file f'}"},
        {{{"file-name", "f"}, {"file-size", "1"}}, "{status:1, message:'error the parameter slices is missing, file f'}"},
        {{{"file-name", "f"}, {"file-size", "1"}, {"slices", "0"}},
         "{status:1, message:'error the file must have at least one slice, file f'}"},
        {{{"file-name", "f"}, {"file-size", "1"}, {"slices", "-2"}},
         "{status:1, message:'error the file must have at least one slice, file f'}"},
        {{{"file-name", "f"}, {"file-size", "12abc"}, {"slices", "1"}},
         "{status:1, message:'error the parameter file size is invalid, file f'}"},
        {{{"file-name", "f"}, {"file-size", "-1"}, {"slices", "1"}},
         "{status:1, message:'error the parameter file size is invalid, file f'}"},
        {{{"file-name", "f"}, {"file-size", "4294967296"}, {"slices", "1"}},
         "{status:1, message:'error the parameter file size is invalid, file f'}"},
        {{{"file-name", "f"}, {"file-size", "18446744073709551621"}, {"slices", "1"}},
         "{status:1, message:'error the parameter file size is invalid, file f'}"},
        {{{"file-name", "f"}, {"file-size", "1"}, {"slices", "2147483648"}},
         "{status:1, message:'error the parameter slices is invalid, file f'}"},
        {{{"file-name", "f"}, {"file-size", ""}, {"slices", "1"}},
         "{status:1, message:'error the parameter file size is invalid, file f'}"},
    };
    for (auto& c : cases) {
        HTTP_UploadReply r = send(Slice{c.headers, "x"}, root + "/");
        // Bad numbers give a status:1 reply with no HTTP error, unlike the names refused with 404.
        EXPECT_EQ(r.errorStatus, 0);
        EXPECT_EQ(r.text, c.reply);
        EXPECT_FALSE(up.isOpen());
    }
    // No case gets as far as opening a file.
    EXPECT_EQ(TempDir::listOf(root + "/upload").size(), 0u);
}

TEST_F(UploadTest, NameIsEscapedInReplies) {
    // Trace: ' becomes \', the double quote becomes \", and <, > and & become \x3C, \x3E and \x26.
    // On disk the name is kept unescaped.
    HTTP_UploadReply r = send(first("it's<b>\"&", "1", "1", "z"), root + "/");
    EXPECT_EQ(r.text,
              "{status:9, filename:'it\\'s\\x3Cb\\x3E\\\"\\x26', slice:1, slices:1, percentage:100, bytes:1, "
              "filesize:1}");
    EXPECT_EQ(readFile(root + "/upload/it's<b>\"&"), "z");
}

TEST_F(UploadTest, MissingRootOrDirectory) {
    HTTP_UploadReply r = send(first("f", "1", "1", "z"), "");
    // An empty root is an HTTP 406. A root whose directory cannot be opened instead gives a
    // status:1 reply and leaves no upload open.
    EXPECT_EQ(r.errorStatus, 406);
    EXPECT_EQ(r.text, "HTTP error - the parameter root path is missing");
    r = send(first("f", "1", "1", "z"), dir.path() + "/nowhere/");
    EXPECT_EQ(r.text, "{status:1, message:'error opening file f'}");
    EXPECT_FALSE(up.isOpen());
}

