/*
 * Tests level parsing, filtering and delivery to an installed sink, and the output of the default
 * sink. Tests on the Logging fixture share the process-wide level and sink, so SetUp installs a
 * recorder and TearDown undoes both. Default sink tests call their own object directly, with a
 * fixed clock and redirected descriptors. Threaded tests replace sinks while messages are in
 * flight. The level from TVK_LOG is read once per process, so run_child starts this binary again
 * for each value, and LoggingChild.Run answers with an exit code or printed lines.
 */
#include "logging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "support/subprocess.hpp"

namespace tovek {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Collects every message it receives.
class RecordingSink final : public LogSink {
public:
    void emit(LogLevel level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        // The view is copied into a string because the text it points to need not outlive the
        // call.
        messages_.emplace_back(level, std::string(message));
    }
    // Returns a copy taken under the lock, so a test can walk the list while other threads still
    // emit.
    std::vector<std::pair<LogLevel, std::string>> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> messages_;
};

// Every test leaves the level and the sink as it found them.
class Logging : public ::testing::Test {
protected:
    void SetUp() override { set_sink(recorder_); }
    // Level 0 hands the choice back to the environment level, so a level set by one test does not
    // filter the messages of the next.
    void TearDown() override {
        reset_sink();
        set_level(0);
    }
    // The fixture keeps its own reference, so a test can install another sink, put this one back
    // later and still read what it recorded.
    std::shared_ptr<RecordingSink> recorder_ = std::make_shared<RecordingSink>();
};

// White space is trimmed at both ends only and the whole rest must be a known word, so "de bug"
// and "warnings" give nullopt. Numbers are not levels here, apart from "0" for Off: "10" is
// rejected although set_level takes the byte 10 as Debug.
TEST(ParseLevel, AcceptsTheLevelWordsAroundWhiteSpaceInAnyCase) {
    struct Case {
        std::string_view text;
        std::optional<LogLevel> level;
    };
    const Case cases[] = {
        {"debug", LogLevel::Debug},
        {"INFO", LogLevel::Info},
        {" Warning ", LogLevel::Warn},
        {"warn", LogLevel::Warn},
        {"\tError\n", LogLevel::Error},
        {"DISABLED", LogLevel::Off},
        {"0", LogLevel::Off},
        {"off", LogLevel::Off},
        {"None", LogLevel::Off},
        {"\u00a0info\u3000", LogLevel::Info},  // Unicode white space is trimmed
        {"\u2028debug\u0085", LogLevel::Debug},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"de bug", std::nullopt},
        {"5", std::nullopt},
        {"10", std::nullopt},
        {"verbose", std::nullopt},
        {"warnings", std::nullopt},
        {"\u00e9rror", std::nullopt},   // only ASCII letters fold
        {"\u200binfo", std::nullopt},   // zero-width space is no white space
        {"info\xff", std::nullopt},     // a stray byte is text, not space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_level(c.text), c.level);
    }
}

// Only the exact bytes 10, 20, 30 and 40 select a level; other nonzero bytes mean silence and are
// not rounded to a neighbour, so 15 is Off and not Debug or Info.
TEST_F(Logging, LevelByteSelectsLevelOrSilence) {
    struct Case {
        std::uint8_t byte;
        LogLevel level;
    };
    const Case cases[] = {
        {10, LogLevel::Debug}, {20, LogLevel::Info}, {30, LogLevel::Warn}, {40, LogLevel::Error},
        {15, LogLevel::Off},   {50, LogLevel::Off},  {100, LogLevel::Off}, {255, LogLevel::Off},
        {1, LogLevel::Off},
    };
    for (const auto& c : cases) {
        // Without the cast the byte would be printed as a character.
        SCOPED_TRACE(int(c.byte));
        set_level(c.byte);
        EXPECT_EQ(level(), c.level);
    }
    set_level(0);
    // The value depends on the environment of the test run, so it is read first and compared later
    // instead of being spelled out. Going through 10 shows that 0 really restores it.
    const LogLevel from_environment = level();
    set_level(10);
    set_level(0);
    EXPECT_EQ(level(), from_environment);
}

