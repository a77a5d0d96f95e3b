// flashfeeder-image: inspect and pack firmware images.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "flash/sector_maps.h"
#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "link/text.h"
#include "tools/image_json.h"

namespace {

// Exit codes of the tool.
constexpr int kExitValid = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

std::string Hex(std::uint32_t v, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, v);
    return text;
}

// "4-16" for a run, "4-6, 9" for gaps.
std::string Ranges(const std::vector<int>& sectors) {
    if (sectors.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(sectors[i]);
        if (j > i) out += "-" + std::to_string(sectors[j]);
        i = j + 1;
    }
    return out;
}

// A header text as a terminal may show it: decoded from Windows-1251, control characters escaped.
std::string Shown(const std::string& header_text) { return ff::PrintableText(ff::Cp1251ToUtf8(header_text)); }

void PrintText(const std::string& source, const ff::ImageVerdict& v) {
    std::cout << "image:          " << ff::PrintableText(source) << "\n";
    std::cout << "length:         " << v.size << " bytes";
    if (v.length_field) {
        std::cout << " (header states " << *v.length_field << ", date fields "
                  << (v.date_flag ? "present" : "absent") << ")";
    }
    std::cout << "\n";
    if (v.checksum_stored) {
        std::cout << "checksum:       stored " << Hex(*v.checksum_stored, 4) << ", computed "
                  << Hex(*v.checksum_computed, 4) << " (covers the first " << (v.size % 65536)
                  << " bytes)\n";
    }
    if (v.version_text) std::cout << "version text:   " << Shown(*v.version_text) << "\n";
    if (!v.accepted()) {
        std::cout << "verdict:        INVALID: " << ff::PrintableText(v.reason) << "\n";
        return;
    }
    std::cout << "version:        " << ff::PrintableText(ff::DisplayText(v.version)) << " (type "
              << Shown(v.version.Type) << ", number " << v.version.Number << ", suffix \""
              << Shown(v.version.Suffix) << "\")\n";
    std::cout << "date:           " << (v.date.empty() ? "------" : Shown(v.date)) << "\n";
    std::cout << "payload:        " << v.payload.size() << " bytes\n";
    std::cout << "sector maps:\n";
    for (const auto& [label, g] : ff::AllSectorMaps()) {
        const bool fits = v.payload.size() <= g.Capacity();
        std::cout << "  " << g.name << " (" << label << "): base " << Hex(g.BaseAddress(), 5)
                  << ", sectors with data " << Ranges(ff::SectorsWithPayloadData(g, v.payload))
                  << ", " << (fits ? "fits" : "does not fit") << " (" << v.payload.size()
                  << " of " << g.Capacity() << " bytes)\n";
    }
    std::cout << "verdict:        valid\n";
}

int Inspect(const std::string& file, bool builtin, bool json) {
    ff::ImageVerdict verdict;
    std::string source;
    if (builtin) {
        source = "(built-in)";
        const auto image = ff::BuiltinImage();
        if (image.empty()) {
            std::cerr << "flashfeeder-image: this build carries no built-in image\n";
            return kExitInvalid;
        }
        verdict = ff::ValidateImage(image);
    } else {
        source = file;
        ff::FileRead read = ff::ReadWholeImageFile(file);
        if (read.failure) {
            if (json) std::cout << ff::DumpImageReport(ff::ImageReportJson(*read.failure)) << "\n";
            std::cerr << "flashfeeder-image: " << ff::PrintableText(read.failure->reason) << "\n";
            return kExitUsage;
        }
        verdict = ff::ValidateImage(read.bytes);
    }
    if (json) {
        std::cout << ff::DumpImageReport(ff::ImageReportJson(verdict), 2) << "\n";
    } else {
        PrintText(source, verdict);
    }
    if (!verdict.accepted()) {
        std::cerr << "flashfeeder-image: invalid image: " << ff::PrintableText(verdict.reason) << "\n";
        return kExitInvalid;
    }
    return kExitValid;
}

