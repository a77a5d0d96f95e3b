/*
 * Looks up, ranks and explains the exit codes, all from the one table kExitCodes, so a new code
 * needs an entry there and no change here.
 */
#include "cli/exit_codes.h"

#include <algorithm>

namespace ff::cli {

int SeverityOf(int code) {
    for (const ExitCodeEntry& e : kExitCodes) {
        if (e.code == code) return e.severity;
    }
    return 1000;
}

// The numbers themselves carry no rank: of 8 and 5 the result is 5, with severity 80 against 70.
int MostSevere(const std::vector<int>& codes) {
    int worst = kExitSuccess;
    for (int c : codes) {
        if (SeverityOf(c) > SeverityOf(worst)) worst = c;
    }
    return worst;
}

std::vector<int> CodesBySeverity() {
    std::vector<int> codes;
    for (const ExitCodeEntry& e : kExitCodes) codes.push_back(e.code);
    // Descending, so the list begins 1, 9, 130, with severities 120, 110 and 100.
    std::stable_sort(codes.begin(), codes.end(), [](int a, int b) { return SeverityOf(a) > SeverityOf(b); });
    return codes;
}

std::string ExitCodesHelp() {
    std::string text = "Exit codes:";
    for (std::size_t i = 0; i < std::size(kExitCodes); ++i) {
        text += (i == 0 ? " " : "; ") + std::to_string(kExitCodes[i].code) + " " + kExitCodes[i].summary;
    }
    text += ". With --all, the most severe code of all devices, in this order: ";
    const std::vector<int> order = CodesBySeverity();
    for (std::size_t i = 0; i < order.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(order[i]);
    return text + ".";
}

}  // namespace ff::cli
