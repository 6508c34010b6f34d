/*
 * Reads the interface, IPv4 address and TCP tables of the Windows IP Helper and turns them into
 * the platform-neutral rows of the network items. Interfaces come from the version-2 functions
 * when resolve_iphlp_functions has found all three of them, and otherwise from the 32-bit table.
 * Both interface readers use the table only as a list of interfaces and fetch each row again by
 * its key. The older tables pass through read_table, which handles growing buffers and logs
 * failures. The readers append to the caller's vector without clearing it.
 */
#include "vlkhandlers/netif/win32/iphlp_functions.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/unique_handle.h"
#include "vlkcommon/utf16.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"
#include "vlkhandlers/netif/net_items.h"

get_if_table2_fn vlk_GetIfTable2 = nullptr;
get_if_entry2_fn vlk_GetIfEntry2 = nullptr;
free_mib_table_fn vlk_FreeMibTable = nullptr;

namespace {

// Tells unique_handle_t how to release a table that GetIfTable2 allocated. close calls through
// vlk_FreeMibTable, so such a handle may only be used once that pointer is known to be set;
// read_net_interfaces checks this before read_interfaces_v2 runs.
struct mib_table_traits {
    using value_type = PMIB_IF_TABLE2;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { vlk_FreeMibTable(v); }
};

template <typename Fn>
Fn resolve(HMODULE module, const char* symbol)
{
    FARPROC address = GetProcAddress(module, symbol);
    if (address == nullptr) {
        vlk_log(LOGLVL_DEBUG, "unable to resolve symbol '%s'", symbol);
        return nullptr;
    }
    // The detour through void (*)() avoids a direct cast between unlike function types, which GCC
    // can warn about. Fn must match the real signature and calling convention, as nothing checks
    // it here.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

// Reads a table of the IP helper into buffer; false after the debug message naming the call.
template <typename Table>
bool read_table(std::vector<unsigned char>* buffer, unsigned long first_size, const char* call,
                DWORD (*read)(Table*, ULONG*))
{
    // The lambda turns the untyped buffer of read_net_table into the table type that the wrapper
    // function expects.
    const unsigned long code = read_net_table(buffer, first_size, [read](void* b, unsigned long* size) {
        return static_cast<unsigned long>(read(static_cast<Table*>(b), size));
    });
    if (code != NO_ERROR) {
        vlk_log(LOGLVL_DEBUG, "%s failed with error: %s", call, system_error_text(code));
        return false;
    }
    return true;
}

// Wrappers like this one fix the sort flag and hide the WINAPI calling convention, so that each
// table function fits the plain two-argument pointer read_table takes. FALSE leaves the rows
// unsorted.
DWORD get_ip_addr_table(MIB_IPADDRTABLE* table, ULONG* size)
{
    return GetIpAddrTable(table, size, FALSE);
}

DWORD get_if_table(MIB_IFTABLE* table, ULONG* size)
{
    return GetIfTable(table, size, FALSE);
}

DWORD get_tcp_table(MIB_TCPTABLE* table, ULONG* size)
{
    return GetTcpTable(table, size, TRUE);
}

// The 64-bit counters of the version-2 table.
int read_interfaces_v2(std::vector<net_if_row_t>* rows)
{
    // The handle owns the system's allocation and must outlive the loop, which reads the table
    // through it.
    unique_handle_t<mib_table_traits> table;
    const DWORD code = vlk_GetIfTable2(table.put());
    if (code != NO_ERROR) {
        vlk_log(LOGLVL_DEBUG, "GetIfTable2 failed with error: %s", system_error_text(code));
        return FAIL;
    }
    for (ULONG i = 0; i < table.get()->NumEntries; i++) {
        MIB_IF_ROW2 row;
        // GetIfEntry2 looks the interface up by the LUID or index set in the row, so the other
        // fields start at zero and these two are copied in before the call.
        std::memset(&row, 0, sizeof(row));
        row.InterfaceLuid = table.get()->Table[i].InterfaceLuid;
        row.InterfaceIndex = table.get()->Table[i].InterfaceIndex;
        const DWORD entry_code = vlk_GetIfEntry2(&row);
        if (entry_code != NO_ERROR) {
            vlk_log(LOGLVL_DEBUG, "GetIfEntry2 failed with error: %s", system_error_text(entry_code));
            // An interface that disappears between the two calls costs only its own row; the
            // others are still reported.
            continue;
        }
        // Description has IF_MAX_STRING_SIZE + 1 elements, so this index is the last valid one and
        // the conversion below is sure to find an end.
        row.Description[IF_MAX_STRING_SIZE] = L'\0';
        net_if_row_t r;
        r.index = row.InterfaceIndex;
        r.description = utf16_to_utf8(reinterpret_cast<const char16_t*>(row.Description));
        r.type = row.Type;
        r.admin_status = static_cast<uint32_t>(row.AdminStatus);
        r.counter_bits = 64;
        // The values are matched to net_if_counters_t by position. Reordering its members or this
        // list would still compile but mix up the counters; the same goes for the 32-bit reader.
        r.counters = {row.InOctets,  row.InUcastPkts,  row.InNUcastPkts,  row.InErrors,
                      row.InDiscards, row.InUnknownProtos, row.OutOctets, row.OutUcastPkts,
                      row.OutNUcastPkts, row.OutErrors, row.OutDiscards};
        rows->push_back(std::move(r));
    }
    return SUCCEED;
}

// The 32-bit table, where the version-2 one is missing.
int read_interfaces_v1(std::vector<net_if_row_t>* rows)
{
    std::vector<unsigned char> buffer;
    if (!read_table(&buffer, sizeof(MIB_IFTABLE), "GetIfTable", get_if_table))
        return FAIL;
    const auto* table = reinterpret_cast<const MIB_IFTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; i++) {
        MIB_IFROW row;
        std::memset(&row, 0, sizeof(row));
        row.dwIndex = table->table[i].dwIndex;
        const DWORD code = GetIfEntry(&row);
        if (code != NO_ERROR) {
            vlk_log(LOGLVL_DEBUG, "GetIfEntry failed with error: %s", system_error_text(code));
            continue;
        }
        // The description need not end in a zero, so its length is capped twice: a reported length
        // of 300 becomes MAXLEN_IFDESCR, and strnlen stops at an earlier zero if there is one.
        const size_t room = row.dwDescrLen < MAXLEN_IFDESCR ? row.dwDescrLen : MAXLEN_IFDESCR;
        const auto* descr = reinterpret_cast<const char*>(row.bDescr);
        const std::string ansi(descr, strnlen(descr, room));
        net_if_row_t r;
        r.index = row.dwIndex;
        // The old table gives text in the ANSI code page. Going through UTF-16 to UTF-8 gives
        // descriptions in the same encoding as the version-2 reader's.
        r.description = utf16_to_utf8(acp_to_utf16(ansi.c_str()).c_str());
        r.type = row.dwType;
        r.admin_status = row.dwAdminStatus;
        // This width makes sums over the row wrap at 2^32.
        r.counter_bits = 32;
        r.counters = {row.dwInOctets,  row.dwInUcastPkts,  row.dwInNUcastPkts,  row.dwInErrors,
                      row.dwInDiscards, row.dwInUnknownProtos, row.dwOutOctets, row.dwOutUcastPkts,
                      row.dwOutNUcastPkts, row.dwOutErrors, row.dwOutDiscards};
        rows->push_back(std::move(r));
    }
    return SUCCEED;
}

} // namespace

