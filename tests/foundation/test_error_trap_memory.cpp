// The error trap of parallel regions and the memory query.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include "foundation/detail/error_trap.hpp"
#include "foundation/detail/memory.hpp"
#include "nivra/integrals/utils.hpp"

namespace {

using nivra::ErrorTrap;

TEST(ErrorTrap, ExceptionInsideParallelLoopIsRethrownAfterTheRegion) {
    ErrorTrap trap;
    std::atomic<int> done{0};
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
    for (int i = 0; i < 1000; ++i) {
        trap.run([&] {
            if (i == 3) throw std::runtime_error("item 3");
            ++done;
        });
    }
    EXPECT_TRUE(trap.failed());
    try {
        trap.rethrow();
        FAIL() << "rethrow() returned after a failure";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "item 3");
    }
    EXPECT_LE(done.load(), 999);
}

TEST(ErrorTrap, WorkAfterTheFailureIsSkipped) {
    ErrorTrap trap;
    int done = 0;
    for (int i = 0; i < 10; ++i)
        trap.run([&] {
            if (i == 3) throw std::runtime_error("item 3");
            ++done;
        });
    EXPECT_EQ(done, 3);
    EXPECT_THROW(trap.rethrow(), std::runtime_error);
}

TEST(ErrorTrap, FirstExceptionOfSeveralIsKept) {
    ErrorTrap trap;
    trap.run([] { throw std::invalid_argument("first"); });
    trap.run([] { throw std::runtime_error("second"); });
    EXPECT_THROW(trap.rethrow(), std::invalid_argument);
}

TEST(ErrorTrap, CleanRunRethrowsNothing) {
    ErrorTrap trap;
    int sum = 0;
#pragma omp parallel for reduction(+ : sum) num_threads(4)
    for (int i = 0; i < 100; ++i) trap.run([&] { sum += i; });
    EXPECT_FALSE(trap.failed());
    EXPECT_NO_THROW(trap.rethrow());
    EXPECT_EQ(sum, 4950);
}

// MemTotal and MemAvailable of /proc/meminfo in bytes, or -1 when absent.
double meminfo_bytes(std::string const& field) {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    double kb = 0.0;
    while (in >> key >> kb >> unit)
        if (key == field + ":") return kb * 1024.0;
    return -1.0;
}

TEST(MemoryQuery, PhysicalMemoryIsTheKernelsTotal) {
    double const physical = nivra::memory::physical_bytes();
    ASSERT_TRUE(std::isfinite(physical));
    double const total = meminfo_bytes("MemTotal");
    if (total < 0) GTEST_SKIP() << "no MemTotal in /proc/meminfo";
    // sysconf counts pages of the same memory the kernel reports as MemTotal.
    EXPECT_NEAR(physical, total, 0.01 * total);
}

TEST(MemoryQuery, AvailableMemoryIsPositiveAndAtMostPhysical) {
    double const available = nivra::memory::available_bytes();
    EXPECT_GT(available, 0.0);
    EXPECT_LE(available, nivra::memory::physical_bytes());
    if (meminfo_bytes("MemAvailable") < 0) GTEST_SKIP() << "no MemAvailable in /proc/meminfo";
    // The public helper forwards to the same query (both read a moving figure: compare
    // within the memory a busy machine frees or takes between two reads).
    EXPECT_NEAR(nivra::utils::available_memory_bytes(), available, 0.05 * nivra::memory::physical_bytes());
}

}  // namespace
