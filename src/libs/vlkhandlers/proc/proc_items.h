#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlkcommon/service_table.h"
#include "vlkitems/item_result.h"

// proc.num[<name>,<user>] and proc_info[process,<attribute>,<type>].
int proc_num_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int proc_info_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// The attributes of proc_info, in the order of its table.
enum proc_attribute_t {
    PROC_ATTR_VMSIZE,
    PROC_ATTR_WKSET,
    PROC_ATTR_PF,
    PROC_ATTR_KTIME,
    PROC_ATTR_UTIME,
    PROC_ATTR_GDIOBJ,
    PROC_ATTR_USEROBJ,
    PROC_ATTR_IO_READ_B,
    PROC_ATTR_IO_READ_OP,
    PROC_ATTR_IO_WRITE_B,
    PROC_ATTR_IO_WRITE_OP,
    PROC_ATTR_IO_OTHER_B,
    PROC_ATTR_IO_OTHER_OP,
};

enum proc_aggregate_t {
    PROC_AGG_MIN,
    PROC_AGG_MAX,
    PROC_AGG_AVG,
    PROC_AGG_SUM,
};

// Exact words; nullopt for anything else.
std::optional<proc_attribute_t> parse_proc_attribute(const char* word);
std::optional<proc_aggregate_t> parse_proc_aggregate(const char* word);

// The accumulator after the value of the k-th matching process (k from 0).
double proc_aggregate(proc_aggregate_t type, size_t k, double accumulator, double value);

// A process name or owner against the one asked for: the whole text, ASCII letters in
// either case.
bool proc_text_matches(const char* wanted, const char* actual);

constexpr int PROC_VALUE_OK = 0;
constexpr int PROC_VALUE_GONE = 1;
constexpr int PROC_VALUE_UNSUPPORTED = 2;

// What the process items need from the platform, as one table of calls; tests install a
// table of their own with service_guard_t<proc_source_t>. A process is an opaque
// pointer valid only during the visit.
struct proc_source_t {
    // Visits every process that can be opened, until visit returns false. false when the
    // processes cannot be listed at all.
    bool (*enumerate)(bool (*visit)(void* context, void* process), void* context);
    // The executable's base name, UTF-8; false when it cannot be read.
    bool (*name)(void* process, std::string* name);
    // The owner's account name without a domain, UTF-8; false when it cannot be read.
    bool (*owner)(void* process, std::string* owner);
    // The attribute's value: PROC_VALUE_OK; PROC_VALUE_GONE when the process can no longer
    // be read (it is then skipped, as one that cannot be opened); PROC_VALUE_UNSUPPORTED
    // when the system lacks what the attribute needs (the item fails).
    int (*attribute)(void* process, proc_attribute_t attribute, double* value);
};

// Installs the table for every later process item (null: the platform's); returns the one before.
const proc_source_t* install_service(const proc_source_t* source);
// The platform's own table.
const proc_source_t* platform_proc_source();

// Process identifiers from a call that fills a caller's array and says how much it filled
// (as EnumProcesses does): the array grows until the call leaves room to spare, so that no
// process is cut off however many there are. false when the call fails.
bool list_process_ids(bool (*fill)(uint32_t* ids, size_t capacity, size_t* filled, void* context), void* context,
                      std::vector<uint32_t>* ids);

// The first capacity list_process_ids tries, and the largest it grows to.
constexpr size_t PROC_IDS_FIRST_CAPACITY = 4096;
constexpr size_t PROC_IDS_MAX_CAPACITY = 4 * 1024 * 1024;
