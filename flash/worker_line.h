#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/frames.h"

namespace ff {

// What a line of the write job tells, as values; its text is made from them at the edge, in the
// language of the installed catalogue (link/text_catalog.h).
enum class WorkerLineKind {
    JobStart,       // "Начало прошивки."
    NoData,         // nothing to write
    PayloadCut,     // the payload is longer than 512 KB: `count` bytes are not written
    ReadOnlySkip,   // a sector below the writable ones is passed over
    SectorStart,    // a sector's turn has come
    EmptySkip,      // a sector without data is passed over
    Erase,          // a sector's erase is asked for
    EraseResult,    // `ok`: the erase went well
    WriteStart,     // a sector's blocks are written next
    Block,          // block `block` of `blocks` is written
    Protected,      // the device answered that the sector is protected (`erase`: from erasing)
    SectorWritten,  // every block of the sector was written
    SectorFailed,   // a block of the sector was not written; `reply` is the last reply's header
    AllFfBlock,     // block `block` of `blocks` holds only 0xFF bytes: the user is warned before it is sent
    Exception,      // the job broke off; `detail` says why
    JobEnd,         // "Прошивка завершена."
};

struct WorkerLine {
    WorkerLineKind kind = WorkerLineKind::JobStart;
    std::uint32_t elapsed_ms = 0;  // since the job began, as the line's "(%05d) " stamp shows it
    std::optional<int> sector;
    std::optional<int> block;      // Block: from 0
    int blocks = 0;                // Block: the sector's block count
    bool ok = false;               // EraseResult
    bool erase = false;            // Protected: from erasing rather than writing
    std::uint32_t count = 0;       // PayloadCut: bytes left out
    TPacketHeader reply{};         // SectorFailed
    std::string detail;            // Exception
};

// How much a line matters to a reader who does not want every detail.
enum class WorkerLineWeight {
    Job,     // the write as a whole: its start and end, errors, protected sectors
    Sector,  // one sector going well: erased, written, empty or read-only and passed over
    Block,   // one block of a sector
};
WorkerLineWeight WeightOf(const WorkerLine& line);

// A stable name of the kind, for machine-readable output ("sector_start", "block", ...).
const char* WorkerLineKindName(WorkerLineKind kind);

// The line's text without its stamp, in the installed catalogue's language.
std::string WorkerLineBody(const WorkerLine& line);
// The line as the log shows it: "(%05d) " stamp, then the text.
std::string WorkerLineText(const WorkerLine& line);

}  // namespace ff