TEST_F(Logging, DeliversOnlyMessagesAtOrAboveTheLevel) {
    set_level(20);
    debug("d");
    info("i");
    warn("w");
    emit(LogLevel::Error, "e");
    emit(LogLevel::Off, "never");  // not a message level
    set_level(15);                 // silence
    warn("silenced");
    emit(LogLevel::Error, "silenced");

    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Info, "i"}, {LogLevel::Warn, "w"}, {LogLevel::Error, "e"}};
    // Comparing the whole list checks the order of delivery as well as the absence of "d" and the
    // silenced messages.
    EXPECT_EQ(recorder_->messages(), expected);
}

TEST_F(Logging, BuildsMessagesOnlyWhenTheyPass) {
    set_level(30);
    int built = 0;
    // The counter is captured by reference, so calls are counted even if the logger works on a
    // copy of the builder.
    const auto builder = [&] {
        ++built;
        return std::string("built");
    };
    debug(builder);
    info(builder);
    EXPECT_EQ(built, 0);
    EXPECT_FALSE(enabled(LogLevel::Info));
    EXPECT_TRUE(enabled(LogLevel::Warn));
    // Off is a threshold and not a level a message can have, so it is not enabled at any setting
    // tried here.
    EXPECT_FALSE(enabled(LogLevel::Off));

    warn(builder);

    EXPECT_EQ(built, 1);
    ASSERT_EQ(recorder_->messages().size(), 1u);
    EXPECT_EQ(recorder_->messages()[0].second, "built");
}

// At level 20 timed only runs the callable and passes on its 7; the label builder, which may be
// costly, stays uncalled.
TEST_F(Logging, TimedBelowDebugNeverBuildsItsLabel) {
    set_level(20);
    bool labelled = false;

    const int r = timed(
        [&] {
            labelled = true;
            return std::string("phase");
        },
        [] { return 7; });

    EXPECT_EQ(r, 7);
    EXPECT_FALSE(labelled);
    EXPECT_TRUE(recorder_->messages().empty());
}

