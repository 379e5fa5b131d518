// The re-entrant lock every handle record holds. Each API call takes one or two of them, so
// their cost is paid on every fetched row. A waiting thread sleeps on the lock word through
// the futex system call; it never spins. (Not std::atomic::wait: its notify wakes only
// waiters that its own library's copy of a waiter count knows of, and the driver's library
// keeps its copy to itself.)
//
// The lock word: 0 free, 1 held, 2 held with threads (possibly) waiting. The owner is the
// holding thread's pthread_t; only the owner ever finds its own id there, so it is read
// without ordering. `depth_` is the owner's alone.
//
// While the process has a single thread (the C library's __libc_single_threaded, which it
// clears before a second thread starts) no other thread can hold or wait for the word, and it
// is set and cleared with plain stores, as the C library does for its own mutexes; a locked
// exchange costs more than the rest of a fetched value. A thread started while the word is
// held sees it held (the start orders the store before it), and the release then goes the
// atomic way, since the flag is read again.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELM_TSAN_LOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define VELM_TSAN_LOCK 1
#endif
#endif

class CriticalSection {
public:
    CriticalSection() { Annotate(Event::Create); }
    ~CriticalSection() { Annotate(Event::Destroy); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() {
        Annotate(Event::PreLock);
        pthread_t self = pthread_self();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
        } else {
            if (__libc_single_threaded && word_.load(std::memory_order_relaxed) == 0) {
                word_.store(1, std::memory_order_relaxed);
            } else {
                int expected = 0;
                if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed))
                    WaitForWord();
            }
            owner_.store(self, std::memory_order_relaxed);
            depth_ = 1;
        }
        Annotate(Event::PostLock);
    }

    bool try_lock() {
        Annotate(Event::PreTryLock);
        pthread_t self = pthread_self();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
        } else {
            int expected = 0;
            if (__libc_single_threaded && word_.load(std::memory_order_relaxed) == 0) {
                word_.store(1, std::memory_order_relaxed);
            } else if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                Annotate(Event::TryLockFailed);
                return false;
            }
            owner_.store(self, std::memory_order_relaxed);
            depth_ = 1;
        }
        Annotate(Event::PostTryLock);
        return true;
    }

    void unlock() {
        Annotate(Event::PreUnlock);
        if (--depth_ == 0) {
            owner_.store(pthread_t{}, std::memory_order_relaxed);
            if (__libc_single_threaded)
                word_.store(0, std::memory_order_relaxed);
            else if (word_.exchange(0, std::memory_order_release) == 2)
                Futex(FUTEX_WAKE_PRIVATE, 1);
        }
        Annotate(Event::PostUnlock);
    }

private:
    // Marks the word as waited on and sleeps until a release finds it so; whoever takes the
    // word this way leaves it at 2, so its own release wakes the next waiter.
    [[gnu::noinline]] void WaitForWord() {
        while (word_.exchange(2, std::memory_order_acquire) != 0) Futex(FUTEX_WAIT_PRIVATE, 2);
    }

    // FUTEX_WAIT sleeps only while the word still holds `value` (and may wake early, which the
    // loop above allows for); FUTEX_WAKE wakes up to `value` sleepers.
    void Futex(int operation, int value) {
        static_assert(sizeof(word_) == sizeof(int) && std::atomic<int>::is_always_lock_free);
        syscall(SYS_futex, reinterpret_cast<int*>(&word_), operation, value, nullptr, nullptr, 0);
    }

    enum class Event {
        Create,
        Destroy,
        PreLock,
        PostLock,
        PreTryLock,
        PostTryLock,
        TryLockFailed,
        PreUnlock,
        PostUnlock
    };

    // Tells ThreadSanitizer what the lock does, so that it sees the ordering the lock gives
    // and checks the lock order as it does for a pthread mutex.
    void Annotate([[maybe_unused]] Event event) {
#ifdef VELM_TSAN_LOCK
        constexpr unsigned kReentrant = __tsan_mutex_write_reentrant | __tsan_mutex_not_static;
        switch (event) {
        case Event::Create:
            __tsan_mutex_create(this, kReentrant);
            break;
        case Event::Destroy:
            __tsan_mutex_destroy(this, 0);
            break;
        case Event::PreLock:
            __tsan_mutex_pre_lock(this, 0);
            break;
        case Event::PostLock:
            __tsan_mutex_post_lock(this, 0, 0);
            break;
        case Event::PreTryLock:
            __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
            break;
        case Event::PostTryLock:
            __tsan_mutex_post_lock(this, __tsan_mutex_try_lock, 0);
            break;
        case Event::TryLockFailed:
            __tsan_mutex_post_lock(this, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
            break;
        case Event::PreUnlock:
            __tsan_mutex_pre_unlock(this, 0);
            break;
        case Event::PostUnlock:
            __tsan_mutex_post_unlock(this, 0);
            break;
        }
#endif
    }

    std::atomic<int> word_{0};
    std::atomic<pthread_t> owner_{};
    int depth_ = 0;
};
