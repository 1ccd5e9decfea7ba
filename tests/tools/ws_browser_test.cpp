// A real browser against the echo program's HTTP mode: headless Chromium
// loads a page from it, the page opens a WebSocket to the same server and
// sends a message, and the echo it gets back is written into the page,
// which the test reads from the browser's DOM. The DOM is read over the
// browser's debugging pipe, again and again until the page has written its
// close (or a time limit): a one-shot dump is taken when the browser deems
// the page loaded, which says nothing about a WebSocket still closing on a
// loaded machine. A screenshot of the page is left in the build tree
// (ws_browser.png). Where Chromium is missing or cannot start, the test says
// so and is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/echo_program.h"

using test_support::ChildProcess;
using test_support::runCommand;
using test_support::TempDir;

extern char** environ;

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

using Clock = std::chrono::steady_clock;

// Headless Chromium driven over its debugging pipe: commands go to its fd 3,
// answers (each ended by a NUL byte) come from its fd 4; its standard error
// goes to a file.
class DebuggedBrowser {
public:
    ~DebuggedBrowser() {
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
    }

    bool start(const std::string& browser, const std::string& profile, const std::string& errFile) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        std::vector<std::string> args = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                         "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, in[0], 3);
        posix_spawn_file_actions_adddup2(&actions, out[1], 4);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0) m_pid = -1;
        return rc == 0;
    }

    // Sends one command (params a JSON object, session empty for the
    // browser itself) and waits for its answer, skipping events. Empty when
    // the browser ended or did not answer within ms.
    std::string call(const std::string& method, const std::string& params, const std::string& session, int ms) {
        int id = ++m_id;
        std::string cmd = "{\"id\":" + std::to_string(id) + ",";
        if (!session.empty()) cmd += "\"sessionId\":\"" + session + "\",";
        cmd += "\"method\":\"" + method + "\",\"params\":" + params + "}";
        cmd.push_back('\0');
        for (size_t done = 0; done < cmd.size();) {
            ssize_t n = ::write(m_in, cmd.data() + done, cmd.size() - done);
            if (n <= 0) return std::string();
            done += static_cast<size_t>(n);
        }
        const std::string tag = "{\"id\":" + std::to_string(id) + ",";
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t end;
            while ((end = m_buffer.find('\0')) != std::string::npos) {
                std::string message = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                if (message.rfind(tag, 0) == 0) return message;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return std::string();
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) return std::string();
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    void close() {
        call("Browser.close", "{}", "", 10000);
        int st = 0;
        for (int i = 0; i < 100 && ::waitpid(m_pid, &st, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_id = 0;
    std::string m_buffer;
};

// The text of a JSON string field ("name":"...") in an answer whose values
// hold no escapes (identifiers, or text the page percent-encoded).
std::string field(const std::string& message, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    size_t at = message.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    size_t end = message.find('"', at);
    return end == std::string::npos ? std::string() : message.substr(at, end - at);
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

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

    TempDir errDir;
    const std::string errFile = errDir.path() + "/stderr.txt";
    std::string dom;
    {
        DebuggedBrowser page;
        ASSERT_TRUE(page.start(browser, profile.path(), errFile));
        std::string created = page.call("Target.createTarget", "{\"url\":\"" + url + "\"}", "", 60000);
        if (created.empty())
            GTEST_SKIP() << "Chromium cannot start here: the browser test did NOT run\n"
                         << test_support::readFile(errFile).substr(0, 2000);
        std::string target = field(created, "targetId");
        ASSERT_FALSE(target.empty()) << created;
        std::string attached = page.call("Target.attachToTarget",
                                         "{\"targetId\":\"" + target + "\",\"flatten\":true}", "", 30000);
        std::string session = field(attached, "sessionId");
        ASSERT_FALSE(session.empty()) << attached;
        // The page writes its close last: read the DOM until it is there.
        auto deadline = Clock::now() + std::chrono::seconds(90);
        while (Clock::now() < deadline) {
            std::string value = field(
                page.call("Runtime.evaluate",
                          "{\"expression\":\"encodeURIComponent(document.documentElement.outerHTML)\","
                          "\"returnByValue\":true}",
                          session, 30000),
                "value");
            dom = percentDecoded(value);
            if (dom.find("<p id=\"detail\">closed") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        page.close();
    }
    EXPECT_NE(dom.find("echo ok: hello from the page, \xC3\xA9t\xC3\xA9 \xE2\x9C\x93"), std::string::npos) << dom;
    // The page's close was answered with a clean close.
    EXPECT_NE(dom.find("closed 1000"), std::string::npos) << dom;

    std::string shot = std::string(NMB_TEST_BINARY_DIR) + "/ws_browser.png";
    std::remove(shot.c_str());
    runCommand("timeout 120 " + browser + " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
               profile.path() + " --virtual-time-budget=10000 --window-size=800,300 --screenshot=" + shot + " " +
               url + " >/dev/null 2>&1");
    EXPECT_GT(test_support::readFile(shot).size(), 1000u) << "no screenshot at " << shot;
    // SIGINT, which ends the server the same way on Linux and, as Ctrl-C,
    // the Windows build's under Wine (a SIGTERM kills Wine's process).
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(30000), 0);
}
