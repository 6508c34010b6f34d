#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vlkperf/pdh_api.h"
#include "vlkperf/perf_access.h"

// A counter provider of recorded raw samples, installed through the counter-access seam.
// Each known path has a series of (first, second) raw values; every collection of a query
// moves its counters one sample on (the last one repeats). Rate counters are calculated as
// 100 * delta(first) / delta(second) and need an older sample; instantaneous ones give
// their first value. Knobs make additions, collections, readings and calculations fail.
// Like a localized system, the ordinary calls know the series' own paths only; English paths
// mapped to them are known to the English calls only.
namespace fake_pdh {

struct series_t {
    bool rate = false;
    std::vector<std::pair<long long, long long>> samples;
};

struct counter_t {
    std::u16string path;
    long long position = -1; // sample taken by the last collection; -1 before the first
};

struct query_t {
    std::vector<std::unique_ptr<counter_t>> counters;
};

struct provider_t {
    std::map<std::u16string, series_t> series;
    std::map<std::u16string, pdh_status_t> add_failures;  // path -> status of PdhAddCounter
    std::map<std::u16string, pdh_status_t> raw_failures;  // path -> status of the raw reading
    std::map<std::u16string, pdh_status_t> calc_failures; // path -> status of the calculation
    std::map<std::u16string, std::u16string> english;     // English path -> the series' path
    int english_adds = 0;
    pdh_status_t collect_failure = 0;
    int open_queries = 0;
    int live_counters = 0;
    int collections = 0;
};

inline provider_t& provider()
{
    static provider_t p;
    return p;
}

inline std::u16string wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

inline pdh_status_t open_query(pdh_query_t* query)
{
    *query = new query_t;
    provider().open_queries++;
    return 0;
}

inline pdh_status_t add_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter)
{
    auto failure = provider().add_failures.find(path);
    if (failure != provider().add_failures.end())
        return failure->second;
    if (provider().series.count(path) == 0)
        return PDH_CSTATUS_NO_COUNTER;
    auto* q = static_cast<query_t*>(query);
    q->counters.push_back(std::make_unique<counter_t>());
    q->counters.back()->path = path;
    *counter = q->counters.back().get();
    provider().live_counters++;
    return 0;
}

inline pdh_status_t validate_path(const char16_t* path)
{
    auto failure = provider().add_failures.find(path);
    if (failure != provider().add_failures.end())
        return failure->second;
    return provider().series.count(path) != 0 ? 0 : PDH_CSTATUS_NO_COUNTER;
}

inline pdh_status_t add_english_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter)
{
    provider().english_adds++;
    auto known = provider().english.find(path);
    if (known == provider().english.end())
        return PDH_CSTATUS_NO_OBJECT;
    return add_counter(query, known->second.c_str(), counter);
}

inline pdh_status_t validate_english_path(const char16_t* path)
{
    auto known = provider().english.find(path);
    return known != provider().english.end() ? validate_path(known->second.c_str()) : PDH_CSTATUS_NO_OBJECT;
}

// Counters are not freed until their query closes, so a stale handle stays readable.
inline pdh_status_t remove_counter(pdh_counter_t counter)
{
    if (counter == nullptr)
        return PDH_INVALID_HANDLE;
    provider().live_counters--;
    static_cast<counter_t*>(counter)->path.clear();
    return 0;
}

inline pdh_status_t close_query(pdh_query_t query)
{
    auto* q = static_cast<query_t*>(query);
    for (auto& c : q->counters) {
        if (!c->path.empty())
            provider().live_counters--;
    }
    delete q;
    provider().open_queries--;
    return 0;
}

inline pdh_status_t collect_query_data(pdh_query_t query)
{
    provider().collections++;
    if (provider().collect_failure != 0)
        return provider().collect_failure;
    for (auto& c : static_cast<query_t*>(query)->counters)
        c->position++;
    return 0;
}

