#include <windows.h>

#include <atomic>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/thread_slot.h"

namespace {

// Fiber-local storage hands its callback only the value, so each slot's clean-up function is
// looked up by the slot's callback, one per table row.
constexpr int MAX_THREAD_SLOTS = 8;
std::atomic<thread_slot_cleanup_fn> cleanups[MAX_THREAD_SLOTS];
std::atomic<int> slots_used{0};

template <int N>
void WINAPI run_cleanup(void* value)
{
    if (value != nullptr)
        cleanups[N].load()(value);
}

constexpr PFLS_CALLBACK_FUNCTION callbacks[MAX_THREAD_SLOTS] = {
    run_cleanup<0>, run_cleanup<1>, run_cleanup<2>, run_cleanup<3>,
    run_cleanup<4>, run_cleanup<5>, run_cleanup<6>, run_cleanup<7>,
};

} // namespace

int thread_slot_create(thread_slot_t* slot, thread_slot_cleanup_fn cleanup)
{
    const int row = slots_used.fetch_add(1);
    if (row >= MAX_THREAD_SLOTS)
        return FAIL;
    cleanups[row].store(cleanup);
    const DWORD index = FlsAlloc(callbacks[row]);
    if (index == FLS_OUT_OF_INDEXES)
        return FAIL;
    slot->index = index;
    return SUCCEED;
}

void* thread_slot_get(const thread_slot_t& slot)
{
    return FlsGetValue(static_cast<DWORD>(slot.index));
}

int thread_slot_set(const thread_slot_t& slot, void* value)
{
    return FlsSetValue(static_cast<DWORD>(slot.index), value) ? SUCCEED : FAIL;
}