// The three calls cover a plain Result, a failed one and a callable that returns nothing. Each
// must run its work, build its label once and log one line, so labels and messages both end at 3.
TEST_F(Logging, TimedAtDebugLogsOncePerCallAlsoForAnError) {
    set_level(10);
    int labels = 0;
    const auto label = [&] {
        ++labels;
        return std::string("lu analyze: matching");
    };

    const Result<int> ok = timed(label, [] { return Result<int>(3); });
    // A failure comes back as a value, not as an exception, so the line with the elapsed time is
    // still due and the error must arrive unchanged.
    const Result<int> bad =
        timed(label, []() -> Result<int> { return fail(TovekError::structurally_singular()); });
    bool ran = false;
    timed(label, [&] { ran = true; });

    EXPECT_EQ(ok, Result<int>(3));
    EXPECT_EQ(bad.error(), TovekError::structurally_singular());
    EXPECT_TRUE(ran);
    EXPECT_EQ(labels, 3);
    const auto messages = recorder_->messages();
    ASSERT_EQ(messages.size(), 3u);
    // The label is followed by the elapsed milliseconds with exactly one decimal, such as "lu
    // analyze: matching: 0.3 ms". Only the digits vary between runs.
    const std::regex line(R"(^lu analyze: matching: \d+\.\d ms$)");
    for (const auto& [lvl, text] : messages) {
        EXPECT_EQ(lvl, LogLevel::Debug);
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
}

// A sink that throws reaches the caller; the registry goes on working.
TEST_F(Logging, ThrowingSinkLeavesTheRegistryUsable) {
    struct Throwing final : LogSink {
        void emit(LogLevel, std::string_view) override { throw std::runtime_error("sink"); }
    };
    set_level(30);
    set_sink(std::make_shared<Throwing>());

    // The exception must cross warn without leaving a registry lock held, or the set_sink below
    // would hang.
    EXPECT_THROW(warn("x"), std::runtime_error);

    set_sink(recorder_);
    warn("after");
    ASSERT_EQ(recorder_->messages().size(), 1u);
}

// ---- the default sink ---------------------------------------------------------------------

// Runs `f` with file descriptors 1 and 2 redirected to temporary files; returns their text.
template <class F>
std::pair<std::string, std::string> capture_stdout_stderr(F f) {
    // Text buffered before the redirection must go to the real streams first; otherwise it could
    // be flushed into the temporary files and spoil the comparison.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // The duplicates keep the real streams open while 1 and 2 point at the files, and are what the
    // descriptors are restored from afterwards.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    // No flush follows, so the files hold just the text that has reached the descriptors by the
    // time f returns.
    f();
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    const auto slurp = [](FILE* f) {
        std::string text;
        // A duplicated descriptor shares its file offset with the original, so after the writes
        // the position is at the end and reading would yield nothing.
        std::rewind(f);
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        // Closing a file from tmpfile also deletes it.
        std::fclose(f);
        return text;
    };
    return {slurp(out), slurp(err)};
}

// The clock is a callable that returns the same moment on each call, so the printed time of day
// can be compared exactly.
DefaultSink sink_at(std::int64_t unix_seconds, std::chrono::milliseconds extra = {}) {
    return DefaultSink([=] { return system_clock::time_point(seconds(unix_seconds)) + extra; });
}

TEST(DefaultSink, PrintsTheUtcTimeOfDayLevelNameAndMessage) {
    constexpr std::int64_t day = 86400;
    struct Case {
        std::string_view name;
        std::int64_t seconds;
        LogLevel level;
        std::string_view message;
        std::string_view line;
    };
    // Whole days drop out: 3 * day + 3661 leaves one hour, one minute and one second, so 01:01:01.
    // A moment before the epoch prints as 00:00:00, where wrapping -3600 into the previous day
    // would give 23:00:00. A newline inside a message is written as it stands.
    const Case cases[] = {
        {"midnight", 20000 * day, LogLevel::Warn, "m", "00:00:00 - WARNING - m\n"},
        {"second before", 20000 * day - 1, LogLevel::Info, "m", "23:59:59 - INFO - m\n"},
        {"epoch", 0, LogLevel::Debug, "", "00:00:00 - DEBUG - \n"},
        {"before epoch", -3600, LogLevel::Info, "m", "00:00:00 - INFO - m\n"},
        {"morning", 3 * day + 3661, LogLevel::Warn, "a\nb", "01:01:01 - WARNING - a\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The added 999 ms must be cut off and not rounded, or 23:59:59 would turn into 00:00:00.
        auto sink = sink_at(c.seconds, std::chrono::milliseconds(999));

        const auto [out, err] = capture_stdout_stderr([&] { sink.emit(c.level, c.message); });

        EXPECT_EQ(out, c.line);
        EXPECT_EQ(err, "");
    }
}

// The braces and the percent sign must come out literally, which shows that the message is not
// used as a format string.
TEST(DefaultSink, WritesErrorsToStandardError) {
    auto sink = sink_at(12 * 3600);

    const auto [out, err] =
        capture_stdout_stderr([&] { sink.emit(LogLevel::Error, "bad {} % news"); });

    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "12:00:00 - ERROR - bad {} % news\n");
}

TEST(DefaultSink, ConcurrentLinesStayWhole) {
    auto sink = sink_at(0);
    const std::string message(200, 'x');

    const auto [out, err] = capture_stdout_stderr([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i) sink.emit(LogLevel::Info, message);
            });
        // Joining inside the captured callable makes sure that all writes are done before the
        // descriptors are restored.
        for (auto& t : threads) t.join();
    });

    const std::string line = "00:00:00 - INFO - " + message + "\n";
    ASSERT_EQ(out.size(), 400 * line.size());
    // All lines are equal, so the order of the threads does not matter. A line has 18 + 200 + 1 =
    // 219 bytes, and a torn or mixed one shows up as a mismatch at some multiple of 219.
    for (std::size_t i = 0; i < out.size(); i += line.size())
        ASSERT_EQ(out.compare(i, line.size(), line), 0) << "at byte " << i;
}

// ---- sink replacement under load ----------------------------------------------------------

// Counts its messages and hands the count to a shared total when it is destroyed; a message
// in a destroyed sink would be caught by the sanitizer build and by `alive_`.
class CountingSink : public LogSink {
public:
    // Only a reference to the total is kept, so the total must outlive every sink that counts into
    // it.
    explicit CountingSink(std::atomic<std::uint64_t>& total) : total_(total) {}
    // The count reaches the total only here, so the total is complete only once the last sink is
    // gone.
    ~CountingSink() override {
        alive_.store(false);
        total_.fetch_add(count_.load());
    }
    void emit(LogLevel, std::string_view message) override {
        // Aborting ends the whole process at once, from whichever logging thread notices the
        // fault.
        if (!alive_.load() || message != "payload") std::abort();
        count_.fetch_add(1);
    }

protected:
    std::atomic<std::uint64_t>& total_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> alive_{true};
};

