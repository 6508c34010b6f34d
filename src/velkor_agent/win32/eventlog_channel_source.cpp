/*
 * Reads Windows event log channels and offers the operations as a table of functions. A reader
 * takes the record range from bounds, opens a result set with query, pulls events from it with
 * next, and turns each into fields with render and into insertion texts with strings;
 * open_publisher and format supply the message text. The functions use wevtapi() without a null
 * test, which holds because the table contains them only when the DLL was loaded completely.
 * Failures are told through the thread's last error, so it has to be read on the same thread
 * before another call replaces it.
 */
#include <windows.h>
#include <sddl.h>
#include <winevt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "velkor_agent/eventlog_channel_source.h"
#include "vlkcommon/win32/wide.h"

// The event API, from wevtapi.dll loaded at run time: the agent still starts on a system
// without it, and every name that is not a classic log then fails to open as before.

namespace {

// FILETIME of 1970-01-01, in 100-nanosecond units.
constexpr ULONGLONG FILETIME_1970 = 116444736000000000ull;
// EvtFormatMessage fills the buffer and still fails when inserts stay unresolved: the text is
// good.
constexpr DWORD EVT_UNRESOLVED_VALUE_INSERT = 15029;
constexpr DWORD EVT_UNRESOLVED_PARAMETER_INSERT = 15030;
constexpr DWORD EVT_MAX_INSERTS_REACHED = 15031;

// The pointer types come from the SDK declarations through decltype, which does not evaluate its
// operand, so the signatures match without linking to the DLL.
struct wevtapi_t {
    decltype(&EvtOpenLog) open_log = nullptr;
    decltype(&EvtGetLogInfo) get_log_info = nullptr;
    decltype(&EvtQuery) query = nullptr;
    decltype(&EvtNext) next = nullptr;
    decltype(&EvtCreateRenderContext) create_render_context = nullptr;
    decltype(&EvtRender) render = nullptr;
    decltype(&EvtOpenPublisherMetadata) open_publisher_metadata = nullptr;
    decltype(&EvtFormatMessage) format_message = nullptr;
    decltype(&EvtClose) close = nullptr;
};

// F is deduced from the field that receives the address, so each export gets the type of its own
// field. False means the module has no such export.
template <typename F>
bool find(HMODULE module, const char* name, F* fn)
{
    *fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *fn != nullptr;
}

// Loaded once, from the system folder only; null when the DLL or one of its calls is missing.
const wevtapi_t* wevtapi()
{
    // The initializer of a function-local static runs once, even when several threads arrive
    // together. A failure is remembered as well: a null result is not tried again.
    static const wevtapi_t* api = []() -> const wevtapi_t* {
        wchar_t path[MAX_PATH];
        const UINT n = GetSystemDirectoryW(path, MAX_PATH);
        // 13 is the length of "\\wevtapi.dll" (12 characters) plus the terminator. A folder of 19
        // characters needs 32 places. When the folder itself does not fit, the call returns the
        // size it needs, and this test rejects that too.
        if (n == 0 || n + 13 >= MAX_PATH)
            return nullptr;
        lstrcatW(path, L"\\wevtapi.dll");
        const HMODULE module = LoadLibraryW(path);
        if (module == nullptr)
            return nullptr;
        // Static, because its address is returned and used for the rest of the process.
        static wevtapi_t loaded;
        if (!find(module, "EvtOpenLog", &loaded.open_log) || !find(module, "EvtGetLogInfo", &loaded.get_log_info) ||
            !find(module, "EvtQuery", &loaded.query) || !find(module, "EvtNext", &loaded.next) ||
            !find(module, "EvtCreateRenderContext", &loaded.create_render_context) ||
            !find(module, "EvtRender", &loaded.render) ||
            !find(module, "EvtOpenPublisherMetadata", &loaded.open_publisher_metadata) ||
            !find(module, "EvtFormatMessage", &loaded.format_message) || !find(module, "EvtClose", &loaded.close)) {
            // Some fields of loaded may already be set here, but the table isn't handed out, so
            // nobody calls into the freed module. On success the module stays loaded, as the
            // pointers lead into it.
            FreeLibrary(module);
            return nullptr;
        }
        return &loaded;
    }();
    return api;
}

// Closes an event API handle and keeps the thread's last error as it was.
void close_keeping_error(EVT_HANDLE h)
{
    // Closing may set an error of its own, which would hide the reason the caller is about to
    // read.
    const DWORD error = GetLastError();
    wevtapi()->close(h);
    SetLastError(error);
}

// Reads one numeric property of an open log. ok is only ever set to false, so one flag, started as
// true, can cover several calls.
uint64_t log_info(EVT_HANDLE log, EVT_LOG_PROPERTY_ID id, bool* ok)
{
    EVT_VARIANT value{};
    DWORD used = 0;
    if (!wevtapi()->get_log_info(log, id, sizeof(value), &value, &used)) {
        *ok = false;
        return 0;
    }
    switch (value.Type) {
    case EvtVarTypeUInt64:
        return value.UInt64Val;
    case EvtVarTypeUInt32:
        return value.UInt32Val;
    default:
        return 0;  // an empty channel has no oldest record
    }
}

bool bounds(const std::u16string& channel, uint64_t* num_records, uint64_t* oldest)
{
    // An event API that fails without setting an error (Wine's) must not leave an older one.
    SetLastError(ERROR_SUCCESS);
    EVT_HANDLE log = wevtapi()->open_log(nullptr, as_wide(channel), EvtOpenChannelPath);
    if (log == nullptr)
        return false;
    bool ok = true;
    *num_records = log_info(log, EvtLogNumberOfLogRecords, &ok);
    *oldest = log_info(log, EvtLogOldestRecordNumber, &ok);
    // The log is closed on success and failure alike; the saved error still tells why a property
    // could not be read.
    close_keeping_error(log);
    return ok;
}

void* query(const std::u16string& channel, uint64_t first)
{
    // 64 places are enough: the fixed text takes 26 characters, a 64-bit number at most 20, and
    // the terminator one.
    wchar_t xpath[64];
    std::swprintf(xpath, 64, L"*[System[EventRecordID>=%llu]]", static_cast<unsigned long long>(first));
    // Cleared for the same reason as in bounds. The result is null on failure; otherwise the
    // caller owns the handle and releases it with close.
    SetLastError(ERROR_SUCCESS);
    // The filter includes the record `first` itself, and the forward direction delivers the oldest
    // match first.
    return wevtapi()->query(nullptr, as_wide(channel), xpath, EvtQueryChannelPath | EvtQueryForwardDirection);
}

// Fetches a single event and waits for it without a time limit. On CHANNEL_NEXT_OK the caller owns
// the event handle; otherwise *event is null.
int next(void* q, void** event)
{
    EVT_HANDLE got = nullptr;
    DWORD returned = 0;
    *event = nullptr;
    // Running out of items is also reported as a failed call, so the error code separates the
    // normal end from a real error.
    if (!wevtapi()->next(static_cast<EVT_HANDLE>(q), 1, &got, INFINITE, 0, &returned))
        return GetLastError() == ERROR_NO_MORE_ITEMS ? CHANNEL_NEXT_END : CHANNEL_NEXT_ERROR;
    if (returned == 0 || got == nullptr)
        return CHANNEL_NEXT_END;
    *event = got;
    return CHANNEL_NEXT_OK;
}

// The event's values in a render context of that kind, in `buffer`; false when it fails.
bool render_values(EVT_RENDER_CONTEXT_FLAGS kind, void* event, std::vector<unsigned char>* buffer, DWORD* count)
{
    EVT_HANDLE context = wevtapi()->create_render_context(0, nullptr, kind);
    if (context == nullptr)
        return false;
    // A first guess that saves a call when the values fit. The buffer receives an EVT_VARIANT
    // array together with the strings and blobs it points to, so it has to outlive every use of
    // the values.
    buffer->resize(1024);
    DWORD used = 0;
    *count = 0;
    bool ok = wevtapi()->render(context, static_cast<EVT_HANDLE>(event), EvtRenderEventValues,
                                static_cast<DWORD>(buffer->size()), buffer->data(), &used, count);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // used now holds the required size in bytes, whereas count is a number of values. There is
        // one retry with exactly that size.
        buffer->resize(used);
        ok = wevtapi()->render(context, static_cast<EVT_HANDLE>(event), EvtRenderEventValues,
                               static_cast<DWORD>(buffer->size()), buffer->data(), &used, count);
    }
    close_keeping_error(context);
    return ok;
}

