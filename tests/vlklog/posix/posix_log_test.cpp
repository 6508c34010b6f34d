/*
 * Checks what is particular to the POSIX build: the text for module errors, and where the lock
 * file of a named mutex is put and what it is called. The folder is steered through
 * XDG_RUNTIME_DIR, which runtime_dir_t changes for the length of a block.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "../log_test_support.h"
#include "vlklog/error_text.h"
#include "vlklog/named_mutex.h"

namespace {

// Sets XDG_RUNTIME_DIR for one test and puts the old value back.
struct runtime_dir_t {
    // Empty means that the variable was not set, which the destructor restores by unsetting it; a
    // variable set to an empty string is put back as such.
    std::optional<std::string> saved;

    explicit runtime_dir_t(const std::string& value)
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"); old != nullptr)
            saved = old;
        ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    }
    ~runtime_dir_t()
    {
        if (saved)
            ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
};

// The user id is part of the expected name, so users sharing /tmp get different files.
std::string lock_name(const std::string& folder, const std::string& name)
{
    return folder + "/vlk-" + std::to_string(::getuid()) + "-" + name + ".lock";
}

TEST(PosixErrorText, ModuleErrorTextSaysThereIsNoMessageTable)
{
    EXPECT_STREQ("[0xC0000BB8] unable to find message text: module \"PDH.DLL\" has no message table on this platform",
                 module_error_text(0xC0000BB8ul, u"PDH.DLL"));
}

TEST(PosixNamedMutex, LockFileIsInTheRuntimeFolderWithASafeName)
{
    temp_folder_t folder("runtime");
    const std::string runtime = std::filesystem::absolute(folder.path).string();
    named_mutex_t mutex;
    {
        // The variable is needed just while the mutex is created, so it is restored before the
        // checks.
        runtime_dir_t env(runtime);
        ASSERT_TRUE(named_mutex_create(&mutex, u"Global\\VLK_\u00e9"));
    }
    // The backslash becomes %5C, and the accented letter becomes its two UTF-8 bytes, %C3%A9;
    // letters and the underscore stay.
    EXPECT_TRUE(std::filesystem::exists(lock_name(runtime, "Global%5CVLK_%C3%A9")));
    EXPECT_TRUE(named_mutex_destroy(&mutex));
}

TEST(PosixNamedMutex, RuntimeFolderThatTakesNoFileFallsBackToTmp)
{
    named_mutex_t mutex;
    {
        // /proc exists but lets no one create files in it, so the fallback is reached by a failed
        // creation and not by a missing folder.
        runtime_dir_t env("/proc");
        ASSERT_TRUE(named_mutex_create(&mutex, u"VLK_TEST_FALLBACK"));
    }
    EXPECT_TRUE(std::filesystem::exists(lock_name("/tmp", "VLK_TEST_FALLBACK")));
    EXPECT_TRUE(named_mutex_destroy(&mutex));
}

} // namespace
