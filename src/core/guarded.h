// A value that can only be reached through its mutex.
#pragma once

#include <mutex>
#include <utility>

namespace quilby {

template <class T>
class Guarded {
public:
    class Lock {
    public:
        // The mutex is taken here and held until unlock() or the Lock's destruction; meanwhile the
        // value is reached only through this object.
        explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }
        // Releases the mutex early; operator* and operator-> still return the value afterwards.
        void unlock() { lock_.unlock(); }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Lock lock() { return Lock(*this); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace quilby