bool render(void* event, channel_record_t* record)
{
    std::vector<unsigned char> buffer;
    DWORD count = 0;
    if (!render_values(EvtRenderContextSystem, event, &buffer, &count))
        return false;
    const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
    // A union member may be read only when Type names it, and the index has to lie within the
    // rendered values. A property that fails the test keeps the default of channel_record_t.
    auto has = [&](int id, DWORD type) { return static_cast<DWORD>(id) < count && v[id].Type == type; };
    *record = channel_record_t{};
    if (has(EvtSystemProviderName, EvtVarTypeString) && v[EvtSystemProviderName].StringVal != nullptr)
        record->provider = reinterpret_cast<const char16_t*>(v[EvtSystemProviderName].StringVal);
    if (has(EvtSystemEventID, EvtVarTypeUInt16))
        record->event_id = v[EvtSystemEventID].UInt16Val;
    if (has(EvtSystemQualifiers, EvtVarTypeUInt16))
        record->qualifiers = v[EvtSystemQualifiers].UInt16Val;
    if (has(EvtSystemLevel, EvtVarTypeByte))
        record->level = v[EvtSystemLevel].ByteVal;
    // Both types keep their value in the same 64-bit member.
    if (has(EvtSystemKeywords, EvtVarTypeHexInt64) || has(EvtSystemKeywords, EvtVarTypeUInt64))
        record->keywords = v[EvtSystemKeywords].UInt64Val;
    // The difference is unsigned and would wrap for a time before 1970, hence the test. 25,000,000
    // units after 1970 give 2 seconds; the fraction is dropped.
    if (has(EvtSystemTimeCreated, EvtVarTypeFileTime) && v[EvtSystemTimeCreated].FileTimeVal >= FILETIME_1970)
        record->time_created = static_cast<int64_t>((v[EvtSystemTimeCreated].FileTimeVal - FILETIME_1970) / 10000000);
    // The record number is the one property that has to be present. Rendering itself succeeded at
    // this point, so an error is set by hand for last_error to report.
    if (!has(EvtSystemEventRecordId, EvtVarTypeUInt64)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    record->record_id = v[EvtSystemEventRecordId].UInt64Val;
    return true;
}

// Widens byte by byte, which is right for the plain ASCII that the number and time formats here
// produce. The unsigned cast stops a negative char from being sign-extended.
std::u16string ascii(const char* text)
{
    std::u16string out;
    for (; *text != '\0'; text++)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

// Fields are padded with zeros to a fixed width, so 7 milliseconds appear as ".007Z".
std::u16string time_text(const SYSTEMTIME& t)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return ascii(text);
}

// One value of the event's own data as the text an insertion string would be.
std::u16string value_text(const EVT_VARIANT& v)
{
    char text[64];
    // The array flag is a bit within Type, so it is tested first and masked off to find the
    // element type. The texts "a", null and "b" give "a, , b".
    if (v.Type & EVT_VARIANT_TYPE_ARRAY) {
        // Arrays of texts are joined; other arrays have no insertion-string form.
        std::u16string out;
        if ((v.Type & EVT_VARIANT_TYPE_MASK) == EvtVarTypeString && v.StringArr != nullptr) {
            for (DWORD i = 0; i < v.Count; i++) {
                if (i > 0)
                    out += u", ";
                if (v.StringArr[i] != nullptr)
                    out += reinterpret_cast<const char16_t*>(v.StringArr[i]);
            }
        }
        return out;
    }
    // Cases that format into text break out to the shared return at the end; the others return
    // their own string.
    switch (v.Type) {
    case EvtVarTypeString:
        return v.StringVal ? std::u16string(reinterpret_cast<const char16_t*>(v.StringVal)) : std::u16string();
    case EvtVarTypeAnsiString: {
        if (v.AnsiStringVal == nullptr)
            return {};
        // With a length of -1 the count includes the terminator. "abc" gives 4, so the string is
        // made 4 long, filled and cut to 3. A count of 0 is a failure and 1 an empty text.
        const int n = MultiByteToWideChar(CP_ACP, 0, v.AnsiStringVal, -1, nullptr, 0);
        if (n <= 1)
            return {};
        std::u16string out(static_cast<size_t>(n), u'\0');
        MultiByteToWideChar(CP_ACP, 0, v.AnsiStringVal, -1, reinterpret_cast<wchar_t*>(out.data()), n);
        out.resize(static_cast<size_t>(n - 1));
        return out;
    }
    case EvtVarTypeSByte:
        std::snprintf(text, sizeof(text), "%d", v.SByteVal);
        break;
    case EvtVarTypeByte:
        std::snprintf(text, sizeof(text), "%u", v.ByteVal);
        break;
    case EvtVarTypeInt16:
        std::snprintf(text, sizeof(text), "%d", v.Int16Val);
        break;
    case EvtVarTypeUInt16:
        std::snprintf(text, sizeof(text), "%u", v.UInt16Val);
        break;
    case EvtVarTypeInt32:
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(v.Int32Val));
        break;
    case EvtVarTypeUInt32:
        std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(v.UInt32Val));
        break;
    case EvtVarTypeInt64:
        std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(v.Int64Val));
        break;
    case EvtVarTypeUInt64:
        std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v.UInt64Val));
        break;
    case EvtVarTypeSizeT:
        std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v.SizeTVal));
        break;
    case EvtVarTypeHexInt32:
        std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(v.UInt32Val));
        break;
    case EvtVarTypeHexInt64:
        std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v.UInt64Val));
        break;
    case EvtVarTypeSingle:
        // %g keeps six significant digits, so 1234567 becomes 1.23457e+06.
        std::snprintf(text, sizeof(text), "%g", static_cast<double>(v.SingleVal));
        break;
    case EvtVarTypeDouble:
        std::snprintf(text, sizeof(text), "%g", v.DoubleVal);
        break;
    case EvtVarTypeBoolean:
        return v.BooleanVal ? u"true" : u"false";
    case EvtVarTypeGuid:
        if (v.GuidVal == nullptr)
            return {};
        std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", v.GuidVal->Data1,
                      v.GuidVal->Data2, v.GuidVal->Data3, v.GuidVal->Data4[0], v.GuidVal->Data4[1],
                      v.GuidVal->Data4[2], v.GuidVal->Data4[3], v.GuidVal->Data4[4], v.GuidVal->Data4[5],
                      v.GuidVal->Data4[6], v.GuidVal->Data4[7]);
        break;
    case EvtVarTypeFileTime: {
        FILETIME ft;
        // Splits the 64-bit value into the two halves of a FILETIME. A value that can't be
        // converted gives an empty text.
        ft.dwLowDateTime = static_cast<DWORD>(v.FileTimeVal);
        ft.dwHighDateTime = static_cast<DWORD>(v.FileTimeVal >> 32);
        SYSTEMTIME st;
        return FileTimeToSystemTime(&ft, &st) ? time_text(st) : std::u16string();
    }
    case EvtVarTypeSysTime:
        return v.SysTimeVal ? time_text(*v.SysTimeVal) : std::u16string();
    case EvtVarTypeSid: {
        wchar_t* sid = nullptr;
        if (v.SidVal == nullptr || !ConvertSidToStringSidW(v.SidVal, &sid))
            return {};
        std::u16string out(reinterpret_cast<const char16_t*>(sid));
        // ConvertSidToStringSidW allocates the text, and LocalFree has to release it once it is
        // copied.
        LocalFree(sid);
        return out;
    }
    case EvtVarTypeBinary: {
        std::u16string out;
        static const char16_t digits[] = u"0123456789ABCDEF";
        for (DWORD i = 0; v.BinaryVal != nullptr && i < v.Count; i++) {
            // High half first, so the byte 0x3F becomes "3F".
            out.push_back(digits[v.BinaryVal[i] >> 4]);
            out.push_back(digits[v.BinaryVal[i] & 0xF]);
        }
        return out;
    }
    default:
        return {};
    }
    return ascii(text);
}

