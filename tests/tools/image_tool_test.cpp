// Runs flashfeeder-image as a user would and checks its output and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "image/demo_image.h"
#include "image/firmware_image.h"
#include "link/checksum.h"
#include "support/guarded_fifo.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using testing::HasSubstr;

using ToolRun = testing_support::ProgramRun;

// Each run starts the tool as a separate process with the test's folder passed along, and hands
// back exit code, standard output and standard error. The tests rely on three exit codes: 0 for
// success, 1 for an image that was read and found invalid, 2 for wrong usage or a file that cannot
// be used.
class ImageTool : public testing_support::TempDirTest {
protected:
    // The arguments go through the shell, as a user types them.
    ToolRun Tool(const std::string& args) {
        // The shell splits the arguments at blanks and acts on its special characters, so a value
        // such as a date with a time needs its own quotes inside the string.
        return Shell(std::string(IMAGE_TOOL) + " " + args);
    }
    // Takes a whole command line, for tests that put environment settings in front of the
    // program's name.
    ToolRun Shell(const std::string& command_line) {
        return testing_support::RunProgram("/bin/sh", {"-c", command_line}, dir_);
    }
};

// The built-in image as a file: a valid image, the same bytes the programs carry, never written
// over an existing file unless asked.
TEST_F(ImageTool, ExtractsTheBuiltinImageAsAValidFile) {
    const ToolRun extracted = Shell(std::string("cd ") + dir_.string() + " && " + IMAGE_TOOL +
                                    " extract --builtin -o b.eraw && " + IMAGE_TOOL + " inspect b.eraw");
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_THAT(extracted.out, HasSubstr("wrote b.eraw: 311336 bytes, version PRMA-10.65;, payload 311296 bytes"));
    EXPECT_THAT(extracted.out, HasSubstr("verdict:        valid"));
    std::ifstream file(dir_ / "b.eraw", std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, DemoImage().bytes);

    const ToolRun again = Tool("extract --builtin -o " + (dir_ / "b.eraw").string());
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_THAT(again.err, HasSubstr("--force"));
    EXPECT_EQ(Tool("extract --builtin --force -o " + (dir_ / "b.eraw").string()).exit_code, 0);
    EXPECT_EQ(Tool("extract -o " + (dir_ / "c.eraw").string()).exit_code, 2);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "c.eraw"));
}

TEST_F(ImageTool, InspectsTheBuiltinImage) {
    const ToolRun text = Tool("inspect --builtin");
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("311336 bytes"));
    EXPECT_THAT(text.out, HasSubstr("PRMA-10.65;"));
    EXPECT_THAT(text.out, HasSubstr("12.11.2014 10:13:23"));
    EXPECT_THAT(text.out, HasSubstr("payload:        311296 bytes"));
    EXPECT_THAT(text.out, HasSubstr("28-sector (other loaders): base 0x04000, sectors with data 4-16, fits"));

    // The image is 40 bytes longer than its payload: 4 for the length, 2 for the checksum, 2 + 11
    // for the version text with its length, and 2 + 19 for the date with its length. 311336 - 40 =
    // 311296.
    const ToolRun json = Tool("inspect --builtin --json");
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["valid"], true);
    EXPECT_TRUE(j["reason"].is_null());
    EXPECT_EQ(j["length"], 311336);
    EXPECT_EQ(j["checksum_stored"], j["checksum_computed"]);
    EXPECT_EQ(j["version_text"], "PRMA-10.65;");
    EXPECT_EQ(j["type"], "PRMA");
    // The number is the version's digits without the point: 10.65 becomes 1065. The text after it
    // is the suffix, here a lone semicolon.
    EXPECT_EQ(j["number"], 1065);
    EXPECT_EQ(j["suffix"], ";");
    EXPECT_EQ(j["version"], "PRMA-10.65;");
    EXPECT_EQ(j["date"], "12.11.2014 10:13:23");
    EXPECT_EQ(j["payload_length"], 311296);
    // The maps are addressed by position, so adding or reordering maps in the tool's output means
    // changing the indexes here.
    const auto& map28 = j["sector_maps"][3];
    EXPECT_EQ(map28["map"], "28-sector");
    EXPECT_EQ(map28["sectors_with_data"].front(), 4);
    EXPECT_EQ(map28["sectors_with_data"].back(), 16);
    // Sectors 4 to 16 are 16 - 4 + 1 = 13 sectors, so the size shows that the list between its two
    // ends has no gaps.
    EXPECT_EQ(map28["sectors_with_data"].size(), 13u);
    EXPECT_EQ(j["sector_maps"][0]["fits"], false);  // 22-sector map holds 221184 bytes
}

