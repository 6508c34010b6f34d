/*
 * Sets up and tears down the counters behind processor time and queue length. init_collector_data
 * allocates one state block and publishes it through collector_state; init_cpu_collector then
 * fills its slots with entries obtained from add_perf_counter. free_cpu_collector empties the
 * slots again and has to run before release_collector_state, which frees only the block. The slots
 * merely point at entries owned by the counter list, so freeing the block never frees an entry.
 */
#include "vlkcollect/cpu_collector.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "vlkcollect/processor_count.h"
#include "vlkcommon/alloc.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"

std::atomic<collector_state_t*> collector_state{nullptr};

namespace {

// Adds one counter built from `elements` into *slot; false when the path cannot be built or
// the collector refuses it.
bool add_cpu_counter(const pdh_counter_path_elements_t& elements, std::atomic<perf_counter_entry_t*>* slot)
{
    char path[PDH_MAX_COUNTER_PATH] = "";
    if (make_counter_path("init_cpu_collector", &elements, path) != 0)
        return false;
    // With no name the entry is matched by path and interval and gets no alias, so a second call
    // for the same path returns the existing entry.
    perf_counter_entry_t* entry = add_perf_counter(nullptr, path, CPU_COLLECTOR_INTERVAL);
    // Stored even when null: free_cpu_collector hands each slot to drop_perf_counter, which
    // ignores null.
    slot->store(entry);
    return entry != nullptr;
}

} // namespace

void init_collector_data()
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "init_collector_data");

    const int count = query_processor_count();
    // Slot 0 is the total, so 4 processors need 5 slots, and a count of 0 still leaves one.
    const size_t slots = static_cast<size_t>(count > 0 ? count : 0) + 1;
    const size_t size = sizeof(collector_state_t) + slots * sizeof(std::atomic<perf_counter_entry_t*>);
    void* block = vlk_malloc(nullptr, size);
    std::memset(block, 0, size);

    auto* state = new (block) collector_state_t;
    state->processor_time = new (static_cast<char*>(block) + sizeof(collector_state_t))
        std::atomic<perf_counter_entry_t*>[slots];
    for (size_t i = 0; i < slots; i++)
        state->processor_time[i].store(nullptr);
    state->queue_length.store(nullptr);
    state->processor_count = count > 0 ? count : 0;
    // Published last, so a thread that loads the pointer finds every slot already set to null.
    collector_state.store(state);

    vlk_log(LOGLVL_DEBUG, "End of %s()", "init_collector_data");
}

void release_collector_state()
{
    // The exchange leaves null behind, so a second call frees nothing.
    collector_state_t* state = collector_state.exchange(nullptr);
    if (state != nullptr)
        std::free(state);
}

int init_cpu_collector(collector_state_t* state)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "init_cpu_collector");

    int result = FAIL;
    pdh_counter_path_elements_t elements;
    elements.object_name = get_counter_name(PERF_INDEX_PROCESSOR_OBJECT);
    elements.counter_name = get_counter_name(PERF_INDEX_PROCESSOR_TIME);

    bool added = true;
    // Stops at the first counter that is refused. With processor_count 2 the slots 0, 1 and 2 get
    // the instances "_Total", "0" and "1".
    for (int slot = 0; slot <= state->processor_count && added; slot++) {
        if (slot == 0) {
            elements.instance_name = u"_Total";
        } else {
            const std::string digits = std::to_string(slot - 1);
            elements.instance_name = std::u16string(digits.begin(), digits.end());
        }
        added = add_cpu_counter(elements, &state->processor_time[slot]);
    }

    if (added) {
        // The loop left the last processor's instance here; the queue length path is built without
        // one.
        elements.instance_name.reset();
        elements.object_name = get_counter_name(PERF_INDEX_SYSTEM_OBJECT);
        elements.counter_name = get_counter_name(PERF_INDEX_QUEUE_LENGTH);
        if (add_cpu_counter(elements, &state->queue_length))
            result = SUCCEED;
    }

    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "init_cpu_collector", result_code_name(result));
    return result;
}

void free_cpu_collector(collector_state_t* state)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "free_cpu_collector");

    // Each slot is cleared before its entry is dropped, so new readers of the slot find null.
    // Slots never filled after a failed set-up are null and pass through harmlessly.
    drop_perf_counter(state->queue_length.exchange(nullptr));
    for (int slot = 0; slot <= state->processor_count; slot++)
        drop_perf_counter(state->processor_time[slot].exchange(nullptr));

    vlk_log(LOGLVL_DEBUG, "End of %s()", "free_cpu_collector");
}
