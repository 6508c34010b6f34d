#pragma once

// Every replaceable operating-system service (a clock, the counter API, the event-log source,
// the processes, where reports go) is a table of function pointers. The library that calls it
// keeps the table in use in a service_slot_t (service_slot.h), the platform's own by default,
// and offers one way to replace it:
//
//     const T* install_service(const T* table);  // null: the platform's again; returns the one before
//
// service_guard_t installs a table for as long as it lives and restores the one before when it
// goes. Install before the threads that call the service start, or while none of them runs.

template <typename Table>
class service_guard_t {
public:
    explicit service_guard_t(const Table& table) : table_(table), saved_(install_service(&table_)) {}
    ~service_guard_t() { install_service(saved_); }
    service_guard_t(const service_guard_t&) = delete;
    service_guard_t& operator=(const service_guard_t&) = delete;

    // The installed copy.
    const Table& table() const { return table_; }

private:
    Table table_;
    const Table* saved_;
};
