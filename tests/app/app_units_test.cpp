/*
 * Checks the window program's parts that work without a window: command line words, the settings
 * file, the saved log, the choice of language and the wording of the translations. Tests that need
 * files work in a temporary folder through one shared fixture, and call the functions directly.
 * The version and help test also runs the built program as a separate process. The last test reads
 * both translation catalogues from the source tree and compares them with each other, so it
 * depends on those files and not on a running program.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Before Qt, whose `signals` keyword would otherwise rename a member of its options.
#include "support/run_program.h"

#include <QFile>
#include <QString>
#include <QXmlStreamReader>
#include <fstream>
#include <map>
#include <vector>

#include "app/command_line.h"
#include "app/log_file.h"
#include "app/settings.h"
#include "app/window_language.h"
#include "link/text.h"
#include "support/guarded_fifo.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

// Each group of tests names this class through an alias, which gives it a suite name of its own
// while sharing the helpers. The folder dir_ comes from the base class.
class Files : public testing_support::TempDirTest {
protected:
    std::string Touch(const std::string& name) {
        // The stream is a temporary, so the file is closed before the path is returned. Its
        // content does not matter, only that it exists.
        std::ofstream(dir_ / name) << "x";
        return (dir_ / name).string();
    }
    // Opened as binary so that line ends arrive as stored, which the log test depends on. A file
    // that cannot be opened gives an empty string.
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

using CommandLine = Files;

TEST_F(CommandLine, OptionWordsAndImages) {
    // An option word counts in any letter case, with a slash, one dash or nothing before it.
    const CommandLineOptions words = ReadCommandLine({"/NoMessages", "-AUTOWRITE", "DontCheckVersion"});
    EXPECT_TRUE(words.NoMessages);
    EXPECT_TRUE(words.AutoWrite);
    EXPECT_TRUE(words.DontCheckVersion);
    EXPECT_FALSE(words.ExternFirmware);

    // Two dashes or a hyphen inside the word make it something else, and unknown words are passed
    // over without effect.
    const CommandLineOptions none = ReadCommandLine({"--autowrite", "no-messages", "bogus"});
    EXPECT_FALSE(none.AutoWrite || none.NoMessages || none.ExternFirmware || none.DontCheckVersion);

    // The extension is matched in any letter case as well. The second file exists but has another
    // extension, so it neither counts as an image nor pushes out the first.
    const std::string image = Touch("New.ERAW");
    const std::string raw = Touch("old.raw");
    const CommandLineOptions file = ReadCommandLine({image, raw});
    EXPECT_TRUE(file.ExternFirmware);
    EXPECT_EQ(file.image_path, image);  // letter case kept
    // Three ways not to be an image: the wrong extension, a file that does not exist, and a
    // folder.
    EXPECT_FALSE(ReadCommandLine({raw}).ExternFirmware);
    EXPECT_FALSE(ReadCommandLine({(dir_ / "missing.eraw").string()}).ExternFirmware);
    EXPECT_FALSE(ReadCommandLine({dir_.string() + "/"}).ExternFirmware);

    const std::string second = Touch("second.eraw");
    EXPECT_EQ(ReadCommandLine({image, second}).image_path, second);  // the last one stays
    // The word alone sets the flag, with no image named.
    EXPECT_TRUE(ReadCommandLine({"externfirmware"}).ExternFirmware);
}

TEST_F(CommandLine, VersionAndHelpAreAnsweredWithoutADisplay) {
    // These two need exactly two dashes, unlike the option words above, and may stand after other
    // arguments.
    EXPECT_TRUE(ReadCommandLine({"--version"}).ShowVersion);
    EXPECT_TRUE(ReadCommandLine({"nomessages", "--help"}).ShowHelp);
    EXPECT_FALSE(ReadCommandLine({"version", "-help"}).ShowVersion || ReadCommandLine({"-help"}).ShowHelp);
    // The window system named but unreachable: making the application object would end the program.
    const std::vector<std::string> no_display{"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY="};
    testing_support::RunOptions options;
    options.env = no_display;
    const auto version = testing_support::RunProgram(APP_PROGRAM, {"--version"}, dir_, options);
    EXPECT_EQ(version.exit_code, 0) << version.err;
    // The whole output is compared, so anything else printed on standard output fails the test.
    // The help text is only sampled for two phrases.
    EXPECT_EQ(version.out, std::string("flashfeeder ") + PROJECT_VERSION + "\n");
    const auto help = testing_support::RunProgram(APP_PROGRAM, {"--help"}, dir_, options);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_THAT(help.out, testing::HasSubstr("nomessages"));
    EXPECT_THAT(help.out, testing::HasSubstr("flashfeeder-cli(1)"));
}

TEST_F(CommandLine, MarkerIsTakenOffRelativePaths) {
    const auto cwd = std::filesystem::current_path();
    // The bare name must be found from the current directory, so the test moves into the folder
    // that holds the file.
    std::filesystem::current_path(dir_);
    Touch("x.eraw");
    const CommandLineOptions o = ReadCommandLine({"-x.eraw"});
    // The current directory belongs to the whole process, so it is put back before the check,
    // where a failure could not skip it.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(o.image_path, "x.eraw");
}

TEST(CommandLineDriver, DriverIsNeverAnImage) {
    // The value ends like an image path, and must still be kept whole as the driver and not be
    // taken for a file to write.
    const CommandLineOptions o = ReadCommandLine({"--driver=sim:/tmp/x.eraw"});
    EXPECT_EQ(o.driver, "sim:/tmp/x.eraw");
    EXPECT_FALSE(o.ExternFirmware);
}

TEST(WindowPosition, ReadLikeTheCLibrary) {
    struct Case {
        const char* text;
        std::optional<int> top;
        std::optional<int> left;
    };
    // The first number is the top and the second the left. Spaces before a number are skipped and
    // text after it is ignored, but a space before the comma ends the reading: "40 ,50" gives top
    // 40 and no left. Without a first number there is no second either.
    for (const Case& c : {Case{"40,50", 40, 50}, Case{"-8,-1900", -8, -1900}, Case{"40, 50", 40, 50},
                          Case{" 40,50x", 40, 50}, Case{"40 ,50", 40, std::nullopt},
                          Case{"40", 40, std::nullopt}, Case{"", std::nullopt, std::nullopt},
                          Case{"x", std::nullopt, std::nullopt}}) {
        const WindowPlace p = ParseWindowPosition(c.text);
        EXPECT_EQ(p.top, c.top) << c.text;
        EXPECT_EQ(p.left, c.left) << c.text;
    }
}

using SettingsFile = Files;

TEST_F(SettingsFile, FirstRunWritesTheLayoutInOrder) {
    const auto path = dir_ / "FlashFeeder.ini";
    // The file does not exist yet, which reads as empty settings and not as an error.
    const StoredSettings none = ReadSettings(path);
    EXPECT_TRUE(none.main_form.empty() && none.last_file.empty() && none.files.empty());
    std::vector<std::string> files;
    // Twelve entries take the keys past 9, so the expected text would differ if 10 and 11 were
    // sorted as words before 2.
    for (int i = 0; i < 12; ++i) files.push_back("/f" + std::to_string(i));
    EXPECT_EQ(WriteSettings(path, std::string("20,30"), "/f0", files), std::nullopt);
    std::string expected = "[COMMON]\nMainForm=20,30\nLastFile=/f0\n[FILES]\n";
    for (int i = 0; i < 12; ++i) expected += std::to_string(i) + "=/f" + std::to_string(i) + "\n";
    std::string text = Read("FlashFeeder.ini");
    // Carriage returns go first, since a blank line ending in one would not be found as two
    // newlines in a row.
    std::erase(text, '\r');
    while (text.find("\n\n") != std::string::npos) text.replace(text.find("\n\n"), 2, "\n");
    EXPECT_EQ(text, expected);  // blank lines between sections aside
}

TEST_F(SettingsFile, GapsDuplicatesAndOldKeys) {
    const auto path = dir_ / "FlashFeeder.ini";
    std::ofstream(path) << "[COMMON]\nMainForm=1,2\n[FILES]\n0=A\n1=\n2=B\nname=C\n3=A\n";
    const StoredSettings read = ReadSettings(path);
    // The empty entry is dropped, a key that is no number counts like the others, and a repeated
    // value stays. The order is that of the file.
    EXPECT_EQ(read.files, (std::vector<std::string>{"A", "B", "C", "A"}));
    // Writing two files replaces keys 0 and 1 and leaves the rest: 2=B, name=C and 3=A stay behind
    // them, which gives A, B, B, C, A.
    EXPECT_EQ(WriteSettings(path, std::nullopt, "", {"A", "B"}), std::nullopt);
    const StoredSettings again = ReadSettings(path);
    EXPECT_EQ(again.main_form, "1,2");  // not written: kept
    EXPECT_EQ(again.files, (std::vector<std::string>{"A", "B", "B", "C", "A"}));
}

TEST_F(SettingsFile, UnwritableFileIsAnError) {
    const auto locked = dir_ / "locked";
    std::filesystem::create_directories(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root may write whatever the permission bits say, so the failure cannot be brought about
    // there.
    if (::access(locked.c_str(), W_OK) == 0) GTEST_SKIP() << "running as root: every folder is writable";
    const auto path = locked / "FlashFeeder.ini";
    EXPECT_EQ(WriteSettings(path, std::nullopt, "x", {}), "Unable to write to " + path.string());
}

// What the window hands back for a stored value: the text it shows, decoded as UTF-8.
std::string Shown(const std::string& stored) { return QString::fromStdString(stored).toStdString(); }

// Bytes that are not UTF-8 turn into replacement characters in the window, so the text it hands
// back no longer equals what was stored. Writing has to recognise such a text and keep the stored
// bytes, or a path would stop pointing at its file.
TEST_F(SettingsFile, ValuesThatAreNotUtf8AreWrittenBackAsRead) {
    const auto path = dir_ / "FlashFeeder.ini";
    const std::string cp1251 = "/img/\xCF\xF0\xE8\xE1\xEE\xF0.eraw";  // Windows-1251
    const std::string latin1 = "/img/caf\xE9.eraw";                       // Latin-1
    const std::string other = "/img/\xC0.eraw";  // shown like latin1's neighbour: one replaced byte
    std::ofstream(path, std::ios::binary) << "[COMMON]\nLastFile=" << cp1251 << "\n[FILES]\n0=" << latin1
                                          << "\n1=/ok/\xD0\x9F.eraw\n2=" << other << "\n";
    const StoredSettings read = ReadSettings(path);
    ASSERT_EQ(read.last_file, cp1251);
    ASSERT_EQ(read.files.size(), 3u);
    // If decoding left the text unchanged, the rest of the test would prove nothing.
    ASSERT_NE(Shown(cp1251), cp1251);

    // The window lists a newly opened file first and keeps the rest in order.
    std::vector<std::string> shown_files = {"/new.eraw"};
    // The new entry moves each stored one down a place: what was read at 0 comes back at 1.
    // Matching by position alone would therefore give an item the wrong bytes.
    for (const std::string& f : read.files) shown_files.push_back(Shown(f));
    ASSERT_EQ(WriteSettings(path, std::nullopt, Shown(read.last_file), shown_files), std::nullopt);
    const StoredSettings again = ReadSettings(path);
    EXPECT_EQ(again.last_file, cp1251);
    EXPECT_EQ(again.files, (std::vector<std::string>{"/new.eraw", latin1, "/ok/\xD0\x9F.eraw", other}));

    // The box's text chosen from the list takes that item's bytes.
    ASSERT_EQ(WriteSettings(path, std::nullopt, Shown(other), shown_files), std::nullopt);
    EXPECT_EQ(ReadSettings(path).last_file, other);
    // A text the user typed stays as typed.
    ASSERT_EQ(WriteSettings(path, std::nullopt, "/typed.eraw", shown_files), std::nullopt);
    EXPECT_EQ(ReadSettings(path).last_file, "/typed.eraw");
}

TEST_F(SettingsFile, ALastFileOfReplacementCharactersKeepsItsBytesBesideAListItemShownAlike) {
    // The stored LastFile is UTF-8 and shows as itself; a list item that is not UTF-8 shows as
    // the same text. The box's text, unchanged, is the LastFile's.
    const auto path = dir_ / "FlashFeeder.ini";
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    const std::string last = "/" + replacement + "b.eraw";
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    const std::string item = "/\xFF" "b.eraw";
    // The single byte 0xFF is shown as the three bytes EF BF BD, which makes both texts look the
    // same. The test rests on that.
    ASSERT_EQ(Shown(item), last);
    std::ofstream(path, std::ios::binary) << "[COMMON]\nLastFile=" << last << "\n[FILES]\n0=" << item << "\n";
    const StoredSettings read = ReadSettings(path);
    ASSERT_EQ(WriteSettings(path, std::nullopt, Shown(read.last_file), {Shown(item)}), std::nullopt);
    const StoredSettings again = ReadSettings(path);
    // Both stored values fit the text, and the one stored under the same key wins. The list item
    // gets its own byte back.
    EXPECT_EQ(again.last_file, last);
    EXPECT_EQ(again.files, std::vector<std::string>{item});
}

TEST_F(SettingsFile, TwentyThousandRecentFilesRoundTrip) {
    const auto path = dir_ / "FlashFeeder.ini";
    std::vector<std::string> files;
    // A line takes at most about 34 bytes, so the file comes to less than 700,000. It has to stay
    // within the size limit for reading, or the list would come back empty.
    for (int i = 0; i < 20000; ++i) files.push_back("/images/firmware-" + std::to_string(i) + ".eraw");
    ASSERT_EQ(WriteSettings(path, std::string("1,2"), files.back(), files), std::nullopt);
    const StoredSettings read = ReadSettings(path);
    EXPECT_EQ(read.files, files);
    EXPECT_EQ(read.last_file, files.back());
    EXPECT_EQ(read.main_form, "1,2");
}

TEST_F(SettingsFile, WhatIsNotARegularFileIsNeitherWaitedOnNorReplaced) {
    // Opening a pipe for reading normally blocks until someone writes to it, so a plain open here
    // would hang. Reading must give empty settings at once, and writing must refuse.
    testing_support::GuardedFifo fifo(dir_ / "FlashFeeder.ini");
    ASSERT_TRUE(fifo.created());
    const StoredSettings none = ReadSettings(fifo.path());
    EXPECT_TRUE(none.main_form.empty() && none.last_file.empty() && none.files.empty());
    EXPECT_EQ(WriteSettings(fifo.path(), std::nullopt, "x", {}), "Unable to write to " + fifo.path().string());
    EXPECT_FALSE(fifo.reader_waited());

    // A file too large to be read is kept as it is.
    const auto large = dir_ / "large.ini";
    std::ofstream(large) << "[COMMON]\nLastFile=keep\n";
    // Grows the file with zero bytes to one byte over the limit while the valid start remains, so
    // the empty result below comes from the size and not from the content.
    std::filesystem::resize_file(large, kMaxSettingsBytes + 1);
    EXPECT_TRUE(ReadSettings(large).last_file.empty());
    EXPECT_EQ(WriteSettings(large, std::nullopt, "x", {}), "Unable to write to " + large.string());
    // The unchanged size shows that the refused write neither cut nor replaced the file.
    EXPECT_EQ(std::filesystem::file_size(large), kMaxSettingsBytes + 1);
}

TEST_F(SettingsFile, PortableBesideTheProgramOnlyInTheUsersOwnFolder) {
    // Points the user's configuration folder into the temporary one, so the test does not touch
    // the real settings.
    const auto config = dir_ / "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const auto user_config = config / "flashfeeder" / "FlashFeeder.ini";
    // The temporary folder stands for a portable copy of an ordinary user.
    if (::geteuid() == 0) {
        // Run as root, the folder would belong to root and could not stand for an ordinary user's.
        // Any other user number would do; a group of -1 leaves the group as it is.
        ASSERT_EQ(::chown(dir_.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    }
    struct stat folder {};
    ASSERT_EQ(::stat(dir_.c_str(), &folder), 0);
    // Taken from the folder itself, so the cases hold whether or not the owner was changed above.
    const uid_t owner = folder.st_uid;
    struct Case {
        std::filesystem::path exe_dir;
        uid_t user;
        std::filesystem::path expected;
    };
    // With owner 4242, user 4242 gets the file beside the program and user 4243 the one in the
    // configuration folder. In the last case root is passed with a system folder, and still gets
    // the configuration folder.
    for (const Case& c : std::vector<Case>{
             {dir_, owner, dir_ / "FlashFeeder.ini"},
             {dir_, owner + 1, user_config},  // someone else's folder
             {dir_ / "not-there", owner, user_config},
             {"/usr/bin", 0, user_config},  // root running an installed copy
         }) {
        EXPECT_EQ(SettingsPath(c.exe_dir, c.user), c.expected) << c.exe_dir << " as " << c.user;
    }
    // Asking for the path has also created the folder it lies in.
    EXPECT_TRUE(std::filesystem::is_directory(config / "flashfeeder"));
    ::unsetenv("XDG_CONFIG_HOME");
}

using LogFile = Files;

TEST_F(LogFile, Cp1251BytesAndCrLf) {
    EXPECT_EQ(Utf8ToCp1251("Cектор"), "C\xE5\xEA\xF2\xEE\xF0");  // Latin C, then Cyrillic
    EXPECT_EQ(Utf8ToCp1251("a€b"), "a\x88" "b");
    // One byte that cannot be decoded becomes one question mark, and the text after it is kept.
    EXPECT_EQ(Utf8ToCp1251("a\xFF" "b"), "a?b");  // not UTF-8
    EXPECT_EQ(Cp1251ToUtf8("PRMA-1.0\xE0\xB9"), "PRMA-1.0а№");
    // The bytes are the first and last letters of the main Cyrillic range and one letter that lies
    // outside it.
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8("\xC0\xFF\xA8")), "\xC0\xFF\xA8");
    EXPECT_EQ(SaveLogFile(dir_ / "log.txt", {"a", "", "b"}), std::nullopt);
    // Every line ends in CR LF, the last one too, and an empty line is just that pair.
    EXPECT_EQ(Read("log.txt"), "a\r\n\r\nb\r\n");
}

TEST_F(LogFile, FailuresAreReportedInTheWindowsLanguage) {
    struct Case {
        std::filesystem::path path;
        const char* cause;
    };
    // None of the three causes depends on permissions, so the test gives the same result for root.
    for (const Case& c : {Case{dir_ / "missing" / "log.txt", "папка не найдена"},
                          Case{dir_, "это папка, а не файл"}, Case{"/dev/null", "это не обычный файл"}}) {
        const auto error = SaveLogFile(c.path, {"a"});
        // Stops here when there is no error, as the next line reads the message.
        ASSERT_TRUE(error.has_value()) << c.path;
        EXPECT_EQ(*error, "Не удалось сохранить журнал в файл " + c.path.string() + ": " + c.cause);
    }
}


// The window's language, read from the variables as gettext reads them.
TEST(WindowLanguageChoice, FollowsTheLocaleVariablesInGettextsOrder) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        WindowLanguage expected;
    };
    const WindowLanguage en = WindowLanguage::English;
    const WindowLanguage ru = WindowLanguage::Russian;
    // The first non-empty of LC_ALL, LC_MESSAGES and LANG gives the locale, and unless that is the
    // C locale, LANGUAGE goes before it as a list of choices. In "de:en_GB:ru" the German is
    // passed over and English is taken. Russian is the result when nothing fits.
    const std::vector<Case> cases = {
        {{}, ru},
        {{{"LANG", "en_US.UTF-8"}}, en},
        {{{"LANG", "en"}}, en},
        {{{"LANG", "en_GB.ISO-8859-1@euro"}}, en},
        {{{"LANG", "ru_RU.UTF-8"}}, ru},
        {{{"LANG", "C"}}, ru},
        {{{"LANG", "POSIX"}}, ru},
        {{{"LANG", "C.UTF-8"}}, ru},
        {{{"LANG", "de_DE.UTF-8"}}, ru},
        {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, ru},
        {{{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, en},
        {{{"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, en},
        {{{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, ru},
        {{{"LANGUAGE", "en"}, {"LANG", "ru_RU.UTF-8"}}, en},
        {{{"LANGUAGE", "en"}, {"LANG", "C"}}, ru},  // the C locale ignores LANGUAGE
        {{{"LANGUAGE", "en"}}, ru},
        {{{"LANGUAGE", "de:en_GB:ru"}, {"LANG", "de_DE.UTF-8"}}, en},
        {{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, ru},
        {{{"LANGUAGE", "fr"}, {"LANG", "en_US.UTF-8"}}, ru},  // none it has: the texts as written
        {{{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, en},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
        SCOPED_TRACE(trace);
        // The variables come from the table through this function, so the process's own
        // environment plays no part. A variable that is not set gives nothing, one set to an empty
        // text gives that text; the table has both.
        const WindowLanguage chosen = ChooseWindowLanguage([&](const char* name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        });
        EXPECT_EQ(chosen, c.expected);
    }
}


// The two catalogues, as (text as written, its translation) pairs.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs come in file order. A file that cannot be opened gives an empty list, which the test below
// treats as a failure.
Pairs WindowCatalogue() {
    Pairs pairs;
    QFile file(QString(FLASHFEEDER_SOURCE_DIR) + "/app/translations/flashfeeder_en.ts");
    if (!file.open(QIODevice::ReadOnly)) return pairs;
    QXmlStreamReader xml(&file);
    std::string source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        // A source text is kept until its translation follows. Reading it leaves the reader on the
        // closing tag, still named source, so the next condition does not hold for the same
        // element.
        if (xml.name() == u"source") source = xml.readElementText().toStdString();
        if (xml.name() == u"translation") pairs.emplace_back(source, xml.readElementText().toStdString());
    }
    return pairs;
}

// msgid and msgstr of a .po file, their continued lines joined; the header is left out.
Pairs CommandLineCatalogue() {
    Pairs pairs;
    std::ifstream in(std::string(FLASHFEEDER_SOURCE_DIR) + "/po/ru.po");
    std::string line;
    // Points at the half of the entry that a continued line belongs to. The entry is reused and
    // not replaced, so the pointer stays good from one message to the next.
    std::string* current = nullptr;
    std::pair<std::string, std::string> entry;
    // Takes what lies between the first and last quotation mark and undoes the escapes. A line
    // without two marks gives an empty text.
    auto quoted = [](const std::string& l) {
        const auto first = l.find('"');
        const auto last = l.rfind('"');
        std::string text = first != std::string::npos && last > first ? l.substr(first + 1, last - first - 1) : "";
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                // Steps over the backslash and its partner together, so an escaped backslash
                // followed by n yields a backslash and an n, not a new line.
                ++i;
                out += text[i] == 'n' ? '\n' : text[i];
            } else {
                out += text[i];
            }
        }
        return out;
    };
    auto flush = [&] {
        // The header has an empty msgid and is dropped here, as is the blank entry before the
        // first message. A long message also begins with an empty msgid line, but has been filled
        // by its continued lines by now.
        if (!entry.first.empty()) pairs.push_back(entry);
        entry = {};
    };
    while (std::getline(in, line)) {
        if (line.rfind("msgid ", 0) == 0) {
            flush();
            entry.first = quoted(line);
            current = &entry.first;
        } else if (line.rfind("msgstr ", 0) == 0) {
            entry.second = quoted(line);
            current = &entry.second;
        } else if (line.rfind('"', 0) == 0 && current != nullptr) {
            *current += quoted(line);
        }
    }
    // An entry is otherwise stored when the next msgid begins, so the last one needs this call.
    flush();
    return pairs;
}

// The same sentence may open a message or follow a colon: the first letter's case and a closing
// full stop do not count.
std::string Wording(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    const QString q = QString::fromStdString(text);
    if (q.isEmpty()) return text;
    // Done on characters and not bytes, because a Cyrillic letter takes two bytes in UTF-8.
    return (q.left(1).toLower() + q.mid(1)).toStdString();
}

TEST(WindowAndCommandLineCatalogues, SayASharedTextAlike) {
    // The two run in opposite directions, so the first half of one pair is compared with the
    // second half of the other.
    const Pairs window = WindowCatalogue();  // Russian -> English
    const Pairs cli = CommandLineCatalogue();  // English -> Russian
    // Two empty lists would make the loops below pass without comparing anything.
    ASSERT_FALSE(window.empty());
    ASSERT_FALSE(cli.empty());
    int shared = 0;
    for (const auto& [window_ru, window_en] : window) {
        for (const auto& [cli_en, cli_ru] : cli) {
            const bool same_english = Wording(window_en) == Wording(cli_en);
            const bool same_russian = Wording(window_ru) == Wording(cli_ru);
            // Pairs that agree in neither language are simply different messages. Agreement in one
            // language alone means the same text was translated in two ways, and fails the test.
            if (!same_english && !same_russian) continue;
            ++shared;
            EXPECT_TRUE(same_english && same_russian)
                << "window: " << window_ru << " -> " << window_en << "\ncommand line: " << cli_en << " -> " << cli_ru;
        }
    }
    // At least the device held by another program is said by both.
    EXPECT_GE(shared, 1);
}

}  // namespace
}  // namespace ff
