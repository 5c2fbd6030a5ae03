#include "logging.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "unicode.hpp"

namespace tovek {
namespace {

// ---- levels ------------------------------------------------------------------------------

std::atomic<std::uint8_t> level_byte{0};

LogLevel read_env_level() {
    const char* value = std::getenv("TVK_LOG");
    if (value == nullptr || !tovek::is_utf8(value)) return LogLevel::Warn;
    return parse_level(value).value_or(LogLevel::Warn);
}

LogLevel env_level() {
    // Initialised once; concurrent first callers wait for the one reading.
    static const LogLevel env = read_env_level();
    return env;
}

bool is_message_level(LogLevel l) {
    return l == LogLevel::Debug || l == LogLevel::Info || l == LogLevel::Warn ||
           l == LogLevel::Error;
}

// ---- the sink registry -------------------------------------------------------------------

// The registry hands out a shared reference under a short lock and never calls a sink while
// holding it, so a sink may install another sink, a sink that waits for a lock held by a
// thread installing a sink cannot deadlock, and a replaced sink lives until its last message
// has returned.
struct Registry {
    std::shared_mutex mutex;
    std::shared_ptr<LogSink> sink;
};

Registry& registry() {
    static Registry r;
    return r;
}

DefaultSink& builtin_sink() {
    static DefaultSink sink;
    return sink;
}

std::shared_ptr<LogSink> current_sink() {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.sink;
}

void write_whole(int fd, std::string_view text) {
    // One write(2) carries the whole line; the loop only resumes after a signal or a short
    // write to a pipe that was nearly full.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // logging reports no errors of its own
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<LogLevel> parse_level(std::string_view text) {
    const std::string_view word = tovek::trim(text);
    // Only ASCII letters fold; every other byte must match exactly.
    const auto is = [word](std::string_view lower) {
        if (word.size() != lower.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = word[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i]) return false;
        }
        return true;
    };
    if (is("debug")) return LogLevel::Debug;
    if (is("info")) return LogLevel::Info;
    if (is("warn") || is("warning")) return LogLevel::Warn;
    if (is("error")) return LogLevel::Error;
    if (is("0") || is("off") || is("none") || is("disabled")) return LogLevel::Off;
    return std::nullopt;
}

void set_level(std::uint8_t level) noexcept { level_byte.store(level, std::memory_order_relaxed); }

LogLevel level() noexcept {
    const std::uint8_t b = level_byte.load(std::memory_order_relaxed);
    if (b == 10 || b == 20 || b == 30 || b == 40) return static_cast<LogLevel>(b);
    if (b != 0) return LogLevel::Off;
    return env_level();
}

bool enabled(LogLevel message_level) noexcept {
    return message_level != LogLevel::Off &&
           static_cast<std::uint8_t>(message_level) >= static_cast<std::uint8_t>(level());
}

DefaultSink::DefaultSink() : clock_([] { return std::chrono::system_clock::now(); }) {}

DefaultSink::DefaultSink(Clock clock) : clock_(std::move(clock)) {}

void DefaultSink::emit(LogLevel level, std::string_view message) {
    std::string_view name;
    switch (level) {
        case LogLevel::Debug: name = "DEBUG"; break;
        case LogLevel::Info: name = "INFO"; break;
        case LogLevel::Warn: name = "WARNING"; break;
        case LogLevel::Error: name = "ERROR"; break;
        default: return;  // not a message level: nothing to print
    }
    // Whole seconds since the epoch (a clock before it counts as 0), kept modulo one day (UTC).
    const auto since_epoch = clock_().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto of_day = static_cast<std::uint64_t>(secs < 0 ? 0 : secs) % 86400;
    const std::string line = fmt::format("{:02}:{:02}:{:02} - {} - {}\n", of_day / 3600,
                                         of_day / 60 % 60, of_day % 60, name, message);
    write_whole(level == LogLevel::Error ? 2 : 1, line);
}

void set_sink(std::shared_ptr<LogSink> sink) {
    auto& r = registry();
    std::shared_ptr<LogSink> replaced;
    {
        std::unique_lock lock(r.mutex);
        replaced = std::exchange(r.sink, std::move(sink));
    }
    // `replaced` is released here, outside the lock: its destructor may log or install a sink.
}

void reset_sink() { set_sink(nullptr); }

void emit(LogLevel level, std::string_view message) {
    if (!is_message_level(level) || !enabled(level)) return;
    if (auto sink = current_sink()) {
        sink->emit(level, message);
    } else {
        builtin_sink().emit(level, message);
    }
}

namespace detail {

void log_phase(std::string_view label, std::chrono::steady_clock::time_point start) {
    log_phase(label, std::chrono::steady_clock::now() - start);
}

void log_phase(std::string_view label, std::chrono::steady_clock::duration elapsed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    // Whole seconds plus nanoseconds / 1e9, in milliseconds.
    const double ms =
        (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
    debug(fmt::format("{}: {:.1f} ms", label, ms));
}

}  // namespace detail
}  // namespace tovek
