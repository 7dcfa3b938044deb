#pragma once
// The text of a component's last failure, as the host reads it back. A leaf
// lock: set and read from any thread.

#include <mutex>
#include <string>
#include <utility>

namespace vexa {

class ErrorSlot {
public:
    std::string get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    void set(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::move(text);
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace vexa
