// A process-wide value that threads read and write without a lock. Only ever a hint for
// trace lines or a one-way switch, so relaxed ordering is enough; the atomic keeps the
// unlocked access well defined.
#pragma once

#include <atomic>

template <typename T>
class Relaxed {
public:
    constexpr Relaxed(T value = T()) noexcept : value_(value) {}
    Relaxed(const Relaxed&) = delete;
    Relaxed& operator=(const Relaxed&) = delete;

    operator T() const noexcept { return value_.load(std::memory_order_relaxed); }
    Relaxed& operator=(T value) noexcept {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    T operator+=(T by) noexcept { return value_.fetch_add(by, std::memory_order_relaxed) + by; }
    T operator-=(T by) noexcept { return value_.fetch_sub(by, std::memory_order_relaxed) - by; }

private:
    std::atomic<T> value_;
};
