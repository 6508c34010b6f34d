/*
 * Gives event log reading its Win32 functions, handed out as one constant table by
 * platform_eventlog_source. The pieces chain: open_log yields a handle for read_record,
 * message_files yields registry text that expand turns into a path, and load_module makes that
 * path a module from which format takes message text. Logs and modules travel as void pointers,
 * and the caller must release them with close_log and free_module. Nothing is kept between calls
 * except the thread's last error, which last_error reads.
 */
#include <windows.h>

#include "velkor_agent/eventlog_source.h"
#include "vlkcommon/win32/wide.h"
#include "vlkcommon/win32/win_handles.h"

namespace {

// FORMAT_MESSAGE_ALLOCATE_BUFFER | FROM_HMODULE | FROM_SYSTEM | ARGUMENT_ARRAY | MAX_WIDTH_MASK
constexpr DWORD EVENT_MESSAGE_FLAGS = 0x39FF;
constexpr DWORD USER_DEFAULT_LANGUAGE = 0x400;

bool key_exists(const std::u16string& key_path)
{
    unique_hkey_t key;
    // Opening the key is the whole test; the handle closes itself on return.
    const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, as_wide(key_path), 0, KEY_READ, key.put());
    if (rc != ERROR_SUCCESS) {
        // The registry answers with its error instead of setting the thread's last error.
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

std::optional<std::u16string> message_files(const std::u16string& key_path)
{
    unique_hkey_t key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, as_wide(key_path), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns the size in bytes.
    if (RegQueryValueExW(key.get(), L"EventMessageFile", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        size == 0)
        return std::nullopt;
    // The division rounds down and one unit is added, so an odd size fits too: 11 bytes give 5 + 1
    // units, which is 12 bytes. If the value grows between the two queries, the second one fails
    // and the result is none.
    std::u16string value(size / sizeof(char16_t) + 1, u'\0');
    if (RegQueryValueExW(key.get(), L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The stored value need not end with a terminator: cut at the first one, if any.
    value.resize(size / sizeof(char16_t));
    const size_t end = value.find(u'\0');
    if (end != std::u16string::npos)
        value.resize(end);
    return value;
}

void* open_log(const std::u16string& name, uint32_t* num_records, uint32_t* oldest)
{
    HANDLE log = OpenEventLogW(nullptr, as_wide(name));
    if (log == nullptr)
        return nullptr;
    DWORD count = 0;
    DWORD first = 0;
    if (!GetNumberOfEventLogRecords(log, &count) || !GetOldestEventLogRecord(log, &first)) {
        // CloseEventLog may overwrite the last error, so the reason is saved around it. The
        // outputs are written only on success.
        const DWORD error = GetLastError();
        CloseEventLog(log);
        SetLastError(error);
        return nullptr;
    }
    *num_records = count;
    *oldest = first;
    return log;
}

void close_log(void* log)
{
    CloseEventLog(static_cast<HANDLE>(log));
}

int read_record(void* log, uint32_t n, unsigned char* buf, size_t size, size_t* read, size_t* needed)
{
    DWORD got = 0;
    DWORD want = 0;
    *read = 0;
    *needed = 0;
    // With a seek read, n is the record number to start from, and the call fills the buffer with
    // as many whole records as fit.
    if (ReadEventLogW(static_cast<HANDLE>(log), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, n, buf,
                      static_cast<DWORD>(size), &got, &want)) {
        *read = got;
        return EVENTLOG_READ_OK;
    }
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        *needed = want;
        return EVENTLOG_READ_SMALL;
    }
    return EVENTLOG_READ_ERROR;
}

bool expand(const std::u16string& text, std::u16string* out)
{
    wchar_t buf[EVENTLOG_PATH_SIZE];
    const DWORD n = ExpandEnvironmentStringsW(as_wide(text), buf, EVENTLOG_PATH_SIZE);
    // The count includes the terminator, so n equal to the buffer size still fits, while a larger
    // n is the size that would have been needed.
    if (n == 0 || n > EVENTLOG_PATH_SIZE)
        return false;
    *out = reinterpret_cast<const char16_t*>(buf);
    return true;
}

void* load_module(const std::u16string& path)
{
    // Mapped as data, the module runs no code of its own, yet its message table can still be read.
    return LoadLibraryExW(as_wide(path), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

void free_module(void* module)
{
    FreeLibrary(static_cast<HMODULE>(module));
}

std::optional<std::u16string> format(void* module, uint32_t event_id, const char16_t* const* args)
{
    wchar_t* text = nullptr;
    // With the allocate flag the buffer argument is really the address of a pointer, and with the
    // array flag the va_list is really an array of strings. That array must cover every insert the
    // message uses.
    const DWORD n = FormatMessageW(EVENT_MESSAGE_FLAGS, module, event_id, USER_DEFAULT_LANGUAGE,
                                   reinterpret_cast<LPWSTR>(&text), 0,
                                   reinterpret_cast<va_list*>(const_cast<char16_t**>(args)));
    if (n == 0 || text == nullptr)
        return std::nullopt;
    std::u16string result(reinterpret_cast<const char16_t*>(text), n);
    LocalFree(text);
    return result;
}

unsigned long last_error()
{
    return GetLastError();
}

}  // namespace

const eventlog_source_t* platform_eventlog_source()
{
    // The entries are matched by position, so their order must follow the fields of
    // eventlog_source_t. close_log and free_module have the same signature: the compiler would not
    // notice them swapped.
    static const eventlog_source_t source{key_exists, message_files, open_log,    close_log, read_record,
                                          expand,     load_module,   free_module, format,    last_error};
    return &source;
}
