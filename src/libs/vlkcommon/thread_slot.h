#pragma once

// A per-thread pointer whose clean-up runs when its thread ends. Objects that own resources
// use this rather than a thread_local with a destructor: with the Windows toolchain's emulated
// TLS the thread_local's storage can be released before its destructor runs.

using thread_slot_cleanup_fn = void (*)(void* value);

struct thread_slot_t {
    unsigned long index;
};

// Creates a slot; cleanup is called at each thread's end with the value that thread stored
// (never with null). SUCCEED, or FAIL when the system has no slot left.
int thread_slot_create(thread_slot_t* slot, thread_slot_cleanup_fn cleanup);

// The calling thread's value, null when it stored none.
void* thread_slot_get(const thread_slot_t& slot);

// Stores the calling thread's value; SUCCEED or FAIL.
int thread_slot_set(const thread_slot_t& slot, void* value);
