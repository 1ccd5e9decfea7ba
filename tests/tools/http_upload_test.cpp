// The sliced upload through the echo program's HTTP mode with curl: the
// slices of one file sent as several requests over one connection, a name
// that tries to leave the upload directory, and a slice beyond the announced
// size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/child_process.h"
#include "support/echo_program.h"

using test_support::ChildProcess;
using test_support::runCommand;
using test_support::readFile;
using test_support::splitLines;
using test_support::TempDir;

namespace {

const std::string kEcho = test_support::echoProgram();
const std::string kLoader = test_support::echoLoader();

class HttpUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((root.path() + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root.path() + "/www/upload").c_str(), 0755), 0);
        ASSERT_TRUE(server.start({kEcho, "http", "--port", "0", "--root", root.path() + "/www"}, {},
                                 kLoader));
        std::string line;
        ASSERT_TRUE(server.readLine(line, 30000));
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        url = "http://127.0.0.1:" + line.substr(5) + "/";
    }
    void TearDown() override {
        server.signal(SIGTERM);
        server.wait(30000);
    }
    // One curl request of a run: the upload marker, the extra headers, the
    // body; each prints its reply, then its status and new connections.
    std::string request(const std::string& headers, const std::string& body) {
        return " -H 'Expect:' -H 'X-REQUESTED-UPLOAD: XMLHttpUpload' " + headers + " --data-binary '" + body +
               "' -w '\\n%{http_code} %{num_connects}\\n' " + url;
    }

    TempDir root;
    ChildProcess server;
    std::string url;
};

}  // namespace

TEST_F(HttpUpload, SlicesOverOneConnection) {
    std::string out = runCommand("curl -s" +
                              request("-H 'file-name: a.bin' -H 'file-size: 10' -H 'slices: 2'", "0123") + " --next -s" +
                              request("", "456789") + " --next -s" + request("-H 'file-name: b' -H 'file-size: 2' -H 'slices: 1'", "abc"));
    EXPECT_EQ(splitLines(out),
              (std::vector<std::string>{
                  "{status:0, filename:'a.bin', slice:1, slices:2, percentage:50, bytes:4, filesize:10}", "200 1",
                  "{status:9, filename:'a.bin', slice:2, slices:2, percentage:100, bytes:10, filesize:10}", "200 0",
                  "{status:1, message:'error the slice goes beyond the file size, file b, bytes received: 3, file "
                  "size: 2'}",
                  "200 0"}))
        << out;
    EXPECT_EQ(readFile(root.path() + "/www/upload/a.bin"), "0123456789");
    EXPECT_EQ(readFile(root.path() + "/www/upload/b"), "");
}

TEST_F(HttpUpload, NamesLeavingTheUploadDirectoryAreRefused) {
    std::string out = runCommand("curl -s" + request("-H 'file-name: ../escape' -H 'file-size: 3' -H 'slices: 1'", "abc") +
                              " --next -s" + request("-H 'file-name: x/../../escape' -H 'file-size: 3' -H 'slices: 1'", "abc"));
    std::vector<std::string> lines = splitLines(out);
    int refused = 0;
    for (const std::string& l : lines)
        if (l.rfind("404 ", 0) == 0) ++refused;
    EXPECT_EQ(refused, 2) << out;
    EXPECT_EQ(TempDir::listOf(root.path()).size(), 1u);
    EXPECT_EQ(TempDir::listOf(root.path() + "/www").size(), 1u);
    EXPECT_EQ(TempDir::listOf(root.path() + "/www/upload").size(), 0u);
}
