#include "flash/worker_line.h"

#include <cstdio>

#include "link/text_catalog.h"

namespace ff {
namespace {

std::string Format(const char* pattern, int a) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a);
    return text;
}

}  // namespace

WorkerLineWeight WeightOf(const WorkerLine& line) {
    switch (line.kind) {
        case WorkerLineKind::Block: return WorkerLineWeight::Block;
        case WorkerLineKind::ReadOnlySkip:
        case WorkerLineKind::SectorStart:
        case WorkerLineKind::EmptySkip:
        case WorkerLineKind::Erase:
        case WorkerLineKind::WriteStart:
        case WorkerLineKind::SectorWritten: return WorkerLineWeight::Sector;
        // An erase that failed is no line of a sector going well.
        case WorkerLineKind::EraseResult: return line.ok ? WorkerLineWeight::Sector : WorkerLineWeight::Job;
        case WorkerLineKind::JobStart:
        case WorkerLineKind::NoData:
        case WorkerLineKind::PayloadCut:
        case WorkerLineKind::Protected:
        case WorkerLineKind::SectorFailed:
        case WorkerLineKind::AllFfBlock:
        case WorkerLineKind::Exception:
        case WorkerLineKind::JobEnd: break;
    }
    return WorkerLineWeight::Job;
}

const char* WorkerLineKindName(WorkerLineKind kind) {
    switch (kind) {
        case WorkerLineKind::JobStart: return "job_start";
        case WorkerLineKind::NoData: return "no_data";
        case WorkerLineKind::PayloadCut: return "payload_cut";
        case WorkerLineKind::ReadOnlySkip: return "read_only_skip";
        case WorkerLineKind::SectorStart: return "sector_start";
        case WorkerLineKind::EmptySkip: return "empty_skip";
        case WorkerLineKind::Erase: return "erase";
        case WorkerLineKind::EraseResult: return "erase_result";
        case WorkerLineKind::WriteStart: return "write_start";
        case WorkerLineKind::Block: return "block";
        case WorkerLineKind::Protected: return "protected";
        case WorkerLineKind::SectorWritten: return "sector_written";
        case WorkerLineKind::SectorFailed: return "sector_failed";
        case WorkerLineKind::AllFfBlock: return "all_ff_block";
        case WorkerLineKind::Exception: return "exception";
        case WorkerLineKind::JobEnd: return "job_end";
    }
    return "?";
}

std::string WorkerLineBody(const WorkerLine& line) {
    const int sector = line.sector.value_or(0);
    switch (line.kind) {
        case WorkerLineKind::JobStart: return Translate("Начало прошивки.");
        case WorkerLineKind::NoData: return Translate("Нет данных для записи.");
        case WorkerLineKind::PayloadCut:
            return Format(Translate("Прошивка длиннее 512 КБ: последние %d байт не записываются."),
                          static_cast<int>(line.count));
        case WorkerLineKind::ReadOnlySkip: return Format(Translate("Cектор %d только для чтения. Пропускаем."), sector);
        case WorkerLineKind::SectorStart: return Format(Translate("Перепрошивка сектора %d:"), sector);
        case WorkerLineKind::EmptySkip: return Format(Translate("Сектор %d пустой. Пропускаем."), sector);
        case WorkerLineKind::Erase: return Format(Translate("Стираем сектор %d..."), sector);
        case WorkerLineKind::EraseResult:
            return Format(Translate("Стирание сектора %d: "), sector) + (line.ok ? "OK" : Translate("Ошибка!"));
        case WorkerLineKind::WriteStart: return Format(Translate("Запись сектора %d:"), sector);
        case WorkerLineKind::Block:
            return Format(Translate("  Часть %d из "), line.block.value_or(0)) + std::to_string(line.blocks);
        case WorkerLineKind::Protected:
            return line.erase ? Translate("Сектор защищен от стирания") : Translate("Сектор защищен от записи");
        case WorkerLineKind::SectorWritten: return Format(Translate("Сектор %d записан"), sector);
        case WorkerLineKind::SectorFailed: {
            char text[160];
            std::snprintf(text, sizeof text, Translate("Ошибка при записи сектора %d (%d, %d, %d, %d, %u)"), sector,
                          line.reply.Length, line.reply.HeaderLength, line.reply.Code, line.reply.Sector,
                          line.reply.Address);
            return text;
        }
        // English in the Russian window too, as the write job has always worded it.
        case WorkerLineKind::AllFfBlock: return Translate("Block contain only FF");
        case WorkerLineKind::Exception: return std::string(Translate("Исключение при прошивке: ")) + line.detail;
        case WorkerLineKind::JobEnd: return Translate("Прошивка завершена.");
    }
    return {};
}

std::string WorkerLineText(const WorkerLine& line) {
    char stamp[24];
    std::snprintf(stamp, sizeof stamp, "(%05u) ", line.elapsed_ms);
    return stamp + WorkerLineBody(line);
}

}  // namespace ff