TEST_F(ImageTool, SpeaksTheUsersLanguageSystemTextsIncluded) {
    // LC_ALL sets the character set and LANGUAGE picks the translation, so no Russian locale has
    // to be installed. LOCALE_DIR has to be a string literal, as it is joined to its neighbours at
    // compile time.
    const std::string russian = "LC_ALL=C.UTF-8 LANGUAGE=ru FLASHFEEDER_LOCALEDIR=" LOCALE_DIR " ";
    const ToolRun text = Shell(russian + IMAGE_TOOL + " inspect --builtin");
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("данные:         311296 байт"));
    EXPECT_THAT(text.out, HasSubstr("заключение:     годен"));
    // The system's own text comes in the locale's character set, not transliterated.
    const ToolRun missing = Shell(russian + IMAGE_TOOL + " inspect missing.eraw");
    EXPECT_EQ(missing.exit_code, 2);
    // This is the C library's wording, not the tool's, so the check also depends on the library's
    // Russian messages being present.
    EXPECT_THAT(missing.err, HasSubstr("Нет такого файла или каталога")) << missing.err;
    const ToolRun usage = Shell(russian + IMAGE_TOOL + " inspect");
    EXPECT_THAT(usage.err, HasSubstr("укажите FILE или --builtin"));
}

TEST_F(ImageTool, InvalidImagesExitOneWithTheReason) {
    std::vector<std::uint8_t> image = DemoImage().bytes;
    // Byte 100 lies in the payload, behind the 40 bytes of header, so the length and both texts
    // stay readable and the checksum alone is wrong.
    image[100] ^= 0x01;
    const std::string bad = Write("bad.eraw", image);
    const ToolRun text = Tool("inspect " + bad);
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_THAT(text.err, HasSubstr("checksum mismatch: stored 0x"));
    EXPECT_THAT(text.out, HasSubstr("INVALID"));

    const ToolRun json = Tool("inspect --json " + bad);
    EXPECT_EQ(json.exit_code, 1);
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["valid"], false);
    EXPECT_THAT(j["reason"].get<std::string>(), HasSubstr("checksum mismatch"));
    // Both sums are still reported for a rejected image, while the parsed version is null.
    EXPECT_NE(j["checksum_stored"], j["checksum_computed"]);
    EXPECT_TRUE(j["version"].is_null());

    image = DemoImage().bytes;
    // With the last byte gone the header still claims 311336 bytes, and the length is what gets
    // reported.
    image.pop_back();
    const ToolRun cut = Tool("inspect " + Write("cut.eraw", image));
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_THAT(cut.err, HasSubstr("length mismatch: header says 311336 bytes, image has 311335"));
}

