#pragma once
// The process-wide log: five levels, a level that the caller sets or that comes from `TVK_LOG`,
// a replaceable receiver of messages, the built-in line printer, and timed phases.
//
// A message below the effective level costs one atomic byte read and a comparison. Callers that
// would spend work on a message pass a callable that builds it; it runs only when the message
// passes.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovek {

/// Severity of a message, ordered by number. `Off` as a threshold lets nothing through; a
/// message never carries it.
enum class LogLevel : std::uint8_t {
    Debug = 10,
    Info = 20,
    Warn = 30,
    Error = 40,
    Off = 100,
};

/// The level named by a word: surrounding Unicode white space is ignored and ASCII letters
/// match in any case. "debug" 10, "info" 20, "warn"/"warning" 30, "error" 40, and
/// "0"/"off"/"none"/"disabled" `Off`. Any other text, the empty one included, gives nothing.
[[nodiscard]] std::optional<LogLevel> parse_level(std::string_view text);

/// Stores the process-wide level byte: 10, 20, 30 and 40 select that level, 0 restores the
/// level of `TVK_LOG`, every other value silences the log. Lock-free; other threads see the
/// change at their next read.
void set_level(std::uint8_t level) noexcept;

/// The effective level. The first call that needs the environment reads `TVK_LOG` (unset,
/// not UTF-8 or not a level word: `Warn`); later changes of the variable have no effect.
[[nodiscard]] LogLevel level() noexcept;

/// True when a message of this level would be delivered: it is a message level and its number
/// is at least the effective level's.
[[nodiscard]] bool enabled(LogLevel message_level) noexcept;

/// A receiver of messages. It may be called from any thread, several at once, and may itself
/// install or remove a sink.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void emit(LogLevel level, std::string_view message) = 0;
};

/// The built-in receiver: one line "HH:MM:SS - NAME - message" per message (UTC time of day,
/// NAME one of DEBUG, INFO, WARNING, ERROR), written with one write(2) to file descriptor 1,
/// or 2 for `Error`. Concurrent lines do not interleave.
class DefaultSink final : public LogSink {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    /// Reads the system wall clock.
    DefaultSink();
    /// Reads the given clock instead (for tests).
    explicit DefaultSink(Clock clock);

    void emit(LogLevel level, std::string_view message) override;

private:
    Clock clock_;
};

/// Installs a sink; nullptr restores the built-in one. The replaced sink is released outside
/// the registry's lock and destroyed once no message is in it any more.
void set_sink(std::shared_ptr<LogSink> sink);

/// Removes the installed sink; the built-in one receives messages again.
void reset_sink();

/// Delivers one message if it passes the effective level. The sink is called without any lock
/// of the registry held. An exception thrown by the sink reaches the caller; the registry stays
/// usable.
void emit(LogLevel level, std::string_view message);

/// A callable that builds a message text on demand.
template <class F>
concept MessageBuilder =
    std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, std::string_view>;

inline void debug(std::string_view message) { emit(LogLevel::Debug, message); }
inline void info(std::string_view message) { emit(LogLevel::Info, message); }
inline void warn(std::string_view message) { emit(LogLevel::Warn, message); }

/// Builds and delivers the message only when its level passes.
template <MessageBuilder F>
void debug(F&& build) {
    if (enabled(LogLevel::Debug)) emit(LogLevel::Debug, build());
}
template <MessageBuilder F>
void info(F&& build) {
    if (enabled(LogLevel::Info)) emit(LogLevel::Info, build());
}
template <MessageBuilder F>
void warn(F&& build) {
    if (enabled(LogLevel::Warn)) emit(LogLevel::Warn, build());
}

namespace detail {
/// Logs "label: x.x ms" at debug level for a phase that began at `start`.
void log_phase(std::string_view label, std::chrono::steady_clock::time_point start);
/// The same line for a phase that took `elapsed`, logged after the fact.
void log_phase(std::string_view label, std::chrono::steady_clock::duration elapsed);
}  // namespace detail

/// Runs `work` and returns its result unchanged. At debug level it also measures the phase
/// with the monotonic clock and logs "{label}: {ms:.1} ms" once, whether the work returned a
/// value or an error; `label` is called only then. Below debug level it adds one level check.
template <class Label, class Work>
    requires std::invocable<Work&> && MessageBuilder<Label>
std::invoke_result_t<Work&> timed(Label&& label, Work&& work) {
    using R = std::invoke_result_t<Work&>;
    if (!enabled(LogLevel::Debug)) return std::invoke(work);
    const auto start = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<R>) {
        std::invoke(work);
        detail::log_phase(label(), start);
    } else {
        R result = std::invoke(work);
        detail::log_phase(label(), start);
        return std::forward<R>(result);
    }
}

}  // namespace tovek
