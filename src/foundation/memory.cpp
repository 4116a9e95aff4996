/*
 * Reports memory in bytes: what the kernel estimates as available, or the physical total if that
 * entry cannot be read.
 */
#include "foundation/detail/memory.hpp"

#include <unistd.h>

#include <fstream>
#include <limits>
#include <string>

namespace nivra {
namespace memory {

double physical_bytes() {
    long const pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // Infinity makes a check against this limit pass when the system gives no figure.
    if (pages <= 0 || page <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page);
}

double available_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    double kb = 0.0;
    while (meminfo >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024.0;
    return physical_bytes();
}

}  // namespace memory
}  // namespace nivra