TEST_F(ImageTool, EveryCheckIsNamed) {
    // Builds a valid image of 39 bytes, applies one change and seals it again. The version length
    // is at offset 6, its 8 characters at 8 to 15, the date length at 16 and the date at 18. The
    // sum leaves out its own field at offset 4 and is stored low byte first.
    auto image = [](auto&& change) {
        std::vector<std::uint8_t> bytes =
            BuildImage("PRMA-1.0", "d", std::vector<std::uint8_t>(20, 7)).bytes;
        change(bytes);
        // Keep the checksum right, so the check behind it decides.
        const std::uint16_t sum = Checksum16ExcludingField(bytes.data(), static_cast<std::uint16_t>(bytes.size()), 4);
        bytes[4] = static_cast<std::uint8_t>(sum);
        bytes[5] = static_cast<std::uint8_t>(sum >> 8);
        return bytes;
    };
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    // Each change trips one check. Flipping bit 0 of byte 0 turns the length 39 into 38. A text
    // length of 200 reaches far beyond 39 bytes. Byte 13 is the digit 1 of the version, so the
    // text becomes PRMA-x.0. The three-byte input skips the helper, which writes to offsets 4 and
    // 5.
    const std::vector<Case> cases = {
        {{1, 2, 3}, "too short: 3 bytes"},
        {image([](auto& b) { b[0] ^= 1; }), "length mismatch"},
        {image([](auto& b) { b[6] = 200; }), "version text runs past the end"},
        {image([](auto& b) { b[13] = 'x'; }), "holds no version number"},
        {image([](auto& b) { b[16] = 200; }), "date text runs past the end"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ToolRun run = Tool("inspect " + Write("case" + std::to_string(i), cases[i].bytes));
        EXPECT_EQ(run.exit_code, 1) << cases[i].reason;
        EXPECT_THAT(run.err, HasSubstr(cases[i].reason));
    }
}

// An image whose checksum is right for whatever its version text holds, so the text decides.
std::vector<std::uint8_t> WithVersionBytes(const std::string& version_text) {
    std::vector<std::uint8_t> bytes = BuildImage("PRMA-1.0", "d", std::vector<std::uint8_t>(8, 7)).bytes;
    // Swaps the 8 characters of PRMA-1.0 for the given text, which moves the date and payload. The
    // lengths in front of them are therefore written anew below.
    bytes.erase(bytes.begin() + 8, bytes.begin() + 16);
    bytes.insert(bytes.begin() + 8, version_text.begin(), version_text.end());
    bytes[6] = static_cast<std::uint8_t>(version_text.size());
    bytes[7] = static_cast<std::uint8_t>(version_text.size() >> 8);
    // The length field carries its top bit set besides the byte count. A 4-character version gives
    // 27 - 8 + 4 = 23 bytes, stored as 17 00 00 80 in hexadecimal.
    const auto length = static_cast<std::uint32_t>(bytes.size()) | 0x80000000u;
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    // Has to come last, as the sum covers the lengths and the text just written. The size is
    // passed as 16 bits, so the image must stay below 65536 bytes.
    const std::uint16_t sum = Checksum16ExcludingField(bytes.data(), static_cast<std::uint16_t>(bytes.size()), 4);
    bytes[4] = static_cast<std::uint8_t>(sum);
    bytes[5] = static_cast<std::uint8_t>(sum >> 8);
    return bytes;
}

TEST_F(ImageTool, HeaderTextsAreShownDecodedWithControlCharactersEscaped) {
    struct Case {
        std::string version_text;
        int exit_code;
        const char* shown;  // as the text output and the JSON show it
    };
    // An escape appears as four plain characters, a backslash, x and two hexadecimal digits. In
    // the last case C2 9B would be one control character if read as UTF-8, but as Windows-1251 it
    // is two printable ones, which shows which decoding was used.
    const std::vector<Case> cases = {
        {"\xCF\xD0\xCC\xC0", 1, "ПРМА"},                          // Windows-1251, no number
        {"PRMA-1.0\xE0", 0, "PRMA-1.0а"},                            // Windows-1251 suffix
        {"PRMA-1.0\x1B[8m", 0, "PRMA-1.0\\x1B[8m"},                  // hides every later line
        {"\x1B[8mhidden", 1, "\\x1B[8mhidden"},
        {"PRMA-1.0\x98\x7F\xC2\x9B", 0, "PRMA-1.0?\\x7FВ›"},        // 0x98 is no character
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string path = Write("v" + std::to_string(i) + ".eraw", WithVersionBytes(c.version_text));
        const ToolRun json = Tool("inspect --json " + path);
        EXPECT_EQ(json.exit_code, c.exit_code) << i << json.err;
        // Checked before parsing, because parse throws on malformed text and would hide which case
        // failed.
        ASSERT_TRUE(nlohmann::json::accept(json.out)) << i << ": " << json.out << json.err;
        // The comparison is made after JSON decoding, so the backslash belongs to the value itself
        // and a JSON escape for the raw control byte would not match.
        EXPECT_EQ(nlohmann::json::parse(json.out)["version_text"], c.shown) << i;
        const ToolRun text = Tool("inspect " + path);
        EXPECT_EQ(text.exit_code, c.exit_code) << i;
        EXPECT_THAT(text.out, HasSubstr("version text:   " + std::string(c.shown) + "\n")) << i;
        // Standard error is searched too, since a message about a rejected version might quote the
        // text.
        for (const std::string& out : {json.out, json.err, text.out, text.err}) {
            EXPECT_EQ(out.find('\x1B'), std::string::npos) << i << ": " << out;
            EXPECT_EQ(out.find('\x7F'), std::string::npos) << i << ": " << out;
        }
    }
}

// A readable file of any bytes: the JSON is well formed and says what the validator says of those
// bytes, and so does the exit code (0 for an image, 1 for none); 2 is for a file that cannot be read.
TEST_F(ImageTool, JsonForAnyBytesIsValidAndTheExitCodeIsTheVerdict) {
    std::vector<std::vector<std::uint8_t>> inputs = {{}, {0xFF}, {0x80, 0, 0, 0, 0, 0, 0, 0},
                                                     WithVersionBytes("PRMA-1.0"), WithVersionBytes("SOLO-2.13x"),
                                                     DemoImage().bytes};
    std::uint32_t seed = 12345;
    for (int n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> bytes = WithVersionBytes(std::string(static_cast<std::size_t>(n % 9), 'x'));
        for (auto& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 28) == 0) b = static_cast<std::uint8_t>(seed >> 16);
        }
        inputs.push_back(bytes);
    }
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const bool valid = ValidateImage(inputs[i]).accepted();
        accepted += valid;
        const ToolRun run = Tool("inspect --json " + Write("any" + std::to_string(i), inputs[i]));
        EXPECT_EQ(run.exit_code, valid ? 0 : 1) << i << ": " << run.err;
        ASSERT_TRUE(nlohmann::json::accept(run.out)) << i << ": " << run.out << run.err;
        const nlohmann::json report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["valid"], valid) << i;
        EXPECT_EQ(report["length"], inputs[i].size()) << i;
        EXPECT_EQ(report["reason"].is_null(), valid) << i << ": " << run.out;
    }
    // Both verdicts were put to the tool.
    EXPECT_GE(accepted, 3u);
    EXPECT_LT(accepted, inputs.size());
}

