// Side-by-side runs of the project and a peer in one process. A program
// registers its cases under plain names, lists which two cases make a pair,
// and calls sidebyside::Main. Every case runs several times, the repetitions
// of all cases interleaved in random order, so that a change in the machine's
// load falls on both sides of a pair alike; the table at the end gives each
// side's median time per iteration, the spread of its repetitions, and the
// ratio of the medians against the pair's limit.
//
// Run it pinned to one core (make bench does: taskset -c $BENCH_CPU), on a
// machine as quiet as can be had; the spread column tells how quiet it was.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace sidebyside {

struct Pair {
    std::string label;    // what is compared
    std::string project;  // the case names, as registered
    std::string peer;
    double limit;           // the most the project's time may be, as a multiple of the peer's
    double bytes = 0;       // bytes per iteration, to show throughput; 0: none
    std::string note = "";  // what the limit stands for
};

// Collects the time per iteration of every repetition, by case name: the
// wall time for cases registered with UseRealTime (those that span threads),
// else the time the benchmark's thread was on the processor, which a busy
// machine disturbs less. The console shows the median of each case.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            std::string key = run.run_name.function_name;
            if (run.threads > 1) {
                key += "/threads:" + std::to_string(run.threads);
            }
            const double seconds = run.run_name.time_type.empty() ? run.cpu_accumulated_time
                                                                  : run.real_accumulated_time;
            m_times[key].push_back(seconds * 1e9 / static_cast<double>(run.iterations));
        }
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.error_occurred ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                shown.push_back(run);
            }
        }
        if (!shown.empty()) {
            ConsoleReporter::ReportRuns(shown);
        }
    }
    const std::vector<double>* Times(const std::string& name) const {
        auto it = m_times.find(name);
        return it == m_times.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, std::vector<double>> m_times;  // ns per iteration
};

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// (max - min) / median of the repetitions, in per cent.
inline double SpreadPercent(const std::vector<double>& values) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return (*hi - *lo) / Median(values) * 100;
}

inline std::string Side(const std::vector<double>& times, double bytes) {
    char text[96];
    const double ns = Median(times);
    if (bytes > 0) {
        std::snprintf(text, sizeof(text), "%10.1f ns %6.2f GB/s ±%3.0f%%", ns, bytes / ns,
                      SpreadPercent(times) / 2);
    } else {
        std::snprintf(text, sizeof(text), "%10.1f ns ±%3.0f%%", ns, SpreadPercent(times) / 2);
    }
    return text;
}

// Prints the table; returns how many pairs missed their limit.
inline int PrintTable(const Collector& results, const std::vector<Pair>& pairs) {
    std::printf("\nside by side (median of the repetitions; ± is half their spread)\n");
    std::printf("%-40s %-34s %-34s %8s %8s\n", "case", "project", "peer", "ratio", "limit");
    int missed = 0;
    for (const Pair& pair : pairs) {
        const std::vector<double>* project = results.Times(pair.project);
        const std::vector<double>* peer = results.Times(pair.peer);
        if (project == nullptr || peer == nullptr) {
            continue;  // filtered out or skipped
        }
        const double ratio = Median(*project) / Median(*peer);
        const bool met = ratio <= pair.limit;
        missed += met ? 0 : 1;
        std::printf("%-40s %-34s %-34s %8.3f %7s%.2f %s%s\n", pair.label.c_str(),
                    Side(*project, pair.bytes).c_str(), Side(*peer, pair.bytes).c_str(), ratio,
                    "<=", pair.limit, met ? "met" : "MISSED",
                    pair.note.empty() ? "" : ("  (" + pair.note + ")").c_str());
    }
    std::printf("ratio = project time / peer time: below 1 the project is faster\n");
    return missed;
}

inline bool HasFlag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            return true;
        }
    }
    return false;
}

// Runs the registered cases (repeated and interleaved unless the command line
// says otherwise) and prints the table. The exit status is 0 whatever the
// ratios: figures are for reading, not a test.
// Many short repetitions give steadier medians on a shared machine than a few
// long ones.
inline int Main(int argc, char** argv, const std::vector<Pair>& pairs, int repetitions = 15) {
    std::vector<std::string> extra;
    if (!HasFlag(argc, argv, "--benchmark_repetitions")) {
        extra.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    }
    if (!HasFlag(argc, argv, "--benchmark_min_time")) {
        extra.push_back("--benchmark_min_time=0.1");
    }
    if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving")) {
        extra.push_back("--benchmark_enable_random_interleaving=true");
    }
    std::vector<char*> args(argv, argv + argc);
    for (std::string& flag : extra) {
        args.push_back(flag.data());
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    Collector results;
    benchmark::RunSpecifiedBenchmarks(&results);
    PrintTable(results, pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace sidebyside
