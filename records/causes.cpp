/*
 * Tallies records by cause as they arrive, and keeps for each serial the earliest attempt seen.
 * Finish joins the two maps into a sorted list without changing them, so adding may go on
 * afterwards.
 */
#include "records/causes.h"

#include <algorithm>
#include <tuple>

#include "records/yield.h"

namespace ff::records {

void CauseTally::Add(const WriteRecord& r) {
    ++attempts_;
    ++by_cause_[r.cause];
    // Attempts without a serial number are no device: they have no first pass.
    if (r.serial.empty()) return;
    const First candidate{r.time_ms, r.id, r.cause, IsGoodResult(r.result)};
    const auto [it, fresh] = first_.try_emplace(r.serial, candidate);
    // Compares time first, then id: (5, "a") replaces (5, "b"), whichever arrived first.
    if (!fresh && std::tie(candidate.time_ms, candidate.id) < std::tie(it->second.time_ms, it->second.id)) {
        it->second = candidate;
    }
}

std::vector<CauseCount> CauseTally::Finish() const {
    std::map<std::string, CauseCount> counts;
    for (const auto& [cause, n] : by_cause_) counts[cause] = {cause, n, 0};
    for (const auto& [serial, first] : first_) {
        // Add has counted this cause already, so the lookup finds an entry with its name set.
        if (!first.good) ++counts[first.cause].first_pass_failures;
    }
    std::vector<CauseCount> out;
    for (auto& [cause, count] : counts) out.push_back(std::move(count));
    // The map yields causes by name, and the stable sort keeps that order among equal counts.
    std::stable_sort(out.begin(), out.end(),
                     [](const CauseCount& a, const CauseCount& b) { return a.attempts > b.attempts; });
    return out;
}

}  // namespace ff::records
