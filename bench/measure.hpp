#pragma once
// What the benchmark programs measure with: percentiles and a process's
// private memory; and how a generator runs its task.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace vondik::bench {

// The p-quantile (0 to 1) of the values by nearest rank, with no
// interpolation between values: the sorted value at index p * (n - 1)
// rounded to the nearest (half up). 0 gives the least value, 1 the
// greatest and 0.5 the middle one (the upper of the two middle ones when n
// is even). 0 for no values. The generators take every percentile they
// print from here, and bench/compare_ssh.py takes its own the same way.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Private memory of a process (USS) in KiB, from smaps_rollup.
inline long private_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    std::getline(in, key);  // the address range of the rollup
    long value = 0, total = 0;
    std::string unit;
    while (in >> key >> value >> unit) {
        if (key == "Private_Clean:" || key == "Private_Dirty:") total += value;
    }
    return total;
}

// Runs `task` to its end on an io_context of its own and returns the exit
// status it gives; an exception is printed and gives 1.
inline int run_to_status(boost::asio::awaitable<int> task) {
    boost::asio::io_context ioc(1);
    int status = 1;
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, int r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::cerr << "error: " << ex.what() << "\n";
            }
            return;
        }
        status = r;
    });
    ioc.run();
    return status;
}

}  // namespace vondik::bench