inline pdh_status_t get_raw_counter_value(pdh_counter_t counter, pdh_raw_counter_t* raw)
{
    if (counter == nullptr)
        return PDH_INVALID_HANDLE;
    auto* c = static_cast<counter_t*>(counter);
    auto failure = provider().raw_failures.find(c->path);
    if (failure != provider().raw_failures.end())
        return failure->second;
    const series_t& s = provider().series.at(c->path);
    const size_t i = c->position < 0 ? 0 : std::min<size_t>(static_cast<size_t>(c->position), s.samples.size() - 1);
    *raw = pdh_raw_counter_t{};
    raw->first_value = s.samples[i].first;
    raw->second_value = s.samples[i].second;
    raw->time_stamp = static_cast<uint64_t>(i);
    return 0;
}

inline pdh_status_t calculate(pdh_counter_t counter, uint32_t, const pdh_raw_counter_t* current,
                              const pdh_raw_counter_t* older, pdh_fmt_countervalue_t* value)
{
    auto* c = static_cast<counter_t*>(counter);
    auto failure = provider().calc_failures.find(c->path);
    if (failure != provider().calc_failures.end())
        return failure->second;
    const series_t& s = provider().series.at(c->path);
    *value = pdh_fmt_countervalue_t{};
    if (!s.rate) {
        value->double_value = static_cast<double>(current->first_value);
        return 0;
    }
    if (older == nullptr)
        return PDH_CSTATUS_INVALID_DATA;
    const long long denominator = current->second_value - older->second_value;
    if (denominator < 0)
        return PDH_CALC_NEGATIVE_DENOMINATOR;
    if (denominator == 0)
        return PDH_CSTATUS_INVALID_DATA;
    value->double_value =
        100.0 * static_cast<double>(current->first_value - older->first_value) / static_cast<double>(denominator);
    return 0;
}

inline pdh_status_t lookup_name(uint32_t index, char16_t* buffer, uint32_t* size)
{
    static const std::map<uint32_t, std::u16string> names = {
        {2, u"System"}, {6, u"% Processor Time"}, {44, u"Processor Queue Length"},
        {238, u"Processor"}, {674, u"System Up Time"}};
    auto it = names.find(index);
    if (it == names.end())
        return PDH_CSTATUS_NO_OBJECT;
    if (it->second.size() + 1 > *size)
        return PDH_MORE_DATA;
    std::copy(it->second.begin(), it->second.end(), buffer);
    buffer[it->second.size()] = 0;
    return 0;
}

inline pdh_status_t make_path(const pdh_counter_path_elements_t* elements, char16_t* buffer, uint32_t* size)
{
    std::u16string path;
    const pdh_status_t status = build_counter_path(elements, &path);
    if (status != 0)
        return status;
    if (path.size() + 1 > *size)
        return PDH_MORE_DATA;
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    return 0;
}

inline const char* error_text(pdh_status_t status)
{
    static thread_local char text[32];
    std::snprintf(text, sizeof(text), "[0x%08X] fake", static_cast<unsigned>(status));
    return text;
}

inline const pdh_api_t* api()
{
    static const pdh_api_t table = {open_query, add_counter, validate_path, remove_counter, close_query,
                                    collect_query_data, get_raw_counter_value, calculate, lookup_name,
                                    make_path, error_text, add_english_counter, validate_english_path};
    return &table;
}

// The provider's table with empty series, to install with service_guard_t<pdh_api_t>.
inline const pdh_api_t& fresh_api()
{
    provider() = provider_t{};
    return *api();
}

// An instantaneous counter with the values given, one per collection.
inline void add_instant(const std::string& path, const std::vector<long long>& values)
{
    series_t s;
    for (long long v : values)
        s.samples.emplace_back(v, 0);
    provider().series[wide(path)] = s;
}

// A rate counter with raw (first, second) pairs.
inline void add_rate(const std::string& path, const std::vector<std::pair<long long, long long>>& samples)
{
    series_t s;
    s.rate = true;
    s.samples = samples;
    provider().series[wide(path)] = s;
}

// An English path the English calls know as the series `localized`.
inline void add_english_name(const std::string& english, const std::string& localized)
{
    provider().english[wide(english)] = wide(localized);
}

} // namespace fake_pdh
