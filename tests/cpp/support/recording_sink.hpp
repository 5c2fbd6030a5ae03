#pragma once
// A log sink that keeps every message, and a fixture guard that installs it and restores the
// log level and sink afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging.hpp"

namespace tovek::testing {

class RecordingSink final : public LogSink {
public:
    void emit(LogLevel level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(level, std::string(message));
    }
    std::vector<std::pair<LogLevel, std::string>> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> messages_;
};

/// Installs a fresh recording sink at the given level for its lifetime.
class ScopedRecording {
public:
    explicit ScopedRecording(LogLevel level) {
        tovek::set_sink(sink_);
        tovek::set_level(static_cast<std::uint8_t>(level));
    }
    ~ScopedRecording() {
        tovek::reset_sink();
        tovek::set_level(0);
    }
    ScopedRecording(const ScopedRecording&) = delete;
    ScopedRecording& operator=(const ScopedRecording&) = delete;

    std::vector<std::pair<LogLevel, std::string>> messages() const {
        return sink_->messages();
    }

private:
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace tovek::testing