// Puts out one text per value in the event's order. Null or unsupported values give an empty text
// instead of being skipped, so later insertion strings keep their positions. After a failure the
// list is empty.
bool strings(void* event, std::vector<std::u16string>* out)
{
    out->clear();
    std::vector<unsigned char> buffer;
    DWORD count = 0;
    if (!render_values(EvtRenderContextUser, event, &buffer, &count))
        return false;
    const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
    for (DWORD i = 0; i < count; i++)
        out->push_back(value_text(v[i]));
    return true;
}

void* open_publisher(const std::u16string& provider)
{
    // The null path selects the provider registered on this computer, and locale 0 means that of
    // the calling thread. The caller closes the handle.
    return wevtapi()->open_publisher_metadata(nullptr, as_wide(provider), nullptr, 0, 0);
}

std::optional<std::u16string> format(void* publisher, void* event)
{
    DWORD used = 0;
    const auto pub = static_cast<EVT_HANDLE>(publisher);
    const auto ev = static_cast<EVT_HANDLE>(event);
    // Asks for the size first. This call is expected to fail with ERROR_INSUFFICIENT_BUFFER and
    // leave the length in used, counted in characters; any other outcome means there is no text to
    // fetch.
    if (wevtapi()->format_message(pub, ev, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || used == 0)
        return std::nullopt;
    std::vector<wchar_t> text(used);
    // A failure with one of the three insert codes still counts as a text, with its inserts left
    // as the API wrote them.
    if (!wevtapi()->format_message(pub, ev, 0, 0, nullptr, EvtFormatMessageEvent, used, text.data(), &used)) {
        const DWORD error = GetLastError();
        if (error != EVT_UNRESOLVED_VALUE_INSERT && error != EVT_UNRESOLVED_PARAMETER_INSERT &&
            error != EVT_MAX_INSERTS_REACHED)
            return std::nullopt;
    }
    // Guarantees a terminator inside the vector, since the string below is built by searching for
    // one.
    text.back() = L'\0';
    return std::u16string(reinterpret_cast<const char16_t*>(text.data()));
}

// Unlike close_keeping_error, this may change the last error, so last_error has to be read before
// it.
void close(void* handle)
{
    wevtapi()->close(static_cast<EVT_HANDLE>(handle));
}

unsigned long last_error()
{
    return GetLastError();
}

}  // namespace

// The result is never null; without the DLL it points to a default-built table. The functions are
// listed by position, so their order has to follow the members of event_channel_source_t.
const event_channel_source_t* platform_event_channel_source()
{
    // Looked up once: wevtapi.dll is there for the process's life or not at all.
    static const event_channel_source_t table =
        wevtapi() == nullptr
            ? event_channel_source_t{}
            : event_channel_source_t{bounds, query, next, render, strings, open_publisher, format, close, last_error};
    return &table;
}
