/*
 * Checks what the logging setup prints, at which level, and where it writes. The first setup call
 * fixes the level for the whole process, so each fixture test runs its calls in a child started by
 * EXPECT_EXIT. The child captures stdout before the first setup call, compares the text with what
 * is expected and reports through its exit code, 0 for a pass. The filter test calls a plain
 * function and needs no child.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "core/log.h"
#include "qv_torva_sdk.h"

using namespace torva;
namespace fs = std::filesystem;

namespace {
// Resumes one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa". The needle must not be empty, since an empty one matches at every position.
int count(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// A new empty directory of its own: a process id is reused, and a directory
// named after one may still hold what an earlier test left there.
fs::path fresh_directory(const std::string &prefix) {
    // mkdtemp overwrites the six X's in place, so it needs a writable string that ends in them.
    std::string path = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return path;
}
} // namespace

class Logging : public testing::Test {
  protected:
    // The "threadsafe" style runs the test binary again for each child, so no logger set up by
    // another test is present. The child repeats the test body up to its EXPECT_EXIT, including
    // whatever stands before it. GoogleTest restores its flags after each test, hence the setting
    // here.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Logging, InfoLevelPrintsBannerAndTheLevelInEffectOnEveryCall) {
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            init_logging(2);
            init_logging(3);
            std::string out = testing::internal::GetCapturedStdout();
            static const std::regex line(
                R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[\x1b\[32mINFO\x1b\[0m\] qv_torva_sdk version: 2\.0\.9$)");
            std::istringstream in(out);
            std::string first;
            std::getline(in, first);
            bool ok = std::regex_match(first, line) && count(out, "qv_torva_sdk version: 2.0.9") == 2 &&
                      // The second call names the level in effect, the first call's.
                      count(out, "Logging initialized with level: Info") == 2 &&
                      count(out, "Logging initialized with level: Debug") == 0 &&
                      log::max_level() == log::Level::Info; // the second call did not reinstall
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Level 0 is Error, and the later 4 must not raise it: the warning stays hidden, and so do the
// banner lines, which are logged at Info. The visible error proves that the logger and the capture
// work, so the missing lines are not mere silence.
TEST_F(Logging, ErrorLevelWritesNeitherLineEvenAfterALaterTraceCall) {
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            init_logging(0);
            init_logging(4);
            TLOG_WARN("qv_torva_sdk::test", "hidden warning");
            TLOG_ERROR("qv_torva_sdk::test", "visible error");
            std::string out = testing::internal::GetCapturedStdout();
            bool ok = out.find("version") == std::string::npos && out.find("hidden") == std::string::npos &&
                      count(out, "\x1b[31mERROR\x1b[0m] visible error") == 1;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The banner alone would show only the level's name; the trace line shows that 255 really lets the
// lowest level through.
TEST_F(Logging, LevelAboveFourIsTrace) {
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            init_logging(255);
            TLOG_TRACE("qv_torva_sdk::test", "trace line");
            std::string out = testing::internal::GetCapturedStdout();
            bool ok = count(out, "Logging initialized with level: Trace") == 1 &&
                      count(out, "\x1b[37mTRACE\x1b[0m] trace line") == 1;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The second call asks for Trace, yet both setup lines say Debug and the trace message reaches
// neither console nor file. File lines carry microseconds and no colour codes, unlike the
// console's milliseconds and coloured level.
TEST_F(Logging, FileLoggerWritesUnderLogsAndLaterCallsKeepTheFirstLevel) {
    auto dir = fresh_directory("torva_log_");
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            testing::internal::CaptureStdout();
            init_logging_with_options(3, 1);
            init_logging(4);
            TLOG_TRACE("qv_torva_sdk::test", "no trace");
            TLOG_DEBUG("qv_torva_sdk::modbus::device_ctx", "debug kept");
            std::string out = testing::internal::GetCapturedStdout();
            int files = 0;
            std::string content;
            static const std::regex name(R"(vorn2_\d{8}_\d{6}_\d{3}\.log)");
            for (auto &e : fs::directory_iterator("logs")) {
                ++files;
                // Exit code 2 tells a badly named file from a failed content check, which gives 1.
                if (!std::regex_match(e.path().filename().string(), name)) std::exit(2);
                // Read while the logger is still in use, so the check also needs the lines to have
                // reached the file already.
                std::ifstream f(e.path());
                content.assign(std::istreambuf_iterator<char>(f), {});
            }
            static const std::regex file_line(
                R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\[DEBUG\] debug kept\n)");
            bool ok = files == 1 && count(out, "Logging initialized with level: Debug") == 2 &&
                      count(out, "Logging initialized with level: Trace") == 0 &&
                      out.find("no trace") == std::string::npos && content.find("no trace") == std::string::npos &&
                      std::regex_search(content, file_line) && count(content, "qv_torva_sdk version: 2.0.9") == 2;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

TEST_F(Logging, UnwritableLogDirectoryFallsBackToConsoleWithAnError) {
    auto dir = fresh_directory("torva_log_ro_");
    // A regular file in the directory's place blocks it even for root, whom permission bits would
    // not stop. It is made before EXPECT_EXIT, so the child, repeating these lines, finds one in
    // its own directory too.
    std::ofstream(dir / "logs") << "a file where the directory should be";
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            testing::internal::CaptureStdout();
            init_logging_with_options(2, 1);
            std::string out = testing::internal::GetCapturedStdout();
            bool ok = count(out, "ERROR\x1b[0m] Failed to create log file: ") == 1 &&
                      count(out, "qv_torva_sdk version: 2.0.9") == 1;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

// The names go on after the prefix ("tokio_serial::port"), so a match on the whole name would not
// do. "protobuf" passes even at Trace, as a name outside the filtered prefixes.
TEST(LogFilter, NoisyComponentPrefixesPassOnlyAtErrorOrWarn) {
    EXPECT_FALSE(log::filter_noisy_targets(log::Level::Info, "tokio_serial::port"));
    EXPECT_FALSE(log::filter_noisy_targets(log::Level::Debug, "hyper_util::client"));
    EXPECT_TRUE(log::filter_noisy_targets(log::Level::Warn, "tokio_serial::port"));
    EXPECT_TRUE(log::filter_noisy_targets(log::Level::Error, "tracing"));
    EXPECT_TRUE(log::filter_noisy_targets(log::Level::Debug, "qv_torva_sdk::modbus::device_ctx"));
    EXPECT_TRUE(log::filter_noisy_targets(log::Level::Trace, "protobuf"));
}
