/*
 * Gives tests a real run of the command-line program and the means to read back what it left. The
 * shorter Cli overloads fill in defaults and end in the one with signals, which sets the
 * environment and starts the program. SmallImage writes the firmware to flash and keeps its bytes,
 * so PayloadSha256 and ImageChecksum are meaningful only after it has run. JsonLines and RecordIds
 * turn the program's output into values to compare.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "image/firmware_image.h"
#include "records/station.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ff::records::testing_support {

using ff::testing_support::ProgramRun;

// Runs flashfeeder-cli on simulated devices with the station's data folder in the test's folder.
class RecordsCliTest : public ff::testing_support::TempDirTest {
protected:
    ProgramRun Cli(const std::vector<std::string>& args, const std::string& data_home = {}) const {
        return Cli(args, data_home, dir_);
    }
    ProgramRun Cli(const std::vector<std::string>& args, const std::string& data_home,
                   const std::filesystem::path& work_dir) const {
        return Cli(args, data_home, work_dir, {});
    }
    // With SIGTERM (or other signals) sent at the given times from the start.
    ProgramRun Cli(const std::vector<std::string>& args, const std::string& data_home,
                   const std::filesystem::path& work_dir,
                   std::vector<std::pair<std::chrono::milliseconds, int>> signals) const {
        std::filesystem::create_directories(work_dir);
        ff::testing_support::RunOptions options;
        options.env = {"XDG_DATA_HOME=" + (data_home.empty() ? (dir_ / "data").string() : data_home),
                       "FLASHFEEDER_RECORDS="};
        options.signals = std::move(signals);
        return ff::testing_support::RunProgram(CLI_PROGRAM, args, work_dir, options);
    }
    // A one-sector image, so that a write takes a few tens of milliseconds.
    std::string SmallImage() {
        payload_.assign(4096, 0x5A);
        const std::string version = "PRMA-10.65;";
        std::copy(version.begin(), version.end(), payload_.begin());
        // The version takes bytes 0 to 10, so the zero that ends it goes to byte 11 and the filler
        // goes on from byte 12.
        payload_[version.size()] = 0;
        image_ = BuildImage(version, std::nullopt, payload_).bytes;
        return Write("small.eraw", image_);
    }
    std::string PayloadSha256() const { return Sha256Hex(payload_); }
    // The checksum the small image's header carries (little-endian, at bytes 4 and 5).
    std::uint16_t ImageChecksum() const {
        // Bytes 0xD7 and 0x27 give 0x27D7, which is 10199. Before SmallImage has run, at() throws.
        return static_cast<std::uint16_t>(image_.at(4) | image_.at(5) << 8);
    }
    // Holds only for runs that leave data_home empty; with another data folder the file lies
    // there.
    std::filesystem::path StationFile() const { return dir_ / "data" / "flashfeeder" / "records.sqlite"; }

    static std::vector<nlohmann::json> JsonLines(const std::string& out) {
        std::vector<nlohmann::json> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    static std::vector<std::string> RecordIds(const std::string& json_out) {
        std::vector<std::string> ids;
        for (const auto& e : JsonLines(json_out)) {
            // Lines without an event, and results that carry no record id, are passed over.
            if (e.value("event", "") == "result" && e.contains("record_id")) ids.push_back(e["record_id"]);
        }
        return ids;
    }

    std::vector<std::uint8_t> payload_;

    std::vector<std::uint8_t> image_;
};

}  // namespace ff::records::testing_support
