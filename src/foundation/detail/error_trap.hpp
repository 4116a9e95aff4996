#pragma once
// No exception may leave an OpenMP region (it would terminate the program), so parallel
// loops run their work through an ErrorTrap: the first exception is kept, the remaining work
// is skipped, and rethrow() raises it on the calling thread after the region.

#include <atomic>
#include <exception>
#include <mutex>

namespace nivra {

class ErrorTrap {
public:
    // Runs f unless an earlier call failed; an exception from f is caught and, if it is the
    // first, kept.
    template <class F>
    void run(F&& f) {
        if (failed()) return;
        try {
            f();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Call after the parallel region.
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace nivra
