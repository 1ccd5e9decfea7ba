/*
 * Pure text and arithmetic helpers for the Windows build; they share no state, so each may be
 * called alone and in any order.
 */
#include "nmb/base/win_text.h"

namespace nmb {
namespace win_text {

const char* knownErrorText(int err) {
    // Negative codes are caught before the switch, so none of them needs a table entry.
    if (err < 0) return "erro interno na lib de comunicacao";
    switch (err) {
        case 64:
        case 10053:
        case 10054:
            return "operacao em conexao fechada remotamente";
        case 121:
            return "expirou timeout da operacao";
        case 995:
            return "operacao em conexao fechada localmente";
        case 1225:
            return "aplicacao remota nao esta' no ar";
        case 1232:
            return "host inacessivel";
        case 10048:
            return "porta TCP ja' esta' em uso";
        case 11001:
            return "nome do host nao encontrado";
        default:
            return nullptr;
    }
}

std::string selfDirectory(const std::string& programPath) {
    std::string::size_type cut = programPath.rfind('\\');
    if (cut == std::string::npos) return std::string();
    // For "C:\bin\app.exe" the cut falls before "app", giving "C:\bin"; for "\app.exe" the cut is
    // 0, so the colon test is skipped and "" results.
    if (cut > 0 && programPath[cut - 1] == ':') return programPath.substr(0, cut + 1);
    return programPath.substr(0, cut);
}

uint64_t ticksToNanoseconds(uint64_t ticks, uint64_t frequency) {
    if (frequency == 0) return 0;
    // Whole seconds and the rest apart: ticks x 1,000,000 alone overflows
    // after about 21 days at 10 MHz.
    uint64_t micros = ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
    // For example, 25 ticks at 10 MHz is 0 whole seconds plus 25 * 1000000 / 10000000 = 2
    // microseconds, which gives 2000 ns; the part below a microsecond is dropped.
    return micros * 1000u;
}

std::string handlesSuffix(int count) { return " (handles:" + std::to_string(count) + ")"; }

}  // namespace win_text
}  // namespace nmb