// Installs a fresh sink from inside its own first message.
class SwappingSink final : public CountingSink {
public:
    using CountingSink::CountingSink;
    void emit(LogLevel level, std::string_view message) override {
        CountingSink::emit(level, message);
        // The exchange lets just one thread install the replacement, even if several are inside
        // emit. The replacement is a plain CountingSink, so the swaps do not chain. Installing it
        // can drop the registry's reference to this running sink, so whoever delivers the message
        // must keep it alive until emit returns.
        if (!swapped_.exchange(true)) set_sink(std::make_shared<CountingSink>(total_));
    }

private:
    std::atomic<bool> swapped_{false};
};

TEST_F(Logging, SinksSwappedWhileEightThreadsLogLoseNoMessage) {
    constexpr int threads = 8, per_thread = 20000;
    std::atomic<std::uint64_t> delivered{0};
    set_level(20);
    set_sink(std::make_shared<CountingSink>(delivered));
    std::atomic<int> running{threads};

    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) info("payload");
            running.fetch_sub(1);
        });
    // Replaces the sink for as long as a logger is running, alternating between plain sinks and
    // ones that replace themselves, so installs come from this thread and from inside emit at the
    // same time.
    for (std::uint64_t round = 0; running.load() > 0; ++round) {
        if (round % 2 == 0) {
            set_sink(std::make_shared<CountingSink>(delivered));
        } else {
            set_sink(std::make_shared<SwappingSink>(delivered));
        }
        std::this_thread::yield();
    }
    for (auto& t : loggers) t.join();
    // With the loggers joined, this releases the last installed sink, whose destructor adds its
    // count. It must happen before the check, and before the local total goes out of scope.
    reset_sink();

    // 8 * 20000 = 160000 messages; a smaller total means that some were lost during a swap.
    EXPECT_EQ(delivered.load(), std::uint64_t{threads} * per_thread);
}

// A sink that waits for a lock held by the thread installing a sink (the interpreter lock of a
// Python sink, for one) must not deadlock the two.
TEST_F(Logging, InstallingASinkDoesNotWaitForMessagesInFlight) {
    struct Blocking final : LogSink {
        std::mutex& gate;
        std::atomic<bool>& entered;
        Blocking(std::mutex& g, std::atomic<bool>& e) : gate(g), entered(e) {}
        void emit(LogLevel, std::string_view) override {
            // Set before waiting for the gate, so the test knows that the worker is inside emit
            // and no longer choosing a sink.
            entered.store(true);
            std::lock_guard lock(gate);
        }
    };
    std::mutex gate;
    std::atomic<bool> entered{false};
    set_level(30);
    set_sink(std::make_shared<Blocking>(gate, entered));

    // The gate is taken before the worker starts, so the worker cannot get through emit early.
    std::unique_lock held(gate);
    std::thread worker([] { warn("blocked"); });
    while (!entered.load()) std::this_thread::yield();
    set_sink(recorder_);  // must return while the worker waits inside the old sink
    // Must come before the join, since the worker ends only after it has had the gate.
    held.unlock();
    worker.join();

    // Only "next" may be recorded: "blocked" had already gone to the old sink when the recorder
    // was installed.
    warn("next");
    ASSERT_EQ(recorder_->messages().size(), 1u);
    EXPECT_EQ(recorder_->messages()[0].second, "next");
}

// The registry holds the only reference, so the second set_sink runs the destructor. For "dropped"
// to reach the recorder, the new sink must be in place before the old one is released, and no lock
// that warn needs may be held meanwhile.
TEST_F(Logging, ReplacedSinkMayLogFromItsDestructor) {
    struct LogsOnDrop final : LogSink {
        void emit(LogLevel, std::string_view) override {}
        ~LogsOnDrop() override { warn("dropped"); }
    };
    set_level(30);
    set_sink(std::make_shared<LogsOnDrop>());

    set_sink(recorder_);

    ASSERT_EQ(recorder_->messages().size(), 1u);
    EXPECT_EQ(recorder_->messages()[0].second, "dropped");
}

