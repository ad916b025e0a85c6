#pragma once
// A value behind its own blocking mutex, for state that is only read or
// replaced in short sections (never held across an await).

#include <memory>
#include <mutex>
#include <utility>

namespace quintavo {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    class Guard {
    public:
        Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

    [[nodiscard]] T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// A flag several owners share, such as the market connection's: each holds
// the one cell, never a copy.
using SharedFlag = std::shared_ptr<Locked<bool>>;

}  // namespace quintavo