TEST_F(ImageTool, FilesThatAreNoImageFileAreRefusedWithoutWaiting) {
    testing_support::GuardedFifo fifo(dir_ / "pipe.eraw");
    ASSERT_TRUE(fifo.created());
    // Each of these could hang a plain read: a pipe without a writer blocks on opening and
    // /dev/zero has no end. The folder can be opened but not read as a file.
    for (const std::string& path : {fifo.path().string(), std::string("/dev/zero"), dir_.string()}) {
        const ToolRun run = Tool("inspect --json " + path);
        EXPECT_EQ(run.exit_code, 2) << path;
        EXPECT_TRUE(nlohmann::json::accept(run.out)) << path << ": " << run.out;
        EXPECT_THAT(run.err, HasSubstr(path)) << path;
    }
    EXPECT_FALSE(fifo.reader_waited());
}

TEST_F(ImageTool, BuildRefusesAnInvalidImageToEmbed) {
    // Nine bytes are enough to get past the size check, and the first four, read as a length, do
    // not give 9.
    const std::string bad = Write("bad.eraw", std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
    const ToolRun run =
        testing_support::RunProgram(EMBED_TOOL, {"--image", bad, (dir_ / "out.cpp").string()}, dir_);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("is not a valid firmware image: length mismatch"));
    // A refused image must leave no source file behind that a later build step could pick up.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.cpp"));
}

