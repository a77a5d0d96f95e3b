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
#include "cli/translate.h"

namespace {

using ff::cli::Fill;
using ff::cli::Tr;

// Exit codes of the tool.
constexpr int kExitValid = 0;
// Returned by inspect alone, for a rejected image or a missing built-in one; a failing pack
// returns 2.
constexpr int kExitInvalid = 1;
// Also covers unreadable input, failed packing or writing and escaped exceptions, so scripts can
// tell these apart from an image that was read and rejected.
constexpr int kExitUsage = 2;

// Width is the minimum digit count, padded with zeros: 0x1F at width 4 gives "0x001F", while
// larger values are printed in full. Eight digits, the prefix and the terminator need 11 of the 16
// bytes.
std::string Hex(std::uint32_t v, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, v);
    return text;
}

// "4-16" for a run, "4-6, 9" for gaps.
std::string Ranges(const std::vector<int>& sectors) {
    return sectors.empty() ? std::string(Tr("none")) : ff::SectorRangesText(sectors);
}

// A header text as a terminal may show it: decoded from Windows-1251, control characters escaped.
std::string Shown(const std::string& header_text) { return ff::PrintableText(ff::Cp1251ToUtf8(header_text)); }

// Prints what the verdict holds, stopping early for a rejected image. Texts taken from the image
// or the command line are escaped first, so they cannot send control sequences to the terminal.
void PrintText(const std::string& source, const ff::ImageVerdict& v) {
    std::cout << Tr("image:          ") << ff::PrintableText(source) << "\n";
    std::cout << Fill(Tr("length:         %1 bytes"), {std::to_string(v.size)});
    // The optional fields are tested one by one because a rejected image may have been given up
    // before they were read.
    if (v.length_field) {
        std::cout << Fill(Tr(" (header states %1, date fields %2)"),
                          {std::to_string(*v.length_field), v.date_flag ? Tr("present") : Tr("absent")});
    }
    std::cout << "\n";
    // Only the stored checksum is tested, yet both are dereferenced, so whoever fills the verdict
    // must set the two together. The covered length is the size modulo 65536: a 70000-byte image
    // shows 4464.
    if (v.checksum_stored) {
        std::cout << Fill(Tr("checksum:       stored %1, computed %2 (covers the first %3 bytes)"),
                          {Hex(*v.checksum_stored, 4), Hex(*v.checksum_computed, 4), std::to_string(v.size % 65536)})
                  << "\n";
    }
    if (v.version_text) std::cout << Tr("version text:   ") << Shown(*v.version_text) << "\n";
    // Version, date and payload are printed only for an accepted image; a rejected one ends with
    // its reason.
    if (!v.accepted()) {
        std::cout << Tr("verdict:        INVALID: ") << ff::PrintableText(v.reason) << "\n";
        return;
    }
    std::cout << Fill(Tr("version:        %1 (type %2, number %3, suffix \"%4\")"),
                      {ff::PrintableText(ff::DisplayText(v.version)), Shown(v.version.Type),
                       std::to_string(v.version.Number), Shown(v.version.Suffix)})
              << "\n";
    std::cout << Tr("date:           ") << (v.date.empty() ? "------" : Shown(v.date)) << "\n";
    std::cout << Fill(Tr("payload:        %1 bytes"), {std::to_string(v.payload.size())}) << "\n";
    std::cout << Tr("sector maps:") << "\n";
    // Maps too small for the payload are listed too, marked as not fitting. A payload exactly as
    // large as the capacity fits.
    for (const auto& [label, g] : ff::AllSectorMaps()) {
        const bool fits = v.payload.size() <= g.Capacity();
        std::cout << "  "
                  << Fill(Tr("%1 (%2): base %3, sectors with data %4, %5 (%6 of %7 bytes)"),
                          {g.name, label, Hex(g.BaseAddress(), 5), Ranges(ff::SectorsWithPayloadData(g, v.payload)),
                           fits ? Tr("fits") : Tr("does not fit"), std::to_string(v.payload.size()),
                           std::to_string(g.Capacity())})
                  << "\n";
    }
    std::cout << Tr("verdict:        valid") << "\n";
}

