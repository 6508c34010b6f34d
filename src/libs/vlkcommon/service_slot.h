#pragma once

#include <atomic>

// Where a library keeps the table of a service it calls (see service_table.h): the platform's
// table, or the one installed in its place.
template <typename Table>
struct service_slot_t {
    const Table* (*platform)();
    std::atomic<const Table*> installed{nullptr};

    const Table& current() const
    {
        const Table* table = installed.load(std::memory_order_acquire);
        return table != nullptr ? *table : *platform();
    }

    const Table* exchange(const Table* table)
    {
        const Table* previous = installed.exchange(table == platform() ? nullptr : table, std::memory_order_acq_rel);
        return previous != nullptr ? previous : platform();
    }
};
