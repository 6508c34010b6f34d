#include "vlkhandlers/system/windows_edition.h"

#include <cstdio>

namespace {

// First build numbers of the releases that share version 10.0.
constexpr uint32_t BUILD_WINDOWS_11 = 22000;
constexpr uint32_t BUILD_SERVER_2019 = 17763;
constexpr uint32_t BUILD_SERVER_2022 = 20348;
constexpr uint32_t BUILD_SERVER_2025 = 26100;

struct product_word_t {
    uint32_t type;
    const char* words;
};

constexpr product_word_t product_words[] = {
    {1, " Ultimate Edition"},
    {2, " Home Basic Edition"},
    {3, " Home Premium Edition"},
    {4, " Enterprise Edition"},
    {6, " Business Edition"},
    {7, " Standard Edition"},
    {8, " Datacenter Edition"},
    {9, " Small Business Server"},
    {10, " Enterprise Edition"},
    {11, " Starter Edition"},
    {12, " Datacenter Edition (core installation)"},
    {13, " Standard Edition (core installation)"},
    {14, " Enterprise Edition (core installation)"},
    {15, " Enterprise Edition"},
    {17, " Web Server Edition"},
    {18, " Cluster Server Edition"},
    {25, " Small Business Server Premium Edition"},
    {48, " Professional"},
};

bool has(const windows_version_t& v, uint16_t bit)
{
    return (v.suite_mask & bit) != 0;
}

void windows_2000(std::string* out, const windows_version_t& v, bool workstation)
{
    *out += " Microsoft Windows 2000";
    if (workstation)
        *out += " Professional";
    else if (has(v, WINDOWS_SUITE_DATACENTER))
        *out += " Datacenter Server";
    else if (has(v, WINDOWS_SUITE_ENTERPRISE))
        *out += " Advanced Server";
    else
        *out += " Server";
}

void windows_xp(std::string* out, const windows_version_t& v)
{
    *out += " Microsoft Windows XP";
    if (v.media_center)
        *out += " Media Center Edition";
    else if (v.starter)
        *out += " Starter Edition";
    else if (v.tablet_pc)
        *out += " Tablet PC Edition";
    else if (has(v, WINDOWS_SUITE_PERSONAL))
        *out += " Home Edition";
    else
        *out += " Professional";
}

void windows_2003(std::string* out, const windows_version_t& v, bool workstation)
{
    *out += " Microsoft Windows";
    if (v.server_r2)
        *out += " Server 2003 R2";
    else if (has(v, WINDOWS_SUITE_HOME_SERVER))
        *out += " Home Server";
    else if (workstation && v.architecture == WINDOWS_ARCH_X64)
        *out += " XP Professional";
    else
        *out += " Server 2003";
    if (workstation)
        return;
    if (has(v, WINDOWS_SUITE_COMPUTE_SERVER))
        *out += " Compute Cluster Edition";
    else if (has(v, WINDOWS_SUITE_DATACENTER))
        *out += " Datacenter Edition";
    else if (has(v, WINDOWS_SUITE_ENTERPRISE))
        *out += " Enterprise Edition";
    else if (has(v, WINDOWS_SUITE_BLADE))
        *out += " Web Edition";
    else
        *out += " Standard Edition";
}

// The release name of a version 6 or 10 system: client and server releases share numbers.
const char* release_words(const windows_version_t& v, bool workstation)
{
    if (v.major == 6) {
        switch (v.minor) {
        case 0:
            return workstation ? " Vista" : " Server 2008";
        case 2:
            return workstation ? " 8" : " Server 2012";
        case 3:
            return workstation ? " 8.1" : " Server 2012 R2";
        default:
            return workstation ? " 7" : " Server 2008 R2";
        }
    }
    if (workstation)
        return v.build >= BUILD_WINDOWS_11 ? " 11" : " 10";
    if (v.build >= BUILD_SERVER_2025)
        return " Server 2025";
    if (v.build >= BUILD_SERVER_2022)
        return " Server 2022";
    if (v.build >= BUILD_SERVER_2019)
        return " Server 2019";
    return " Server 2016";
}

void windows_6_and_10(std::string* out, const windows_version_t& v, bool workstation)
{
    *out += " Microsoft Windows";
    *out += release_words(v, workstation);
    for (const product_word_t& p : product_words) {
        if (p.type == v.product_info) {
            *out += p.words;
            break;
        }
    }
}

} // namespace

void windows_edition_text(std::string* out, const windows_version_t& v)
{
    if (v.platform_id != WINDOWS_PLATFORM_NT)
        return;
    const bool workstation = v.product_type == WINDOWS_WORKSTATION;
    if (v.major == 5 && v.minor == 0)
        windows_2000(out, v, workstation);
    else if (v.major == 5 && v.minor == 1)
        windows_xp(out, v);
    else if (v.major == 5 && v.minor == 2)
        windows_2003(out, v, workstation);
    else if (v.major == 6 || (v.major == 10 && v.minor == 0))
        windows_6_and_10(out, v, workstation);
}

std::string windows_uname_text(const windows_version_t& v)
{
    std::string out = "Windows";
    if (!v.computer_name.empty())
        out += " " + v.computer_name;
    char numbers[48];
    std::snprintf(numbers, sizeof(numbers), " %u.%u.%u", v.major, v.minor, v.build);
    out += numbers;
    windows_edition_text(&out, v);
    if (!v.service_pack.empty())
        out += " " + v.service_pack;
    switch (v.architecture) {
    case WINDOWS_ARCH_X86:
        out += " x86";
        break;
    case WINDOWS_ARCH_IA64:
        out += " Intel Itanium-based";
        break;
    case WINDOWS_ARCH_X64:
        out += " x64";
        break;
    default:
        break;
    }
    return out;
}