// ---- the environment level, read in fresh processes ---------------------------------------

constexpr const char* child_mode_variable = "TOVEK_LOGGING_CHILD";

// The body of the child process; skipped when the test binary runs normally.
TEST(LoggingChild, Run) {
    const char* mode = std::getenv(child_mode_variable);
    if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the environment tests";
    const std::string_view m(mode);
    // std::_Exit leaves at once, without the test framework's own result, so the exit code carries
    // the level to the parent.
    if (m == "level") std::_Exit(static_cast<int>(level()));
    if (m == "once") {
        // The variable is changed to a level other than the first one, so a second read of the
        // environment would be noticed and reported as exit code 1.
        const LogLevel first = level();
        ::setenv("TVK_LOG", first == LogLevel::Debug ? "error" : "debug", 1);
        std::_Exit(level() == first ? static_cast<int>(first) : 1);
    }
    if (m == "print") {
        debug("d");
        info("i");
        warn("w");
        emit(LogLevel::Error, "e");
        // std::_Exit need not flush stdio buffers, so the parent sees the lines only if the sink
        // has already written them out.
        std::_Exit(0);
    }
    std::_Exit(2);
}

struct ChildResult {
    int exit_code;
    std::string log_lines;  // the lines of the default sink on standard output
};

// Runs this test binary's child body with the given mode and `TVK_LOG` (unset when nullopt).
ChildResult run_child(const char* mode, std::optional<std::string> tvk_log) {
    const auto child = tovek::testing::run_test_in_child(
        "LoggingChild.Run", {{child_mode_variable, mode}, {"TVK_LOG", tvk_log}});
    // Keep the lines of the default sink, without their time of day.
    std::string lines;
    // The child's output also holds the test framework's progress lines, which this pattern
    // filters out.
    const std::regex log_line(R"(^\d\d:\d\d:\d\d - [A-Z]+ - .*$)");
    std::size_t start = 0;
    while (start < child.out.size()) {
        // For a last line without a newline find returns npos; the minimum turns it into the end
        // of the text, and the step past it ends the loop.
        const std::size_t end = std::min(child.out.find('\n', start), child.out.size());
        const std::string line = child.out.substr(start, end - start);
        // "HH:MM:SS - " has 8 + 3 = 11 characters, so the rest starts at the level name, as in
        // "WARNING - w".
        if (std::regex_match(line, log_line)) lines += line.substr(11) + "\n";
        start = end + 1;
    }
    return {child.exit_code, lines};
}

// Text that parse_level would reject, the empty string and bytes that are not UTF-8 fall back to
// Warn just like an unset variable.
TEST(EnvironmentLevel, ComesFromTvkLogAndFallsBackToWarn) {
    struct Case {
        std::optional<std::string> value;
        LogLevel level;
    };
    const Case cases[] = {
        {std::nullopt, LogLevel::Warn},
        {" Warning ", LogLevel::Warn},
        {"DISABLED", LogLevel::Off},
        {"0", LogLevel::Off},
        {"Debug", LogLevel::Debug},
        {"error", LogLevel::Error},
        {"\u00a0info\u3000", LogLevel::Info},
        {"de bug", LogLevel::Warn},
        {"5", LogLevel::Warn},
        {"verbose", LogLevel::Warn},
        {"", LogLevel::Warn},
        {"info\xff", LogLevel::Warn},     // not UTF-8
        {"\xc0\xa0info", LogLevel::Warn},  // overlong form of a space: not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(run_child("level", c.value).exit_code, static_cast<int>(c.level));
    }
}

// Both a set and an unset variable are tried, since the fallback must be remembered as firmly as a
// level that was read.
TEST(EnvironmentLevel, IsReadOnlyOnce) {
    EXPECT_EQ(run_child("once", "info").exit_code, static_cast<int>(LogLevel::Info));
    EXPECT_EQ(run_child("once", std::nullopt).exit_code, static_cast<int>(LogLevel::Warn));
}

TEST(EnvironmentLevel, UnsetPrintsWarningsOnlyThroughTheDefaultSink) {
    const auto child = run_child("print", std::nullopt);

    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.log_lines, "WARNING - w\n");  // the error line went to standard error
}

}  // namespace
}  // namespace tovek
