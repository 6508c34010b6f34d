// Processes through the process status interface (PSAPI.DLL, which the agent imports, so
// that the optional functions looked up there at start-up are found), the process token and
// the account database.

#include <windows.h>
#include <psapi.h>

#include <cstring>
#include <vector>

#include "vlkcommon/win32/wide.h"
#include "vlkcommon/win32/win_handles.h"
#include "vlkhandlers/proc/proc_items.h"
#include "vlkhandlers/proc/win32/proc_functions.h"

// While either pointer is null, win_attribute answers PROC_VALUE_UNSUPPORTED rather than call
// through it.
get_gui_resources_fn vlk_GetGuiResources = nullptr;
get_process_io_counters_fn vlk_GetProcessIoCounters = nullptr;

// fill_ids passes a uint32_t array to EnumProcesses as DWORDs, which needs equal sizes.
static_assert(sizeof(DWORD) == sizeof(uint32_t), "process identifiers are 32-bit");

namespace {

// Reading the module list needs PROCESS_VM_READ besides the query right. win_enumerate skips a
// process that refuses this combination.
constexpr DWORD PROCESS_ACCESS = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
constexpr DWORD NAME_SIZE = 256;
constexpr double FILETIME_UNITS_PER_MS = 10000;

// EnumProcesses takes and returns sizes in bytes: 4096 places are passed as 16384, and 400 bytes
// back mean 100 identifiers. It also succeeds when the array is too small, so a full array is the
// sign list_process_ids goes by.
bool fill_ids(uint32_t* ids, size_t capacity, size_t* filled, void*)
{
    DWORD bytes = 0;
    if (!EnumProcesses(reinterpret_cast<DWORD*>(ids), static_cast<DWORD>(capacity * sizeof(DWORD)), &bytes))
        return false;
    *filled = bytes / sizeof(DWORD);
    return true;
}

bool win_enumerate(bool (*visit)(void* context, void* process), void* context)
{
    std::vector<uint32_t> ids;
    if (!list_process_ids(fill_ids, nullptr, &ids))
        return false;
    for (uint32_t id : ids) {
        // A process may have ended since the identifiers were listed, or may deny access; either
        // way it is passed over. The handle closes at the end of the iteration, so a visitor must
        // not keep the pointer it receives.
        unique_kernel_handle_t process(OpenProcess(PROCESS_ACCESS, FALSE, id));
        if (!process)
            continue;
        HANDLE handle = process.get();
        if (!visit(context, &handle))
            break;
    }
    return true;
}

HANDLE handle_of(void* process)
{
    return *static_cast<HANDLE*>(process);
}

bool win_name(void* process, std::string* name)
{
    HMODULE module = nullptr;
    DWORD needed = 0;
    // Room for one module is enough: the first one listed is the executable, and the call succeeds
    // even if more exist.
    if (!EnumProcessModules(handle_of(process), &module, sizeof(module), &needed))
        return false;
    wchar_t base[NAME_SIZE];
    if (GetModuleBaseNameW(handle_of(process), module, base, NAME_SIZE) == 0)
        return false;
    *name = from_wide(base);
    return true;
}

bool win_owner(void* process, std::string* owner)
{
    unique_kernel_handle_t token;
    if (!OpenProcessToken(handle_of(process), TOKEN_QUERY, token.put()))
        return false;
    DWORD size = 0;
    // The first call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, leaving
    // the needed length in size.
    if (!GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::vector<unsigned char> buf(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
        return false;
    // User.Sid points into buf, so buf must live until the account lookup is done.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    wchar_t name[NAME_SIZE];
    // The domain is fetched but dropped, so owners compare by account name alone.
    wchar_t domain[NAME_SIZE];
    DWORD name_size = NAME_SIZE;
    DWORD domain_size = NAME_SIZE;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, user->User.Sid, name, &name_size, domain, &domain_size, &use))
        return false;
    *owner = from_wide(name);
    return true;
}

// A FILETIME counts units of 100 nanoseconds in two 32-bit halves. The division is on integers and
// drops the fraction: 25000 units give 2 ms.
double milliseconds(const FILETIME& t)
{
    const ULONGLONG units = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<double>(units / static_cast<ULONGLONG>(FILETIME_UNITS_PER_MS));
}

// The results of the attribute calls are not checked: a record they do not fill reads 0.
int win_attribute(void* process, proc_attribute_t attribute, double* value)
{
    HANDLE handle = handle_of(process);
    switch (attribute) {
    case PROC_ATTR_VMSIZE:
    case PROC_ATTR_WKSET:
    case PROC_ATTR_PF: {
        PROCESS_MEMORY_COUNTERS counters;
        std::memset(&counters, 0, sizeof(counters));
        // Both sizes arrive in bytes and are reported in units of 1024, with the fraction kept:
        // 1536 bytes give 1.5. The page fault count is not scaled.
        GetProcessMemoryInfo(handle, &counters, sizeof(counters));
        *value = attribute == PROC_ATTR_VMSIZE  ? static_cast<double>(counters.PagefileUsage) / 1024
                 : attribute == PROC_ATTR_WKSET ? static_cast<double>(counters.WorkingSetSize) / 1024
                                                : static_cast<double>(counters.PageFaultCount);
        return PROC_VALUE_OK;
    }
    case PROC_ATTR_KTIME:
    case PROC_ATTR_UTIME: {
        FILETIME created{}, exited{}, kernel{}, user{};
        // The call needs all four addresses, though the creation and exit times go unused.
        GetProcessTimes(handle, &created, &exited, &kernel, &user);
        *value = milliseconds(attribute == PROC_ATTR_KTIME ? kernel : user);
        return PROC_VALUE_OK;
    }
    case PROC_ATTR_GDIOBJ:
    case PROC_ATTR_USEROBJ:
        if (vlk_GetGuiResources == nullptr)
            return PROC_VALUE_UNSUPPORTED;
        *value = static_cast<double>(
            vlk_GetGuiResources(handle, attribute == PROC_ATTR_GDIOBJ ? GR_GDIOBJECTS : GR_USEROBJECTS));
        return PROC_VALUE_OK;
    // Takes the six I/O attributes. One added to the enum without its own case would land here too
    // and index outside counts.
    default: {
        if (vlk_GetProcessIoCounters == nullptr)
            return PROC_VALUE_UNSUPPORTED;
        IO_COUNTERS io;
        std::memset(&io, 0, sizeof(io));
        vlk_GetProcessIoCounters(handle, &io);
        // The order follows the enum from PROC_ATTR_IO_READ_B on: PROC_ATTR_IO_WRITE_B gives index
        // 2, WriteTransferCount.
        ULONGLONG counts[] = {io.ReadTransferCount,  io.ReadOperationCount, io.WriteTransferCount,
                              io.WriteOperationCount, io.OtherTransferCount, io.OtherOperationCount};
        *value = static_cast<double>(static_cast<int64_t>(counts[attribute - PROC_ATTR_IO_READ_B]));
        return PROC_VALUE_OK;
    }
    }
}

} // namespace

const proc_source_t* platform_proc_source()
{
    static constexpr proc_source_t source{win_enumerate, win_name, win_owner, win_attribute};
    return &source;
}
