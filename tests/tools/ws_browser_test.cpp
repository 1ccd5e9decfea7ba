// A real browser against the echo program's HTTP mode: headless Chromium
// loads a page from it, the page opens a WebSocket to the same server and
// sends a message, and the echo it gets back is written into the page,
// which the test reads from the browser's DOM. A screenshot of the page is
// left in the build tree (ws_browser.png). Where Chromium is missing or
// cannot start, the test says so and is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/child_process.h"
#include "support/echo_program.h"

using test_support::ChildProcess;
using test_support::runCommand;
using test_support::TempDir;

namespace {

const std::string kEcho = test_support::echoProgram();
const std::string kLoader = test_support::echoLoader();

std::string chromium() {
    for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(c, X_OK) == 0) return c;
    return std::string();
}

const char* kPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>WebSocket echo</title>
<style>body{font-family:sans-serif;margin:24px} h1{font-size:28px}</style></head>
<body><h1 id="result">waiting</h1><p id="detail"></p>
<script>
var sent = "hello from the page, " + "\u00e9t\u00e9 \u2713";
var ws = new WebSocket("ws://" + location.host + "/echo/ws");
ws.onopen = function () { ws.send(sent); };
ws.onmessage = function (e) {
  document.getElementById("result").textContent = (e.data === sent ? "echo ok: " : "echo wrong: ") + e.data;
  ws.close(1000);
};
ws.onclose = function (e) { document.getElementById("detail").textContent = "closed " + e.code; };
ws.onerror = function () { document.getElementById("result").textContent = "error"; };
</script></body></html>
)HTML";

}  // namespace

TEST(BrowserWebSocket, ChromiumPageEchoesThroughTheHttpMode) {
    std::string browser = chromium();
    if (browser.empty()) GTEST_SKIP() << "Chromium is not installed (tools/setup.sh installs it where it can): "
                                         "the browser test did NOT run";
    TempDir site, profile;
    ASSERT_TRUE(site.write("index.html", kPage));
    ChildProcess server;
    ASSERT_TRUE(server.start({kEcho, "http", "--port", "0", "--root", site.path()}, {}, kLoader));
    std::string line;
    ASSERT_TRUE(server.readLine(line, 30000));
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    std::string url = "http://127.0.0.1:" + line.substr(5) + "/index.html";

    std::string common = "timeout 120 " + browser + " --headless --no-sandbox --disable-gpu --no-first-run " +
                         "--user-data-dir=" + profile.path() + " --virtual-time-budget=10000 ";
    int status = 0;
    std::string dom = runCommand(common + "--dump-dom " + url + " 2>" + profile.path() + "/stderr.txt", &status);
    if (status != 0 && dom.empty()) {
        std::string err = test_support::readFile(profile.path() + "/stderr.txt");
        GTEST_SKIP() << "Chromium cannot start here (exit " << status << "): the browser test did NOT run\n"
                     << err.substr(0, 2000);
    }
    EXPECT_NE(dom.find("echo ok: hello from the page, \xC3\xA9t\xC3\xA9 \xE2\x9C\x93"), std::string::npos) << dom;
    // The page's close was answered with a clean close.
    EXPECT_NE(dom.find("closed 1000"), std::string::npos) << dom;

    std::string shot = std::string(NMB_TEST_BINARY_DIR) + "/ws_browser.png";
    std::remove(shot.c_str());
    runCommand(common + "--window-size=800,300 --screenshot=" + shot + " " + url + " >/dev/null 2>&1");
    EXPECT_GT(test_support::readFile(shot).size(), 1000u) << "no screenshot at " << shot;
    // SIGINT, which ends the server the same way on Linux and, as Ctrl-C,
    // the Windows build's under Wine (a SIGTERM kills Wine's process).
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(30000), 0);
}
