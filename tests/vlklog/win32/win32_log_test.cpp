/*
 * Checks error texts, the agent's message table and the named mutex against the running Windows
 * system. The text tests compare the bracketed code, the message and the fallback wording for a
 * failed lookup. The event-log test opens the agent executable as data and formats message 1 from
 * it, so that executable has to be built first. The mutex test uses two threads one after the
 * other, because a mutex is owned by a thread.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "vlklog/error_text.h"
#include "vlklog/named_mutex.h"

namespace {

// A code with no message anywhere: facility 0x200 is not used by the system.
constexpr unsigned long NO_MESSAGE_CODE = 0x20001234ul;

TEST(Win32ErrorText, CodeWithoutSystemMessageNamesTheLookupError)
{
    const std::string text = system_error_text(NO_MESSAGE_CODE);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[0x20001234\] unable to find message text \[0x[0-9A-F]{8}\])")))
        << text;
    // Position 12 is just past the leading "[0x20001234]", so only the second code is searched;
    // the pattern above would accept zero there.
    EXPECT_EQ(std::string::npos, text.find("[0x00000000]", 12)) << "the lookup's own error code: " << text;
}

TEST(Win32ErrorText, SystemMessageIsUtf8WithoutLineEnd)
{
    const std::string text = system_error_text(ERROR_ACCESS_DENIED);
    EXPECT_EQ(0u, text.find("[0x00000005] ")) << text;
    EXPECT_EQ(std::string::npos, text.find("unable to find message text")) << text;
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
}

TEST(Win32ErrorText, ModuleErrorText)
{
    // A loaded module without that message, and a module that is not loaded at all.
    std::string text = module_error_text(NO_MESSAGE_CODE, u"kernel32.dll");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[0x20001234\] unable to find message text: \[0x[0-9A-F]{8}\] .+)")))
        << text;
    text = module_error_text(1, u"vlk_not_loaded.dll");
    // 0x7E is ERROR_MOD_NOT_FOUND, so here the second code tells of the module and not of the
    // message.
    EXPECT_TRUE(
        std::regex_match(text, std::regex(R"(\[0x00000001\] unable to find message text: \[0x0000007E\] .+)")))
        << text;
}

// The agent's event-log records name message 1 of the executable: check the built .exe.
TEST(Win32EventLog, AgentExecutableCarriesTheMessageTable)
{
    wchar_t self[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, self, MAX_PATH));
    std::wstring exe(self);
    // Replaces the file name with a path one directory up: C:\out\tests\t.exe leads to
    // C:\out\tests\..\bin\velkor_agentd.exe.
    exe = exe.substr(0, exe.find_last_of(L"\\/")) + L"\\..\\bin\\velkor_agentd.exe";

    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module) << "velkor_agentd.exe not found beside the tests: " << GetLastError();

    HRSRC resource = FindResourceExW(module, RT_MESSAGETABLE, MAKEINTRESOURCEW(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    EXPECT_NE(nullptr, resource);

    const wchar_t* inserts[] = {L"[4312]: ", L"agent started"};
    wchar_t text[256] = {};
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, 1, 1033, text, 256,
                       reinterpret_cast<va_list*>(const_cast<wchar_t**>(inserts)));
    EXPECT_NE(0u, length) << GetLastError();
    // The first insert ends in one blank and two are expected, so the message text itself supplies
    // the other one and the line end.
    EXPECT_EQ(std::wstring(L"[4312]:  agent started\r\n"), std::wstring(text, length));
    FreeLibrary(module);
}

TEST(Win32NamedMutex, AbandonedMutexIsAcquired)
{
    named_mutex_t mutex;
    ASSERT_TRUE(named_mutex_create(&mutex, u"VLK_TEST_MUTEX_ABANDONED"));
    // A thread that ends while holding the mutex abandons it.
    std::thread([&] { named_mutex_lock(&mutex); }).join();
    std::atomic<bool> acquired{false};
    // Windows reports WAIT_ABANDONED here and still grants ownership, so the lock has to count
    // that as success. The unlock is on this thread because only the owner may release the mutex.
    std::thread([&] {
        named_mutex_lock(&mutex);
        acquired = true;
        named_mutex_unlock(&mutex);
    }).join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(named_mutex_destroy(&mutex));
}

} // namespace