void resolve_iphlp_functions()
{
    // GetModuleHandleW finds a module that is already loaded and takes no reference, so there is
    // nothing to release. If it fails, the three pointers stay null and the 32-bit table is used.
    HMODULE iphlpapi = GetModuleHandleW(L"IPHLPAPI.DLL");
    if (iphlpapi == nullptr) {
        vlk_log(LOGLVL_DEBUG, "unable to get handle to %s", "IPHLPAPI.DLL");
        return;
    }
    vlk_GetIfTable2 = resolve<get_if_table2_fn>(iphlpapi, "GetIfTable2");
    vlk_GetIfEntry2 = resolve<get_if_entry2_fn>(iphlpapi, "GetIfEntry2");
    vlk_FreeMibTable = resolve<free_mib_table_fn>(iphlpapi, "FreeMibTable");
}

int read_ip4_addresses(std::vector<net_ip4_entry_t>* addresses)
{
    std::vector<unsigned char> buffer;
    if (!read_table(&buffer, sizeof(MIB_IPADDRTABLE), "GetIpAddrTable", get_ip_addr_table))
        return FAIL;
    const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; i++) {
        // dwAddr is in network byte order: its bytes in memory are the dotted form's order.
        const auto* b = reinterpret_cast<const unsigned char*>(&table->table[i].dwAddr);
        char dotted[16];
        std::snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        addresses->push_back({table->table[i].dwIndex, dotted});
    }
    return SUCCEED;
}

int read_net_interfaces(std::vector<net_if_row_t>* rows)
{
    // All three are required: without the free function the table could not be released, and
    // without the entry function its rows could not be re-read.
    if (vlk_GetIfTable2 != nullptr && vlk_GetIfEntry2 != nullptr && vlk_FreeMibTable != nullptr)
        return read_interfaces_v2(rows);
    return read_interfaces_v1(rows);
}

// Looks through the IPv4 table of GetTcpTable for a listening row with this local port and stops
// at the first. listening is written only after the table was read.
int read_tcp_listening(uint16_t port, bool* listening)
{
    std::vector<unsigned char> buffer;
    if (!read_table(&buffer, sizeof(MIB_TCPTABLE), "GetTcpTable", get_tcp_table))
        return FAIL;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    *listening = false;
    // dwLocalPort keeps the port in network byte order in its low 16 bits, so the upper half is
    // cut off before the swap: port 80 is stored as 0x5000 and ntohs makes it 0x0050.
    for (DWORD i = 0; i < table->dwNumEntries && !*listening; i++)
        *listening = table->table[i].dwState == MIB_TCP_STATE_LISTEN &&
                     ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port;
    return SUCCEED;
}