int Pack(const std::string& version, const std::optional<std::string>& date,
         const std::string& payload_path, const std::string& out_path, bool force) {
    ff::FileRead payload = ff::ReadWholeImageFile(payload_path);
    if (payload.failure) {
        std::cerr << "flashfeeder-image: payload: " << ff::PrintableText(payload.failure->reason) << "\n";
        return kExitUsage;
    }
    const ff::BuiltImage image =
        ff::BuildImage(version, date ? std::optional<std::string_view>(*date) : std::nullopt,
                       payload.bytes);
    if (image.bytes.empty()) {
        std::cerr << "flashfeeder-image: cannot pack: " << image.error << "\n";
        return kExitUsage;
    }
    std::ofstream out;
    if (!force) {
        // Create exclusively, so a file that appears meanwhile is not overwritten either.
        std::FILE* f = std::fopen(out_path.c_str(), "wbx");
        if (f == nullptr) {
            std::cerr << "flashfeeder-image: " << ff::PrintableText(out_path)
                      << " already exists or cannot be created (use --force to overwrite)\n";
            return kExitUsage;
        }
        std::fclose(f);
    }
    out.open(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.bytes.data()),
              static_cast<std::streamsize>(image.bytes.size()));
    out.close();
    if (!out) {
        std::cerr << "flashfeeder-image: cannot write " << ff::PrintableText(out_path) << "\n";
        return kExitUsage;
    }
    std::cout << "wrote " << ff::PrintableText(out_path) << ": " << image.bytes.size() << " bytes, version "
              << ff::PrintableText(version) << ", payload " << payload.bytes.size() << " bytes\n";
    return kExitValid;
}

int Main(int argc, char** argv) {
    CLI::App app{"Inspect and pack flashfeeder firmware images.\n"
                 "Exit codes: 0 valid / done, 1 invalid image, 2 usage error or unreadable file."};
    app.set_version_flag("--version", std::string("flashfeeder-image ") + FLASHFEEDER_VERSION);
    app.require_subcommand(1);

    auto* inspect = app.add_subcommand("inspect", "Validate an image and describe it");
    std::string file;
    bool builtin = false;
    bool json = false;
    auto* file_opt = inspect->add_option("FILE", file, "Image file");
    auto* builtin_opt = inspect->add_flag("--builtin", builtin, "Inspect the built-in image");
    file_opt->excludes(builtin_opt);
    inspect->add_flag("--json", json, "Print one JSON object");

    auto* pack = app.add_subcommand("pack", "Build a valid image from a payload");
    std::string version;
    std::optional<std::string> date;
    std::string payload;
    std::string out;
    bool force = false;
    auto* firmware_version =
        pack->add_option("--firmware-version", version, "Version text, e.g. PRMA-10.65; (required)");
    // The spelling of earlier releases, kept for their scripts; not shown in the help.
    auto* old_spelling = pack->add_option("--version", version)->group("");
    pack->add_option("--date", date, "Build date text, e.g. \"12.11.2014 10:13:23\"");
    pack->add_option("PAYLOAD", payload, "File holding the payload bytes")->required();
    pack->add_option("-o,--output", out, "Image file to write")->required();
    pack->add_flag("--force", force, "Overwrite an existing output file");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    if (inspect->parsed()) {
        if (file.empty() && !builtin) {
            std::cerr << "flashfeeder-image inspect: name a FILE or give --builtin\n";
            return kExitUsage;
        }
        return Inspect(file, builtin, json);
    }
    if (firmware_version->count() + old_spelling->count() == 0) {
        std::cerr << "flashfeeder-image pack: --firmware-version is required\n";
        return kExitUsage;
    }
    return Pack(version, date, payload, out, force);
}
}  // namespace

int main(int argc, char** argv) {
    // Nothing that escapes ends the tool without a word: it is a usage-class failure.
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "flashfeeder-image: " << ff::PrintableText(e.what()) << "\n";
    } catch (...) {
        std::cerr << "flashfeeder-image: unexpected failure\n";
    }
    return kExitUsage;
}
