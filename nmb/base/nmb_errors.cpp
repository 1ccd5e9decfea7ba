/*
 * Turns error numbers into the texts of error lines and writes those lines to standard error.
 * `errorCodeText` picks a meaning by range: resolver, then the framework table, then the system.
 * `formatErrorLine` wraps that code text with the time, the optional text and the source position.
 * `OS_PrintError` supplies the local time and writes the finished line; `OS_PrintErrorF` formats
 * the text first and then calls it.
 */
#include "nmb/base/nmb_errors.h"

#include <netdb.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<int> nimbo_errno{0};

namespace {

// Indexed by code minus kFirstFrameworkError, so entry order must follow the numbers in the
// trailing comments exactly.
const char* const kFrameworkErrors[] = {
    "Erro na criacao do epoll",                                // 100001
    "Erro ao fechar o epoll",                                  // 100002
    "Erro nao especificado na conexao",                        // 100003
    "Conexao abortada pelo outro lado",                        // 100004
    "Conexao fechada pelo outro lado",                         // 100005
    "Existem dados urgentes para leitura",                     // 100006
    "Erro no accept",                                          // 100007
    "Erro no connect",                                         // 100008
    "Erro no conect ao adicionar no epoll",                    // 100009
    "Erro no send",                                            // 100010
    "Erro no receive",                                         // 100011
    "Erro no removeFD",                                        // 100012
    "Erro no onaccept",                                        // 100013
    "Nao tem mais clientes disponiveis",                       // 100014
    "Erro ao fazer o open do client",                          // 100015
    "Erro ao fazer o accept do client",                        // 100016
    "Erro no onconnect",                                       // 100017
    "Erro no onsend",                                          // 100018
    "Erro no onsend, nao tem dados para envio",                // 100019
    "Erro no onsend, enviou zero bytes",                       // 100020
    "Erro no onreceive",                                       // 100021
    "Erro no onreceive, nao tem dados para receber",           // 100022
    "Erro no onreceive, recebeu zero bytes",                   // 100023
    "Erro ao adicionar o Passive Client ao Epoll",             // 100024
    "Erro no wait de eventos do epoll (pegar o errno)",        // 100025
    "Erro no wait de eventos do epoll (timeout/sem eventos)",  // 100026
    "Erro ao inserir uma nova thread",                         // 100027
    "Erro na criacao da thread",                               // 100028
    "Erro na criacao da thread (detach)",                      // 100029
    "Erro ao remover uma thread",                              // 100030
    "Erro ao fechar a Thread",                                 // 100031
    "Erro ao fechar a Treahd no join",                         // 100032
    "Evento invalido",                                         // 100033
    "Estado invalido de evento",                               // 100034
    "Erro ao obter uma mensagem",                              // 100035
    "Erro na criacao do socket",                               // 100036
    "Erro ao adicionar um cliente",                            // 100037
    "Erro devolver a mensagem para posted",                    // 100038
};
// Breaks the build when the table and the number range in the header differ in length, so adding
// an error number needs a text here.
static_assert(sizeof(kFrameworkErrors) / sizeof(kFrameworkErrors[0]) ==
                  nmb::kLastFrameworkError - nmb::kFirstFrameworkError + 1,
              "one text per framework error number");

// strerror_r comes in two forms; both end up as a text pointer.
[[maybe_unused]] const char* pickErrorText(const char* result, const char*) { return result; }
// Overload resolution on strerror_r's return type picks one of these: the GNU form returns the
// text pointer, which may differ from buf, and the POSIX form returns an int and fills buf.
[[maybe_unused]] const char* pickErrorText(int, const char* buf) { return buf; }

const char* systemErrorText(int err, char* buf, size_t size) {
    // Leaves an empty text if the POSIX form fails without writing into buf.
    buf[0] = '\0';
    return pickErrorText(strerror_r(err, buf, size), buf);
}

}  // namespace

namespace nmb {

const char* frameworkErrorText(int code) {
    if (code < kFirstFrameworkError || code > kLastFrameworkError) return nullptr;
    return kFrameworkErrors[code - kFirstFrameworkError];
}

std::string errorCodeText(int code) {
    char buf[512];
    // The code goes through uint32_t before printing, so a negative code such as -1 prints as
    // 4294967295 instead of a sign.
    int n = std::snprintf(buf, sizeof(buf), "(ERROR = %zu) ",
                          static_cast<size_t>(static_cast<uint32_t>(code)));
    // On an encoding failure the meaning is written from the start of buf instead of at a negative
    // offset.
    if (n < 0) n = 0;
    const char* meaning;
    char sys[512];
    if (code >= 200001 && code <= 200209) {
        // Maps the code onto the resolver's error values, for example 200002 becomes -2.
        meaning = gai_strerror(200000 - code);
    } else if (const char* t = frameworkErrorText(code)) {
        meaning = t;
    } else {
        meaning = systemErrorText(code, sys, sizeof(sys));
    }
    // Anything past 511 characters is cut by snprintf; a null meaning writes nothing after the
    // prefix.
    std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), "%s", meaning ? meaning : "");
    return buf;
}

std::string formatErrorLine(const char* timeText, int code, const char* file, int line,
                            const char* text) {
    std::string codeText = errorCodeText(code);
    if (!file) file = "";
    if (!timeText) timeText = "";
    std::string out;
    int size;
    // With text the line reads "time, code. text; [file:line]", and without it "time, code
    // [file:line]".
    if (text) {
        // A first pass with a null buffer measures the length; the string then gets one extra byte
        // for the terminator snprintf writes. For example, a 40-character line is sized to 41 and
        // shrunk back to 40 afterwards.
        size = std::snprintf(nullptr, 0, "%s, %s. %s; [%s:%d]\n", timeText, codeText.c_str(),
                             text, file, line);
        if (size < 0) return out;
        out.resize(static_cast<size_t>(size) + 1);
        std::snprintf(&out[0], out.size(), "%s, %s. %s; [%s:%d]\n", timeText, codeText.c_str(),
                      text, file, line);
    } else {
        size = std::snprintf(nullptr, 0, "%s, %s [%s:%d]\n", timeText, codeText.c_str(), file,
                             line);
        if (size < 0) return out;
        out.resize(static_cast<size_t>(size) + 1);
        std::snprintf(&out[0], out.size(), "%s, %s [%s:%d]\n", timeText, codeText.c_str(), file,
                      line);
    }
    // Drops the terminator slot so the string's size is exactly the formatted length, line end
    // included.
    out.resize(static_cast<size_t>(size));
    return out;
}

}  // namespace nmb

void OS_PrintError(int code, const char* file, int line, const char* text) {
    char timeText[64];
    time_t now = time(nullptr);
    // ctime_r ends its text with a newline; it is stripped below so the time does not break the
    // line in two.
    if (!ctime_r(&now, timeText)) timeText[0] = '\0';
    size_t len = std::strlen(timeText);
    if (len > 0 && timeText[len - 1] == '\n') timeText[len - 1] = '\0';
    std::string out = nmb::formatErrorLine(timeText, code, file, line, text);
    std::fwrite(out.data(), 1, out.size(), stderr);
    // Flushing right away makes the line appear even when standard error is buffered.
    std::fflush(stderr);
}

void OS_PrintErrorF(int code, const char* file, int line, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer formatted texts are cut to 1023 characters plus the terminator.
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    OS_PrintError(code, file, line, text);
}