// Validates one image, from the build or from a file, and turns the verdict into an exit code. The
// caller makes sure that exactly one source is chosen; file is ignored when builtin is set.
int Inspect(const std::string& file, bool builtin, bool json) {
    ff::ImageVerdict verdict;
    std::string source;
    if (builtin) {
        source = Tr("(built-in)");
        const auto image = ff::BuiltinImage();
        if (image.empty()) {
            std::cerr << "flashfeeder-image: " << Tr("this build carries no built-in image") << "\n";
            return kExitInvalid;
        }
        verdict = ff::ValidateImage(image);
    } else {
        source = file;
        ff::FileRead read = ff::ReadWholeImageFile(file);
        // A read failure is itself a verdict, so JSON callers still get a report on stdout, but
        // the exit code is 2 because no image was judged.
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
    // The reason goes to stderr in both output modes, which keeps stdout a single JSON object
    // under --json.
    if (!verdict.accepted()) {
        std::cerr << "flashfeeder-image: " << Fill(Tr("invalid image: %1"), {ff::PrintableText(verdict.reason)})
                  << "\n";
        return kExitInvalid;
    }
    return kExitValid;
}

// Writes a whole image file; false, with the reason printed, when it could not.
bool WriteImageFile(const std::string& out_path, const std::vector<std::uint8_t>& bytes, bool force) {
    std::ofstream out;
    if (!force) {
        // Create exclusively, so a file that appears meanwhile is not overwritten either.
        std::FILE* f = std::fopen(out_path.c_str(), "wbx");
        if (f == nullptr) {
            std::cerr << "flashfeeder-image: "
                      << Fill(Tr("%1 already exists or cannot be created (use --force to overwrite)"),
                              {ff::PrintableText(out_path)})
                      << "\n";
            return false;
        }
        std::fclose(f);
    }
    out.open(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::cerr << "flashfeeder-image: " << Fill(Tr("cannot write %1"), {ff::PrintableText(out_path)}) << "\n";
        return false;
    }
    return true;
}

// The built-in image as a file of its own, to inspect, to copy to a station or to write.
int Extract(const std::string& out_path, bool force) {
    const auto image = ff::BuiltinImage();
    if (image.empty()) {
        std::cerr << "flashfeeder-image: " << Tr("this build carries no built-in image") << "\n";
        return kExitInvalid;
    }
    const ff::ImageVerdict verdict = ff::ValidateImage(image);
    const std::vector<std::uint8_t> bytes(image.begin(), image.end());
    if (!WriteImageFile(out_path, bytes, force)) return kExitUsage;
    std::cout << Fill(Tr("wrote %1: %2 bytes, version %3, payload %4 bytes"),
                      {ff::PrintableText(out_path), std::to_string(bytes.size()),
                       ff::PrintableText(ff::DisplayText(verdict.version)), std::to_string(verdict.payload.size())})
              << "\n";
    return kExitValid;
}

int Pack(const std::string& version, const std::optional<std::string>& date,
         const std::string& payload_path, const std::string& out_path, bool force) {
    ff::FileRead payload = ff::ReadWholeImageFile(payload_path);
    if (payload.failure) {
        std::cerr << "flashfeeder-image: " << Fill(Tr("payload: %1"), {ff::PrintableText(payload.failure->reason)})
                  << "\n";
        return kExitUsage;
    }
    const ff::BuiltImage image =
        ff::BuildImage(version, date ? std::optional<std::string_view>(*date) : std::nullopt,
                       payload.bytes);
    if (image.bytes.empty()) {
        std::cerr << "flashfeeder-image: " << Fill(Tr("cannot pack: %1"), {image.error}) << "\n";
        return kExitUsage;
    }
    if (!WriteImageFile(out_path, image.bytes, force)) return kExitUsage;
    std::cout << Fill(Tr("wrote %1: %2 bytes, version %3, payload %4 bytes"),
                      {ff::PrintableText(out_path), std::to_string(image.bytes.size()), ff::PrintableText(version),
                       std::to_string(payload.bytes.size())})
              << "\n";
    return kExitValid;
}

int Main(int argc, char** argv) {
    ff::cli::SetUpTranslations();
    CLI::App app{std::string(Tr("Inspect, extract and pack flashfeeder firmware images.")) + "\n" +
                 Tr("Exit codes: 0 valid / done, 1 invalid image, 2 usage error or unreadable file.")};
    app.set_version_flag("--version", std::string("flashfeeder-image ") + FLASHFEEDER_VERSION);
    app.require_subcommand(1);

    auto* inspect = app.add_subcommand("inspect", Tr("Validate an image and describe it"));
    std::string file;
    bool builtin = false;
    bool json = false;
    auto* file_opt = inspect->add_option("FILE", file, Tr("Image file"));
    auto* builtin_opt = inspect->add_flag("--builtin", builtin, Tr("Inspect the built-in image"));
    file_opt->excludes(builtin_opt);
    inspect->add_flag("--json", json, Tr("Print one JSON object"));

    auto* pack = app.add_subcommand("pack", Tr("Build a valid image from a payload"));
    std::string version;
    std::optional<std::string> date;
    std::string payload;
    std::string out;
    bool force = false;
    auto* firmware_version =
        pack->add_option("--firmware-version", version, Tr("Version text, e.g. PRMA-10.65; (required)"));
    // The spelling of earlier releases, kept for their scripts; not shown in the help.
    auto* old_spelling = pack->add_option("--version", version)->group("");
    pack->add_option("--date", date, Tr("Build date text, e.g. \"12.11.2014 10:13:23\""));
    pack->add_option("PAYLOAD", payload, Tr("File holding the payload bytes"))->required();
    pack->add_option("-o,--output", out, Tr("Image file to write"))->required();
    pack->add_flag("--force", force, Tr("Overwrite an existing output file"));

    auto* extract = app.add_subcommand("extract", Tr("Write the built-in image into a file"));
    std::string extract_out;
    bool extract_builtin = false;
    bool extract_force = false;
    extract->add_flag("--builtin", extract_builtin, Tr("The built-in image (required: the only one there is)"))
        ->required();
    extract->add_option("-o,--output", extract_out, Tr("Image file to write"))->required();
    extract->add_flag("--force", extract_force, Tr("Overwrite an existing output file"));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    if (inspect->parsed()) {
        if (file.empty() && !builtin) {
            std::cerr << "flashfeeder-image inspect: " << Tr("name a FILE or give --builtin") << "\n";
            return kExitUsage;
        }
        return Inspect(file, builtin, json);
    }
    if (extract->parsed()) return Extract(extract_out, extract_force);
    if (firmware_version->count() + old_spelling->count() == 0) {
        std::cerr << "flashfeeder-image pack: " << Tr("--firmware-version is required") << "\n";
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
        std::cerr << "flashfeeder-image: " << Tr("unexpected failure") << "\n";
    }
    return kExitUsage;
}