TEST_F(ImageTool, UsageErrorsAndUnreadableFilesExitTwo) {
    EXPECT_EQ(Tool("inspect " + (dir_ / "missing.eraw").string()).exit_code, 2);
    EXPECT_EQ(Tool("inspect").exit_code, 2);
    EXPECT_EQ(Tool("frobnicate").exit_code, 2);
    // Running with no arguments at all counts as wrong usage, whereas asking for help succeeds.
    EXPECT_EQ(Tool("").exit_code, 2);
    EXPECT_EQ(Tool("--help").exit_code, 0);
    const ToolRun version = Tool("--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_THAT(version.out, HasSubstr("flashfeeder-image"));
}

TEST_F(ImageTool, PackedImagesInspectAsValid) {
    // 70000 bytes do not fit in 16 bits, so a length or checksum loop cut to that width would show
    // up here.
    std::vector<std::uint8_t> payload(70000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    const std::string payload_path = Write("payload.bin", payload);
    const std::string out = (dir_ / "new.eraw").string();

    const ToolRun pack = Tool("pack --firmware-version 'SOLO-10.05x' --date '01.02.2023 04:05:06' " +
                          payload_path + " -o " + out);
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    // Reads the file through the library in this process, so the packed contents are compared
    // directly and not through the tool's own report.
    const ImageVerdict v = ReadImageFile(out);
    ASSERT_TRUE(v.accepted()) << v.reason;
    EXPECT_EQ(v.version_text, "SOLO-10.05x");
    EXPECT_EQ(v.date, "01.02.2023 04:05:06");
    EXPECT_EQ(v.payload, payload);
    EXPECT_EQ(Tool("inspect " + out).exit_code, 0);

    // An existing output is kept unless --force.
    const ToolRun again = Tool("pack --firmware-version PRMA-1.0 " + payload_path + " -o " + out);
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_THAT(again.err, HasSubstr("--force"));
    // The refused run must also leave the old contents alone, not just report an error.
    EXPECT_EQ(ReadImageFile(out).version_text, "SOLO-10.05x");
    // The spelling of earlier releases is still taken.
    EXPECT_EQ(Tool("pack --force --version PRMA-1.0 " + payload_path + " -o " + out).exit_code, 0);
    const ImageVerdict forced = ReadImageFile(out);
    EXPECT_EQ(forced.version_text, "PRMA-1.0");
    // Without --date the image gets an empty date, which is still valid.
    EXPECT_EQ(forced.date, "");
}

TEST_F(ImageTool, PackRefusesBadVersionsAndMissingPayloads) {
    const std::string payload_path = Write("payload.bin", std::vector<std::uint8_t>{1, 2, 3});
    const std::string out = (dir_ / "x.eraw").string();
    const ToolRun bad = Tool("pack --firmware-version PRMA-beta " + payload_path + " -o " + out);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_THAT(bad.err, HasSubstr("no version number"));
    // The version is refused before an output file exists, so the next two runs fail for their own
    // reasons and not because of a leftover file.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(Tool("pack --firmware-version PRMA-1.0 " + (dir_ / "nothing").string() + " -o " + out).exit_code,
              2);
    EXPECT_EQ(Tool("pack " + payload_path + " -o " + out).exit_code, 2);  // --firmware-version required
}

}  // namespace
}  // namespace ff
