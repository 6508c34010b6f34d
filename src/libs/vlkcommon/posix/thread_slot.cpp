/*
 * Builds thread slots on pthread keys: the key is stored in the slot as an unsigned long and cast
 * back for each access.
 */
#include <pthread.h>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/thread_slot.h"

int thread_slot_create(thread_slot_t* slot, thread_slot_cleanup_fn cleanup)
{
    pthread_key_t key;
    // pthread calls the destructor only for non-null values.
    if (pthread_key_create(&key, cleanup) != 0)
        return FAIL;
    slot->index = static_cast<unsigned long>(key);
    return SUCCEED;
}

void* thread_slot_get(const thread_slot_t& slot)
{
    // Also null when this thread has stored nothing.
    return pthread_getspecific(static_cast<pthread_key_t>(slot.index));
}

int thread_slot_set(const thread_slot_t& slot, void* value)
{
    return pthread_setspecific(static_cast<pthread_key_t>(slot.index), value) == 0 ? SUCCEED : FAIL;
}
