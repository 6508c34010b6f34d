/*
 * Builds made-up version records and compares the edition words, and then the whole system.uname
 * line, with the expected text. The nt function gives a plain x64 workstation record and the with
 * function changes a copy of it, so each table row states just what sets its case apart. No call
 * asks the running system, so the cases hold on any platform. The edition text starts with a
 * space, which parts it from the version number in the whole line, and it is empty for a version
 * that is not recognised.
 */
#include <gtest/gtest.h>

#include <string>

#include "vlkhandlers/system/windows_edition.h"

// The system.uname line for each Windows release, from the version record's fields.

namespace {

struct edition_case_t {
    const char* what;
    windows_version_t v;
    const char* expected;
};

// Only the fields that nearly every case needs are set here; the others keep what
// windows_version_t starts with, and a case that depends on one sets it through the with function.
windows_version_t nt(uint32_t major, uint32_t minor, uint32_t build, uint8_t product_type = WINDOWS_WORKSTATION)
{
    windows_version_t v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.platform_id = WINDOWS_PLATFORM_NT;
    v.product_type = product_type;
    v.architecture = WINDOWS_ARCH_X64;
    return v;
}

constexpr uint8_t SERVER = 3;
// A domain controller is named as a server too: with this product type 5.0 gives 2000 Server and
// build 20348 gives Server 2022.
constexpr uint8_t DOMAIN_CONTROLLER = 2;

// The record is taken by value, so the change touches a copy, and the call can stand as an
// expression inside a table row.
template <typename F>
windows_version_t with(windows_version_t v, F change)
{
    change(v);
    return v;
}

TEST(WindowsEdition, WordsForEachVersion)
{
    // Several rows fix an order of precedence: Media Center and Starter win over Tablet PC, R2
    // goes before the edition, and the compute server bit wins over 0x0080. Version 5.2 on a
    // workstation is XP on x64 but Server 2003 on x86. Version 10.0 is split by build: a
    // workstation is Windows 10 up to 21999 and Windows 11 from 22000, while servers go from 2016
    // at 14393 to 2025 at 26100. From 6.0 on the edition comes from product_info, and an unknown
    // value leaves the bare release name.
    const edition_case_t cases[] = {
        {"2000 Professional", nt(5, 0, 2195), " Microsoft Windows 2000 Professional"},
        {"2000 Datacenter", with(nt(5, 0, 2195, SERVER), [](auto& v) { v.suite_mask = 0x0082; }),
         " Microsoft Windows 2000 Datacenter Server"},
        {"2000 Advanced", with(nt(5, 0, 2195, SERVER), [](auto& v) { v.suite_mask = WINDOWS_SUITE_ENTERPRISE; }),
         " Microsoft Windows 2000 Advanced Server"},
        {"2000 Server", nt(5, 0, 2195, DOMAIN_CONTROLLER), " Microsoft Windows 2000 Server"},
        // XP: the first that applies.
        {"XP Media Center", with(nt(5, 1, 2600), [](auto& v) { v.media_center = v.tablet_pc = true; }),
         " Microsoft Windows XP Media Center Edition"},
        {"XP Starter", with(nt(5, 1, 2600), [](auto& v) { v.starter = v.tablet_pc = true; }),
         " Microsoft Windows XP Starter Edition"},
        {"XP Tablet", with(nt(5, 1, 2600), [](auto& v) { v.tablet_pc = true; }),
         " Microsoft Windows XP Tablet PC Edition"},
        {"XP Home", with(nt(5, 1, 2600), [](auto& v) { v.suite_mask = WINDOWS_SUITE_PERSONAL; }),
         " Microsoft Windows XP Home Edition"},
        {"XP Professional", nt(5, 1, 2600), " Microsoft Windows XP Professional"},
        {"XP x64", nt(5, 2, 3790), " Microsoft Windows XP Professional"},
        {"2003 workstation on x86", with(nt(5, 2, 3790), [](auto& v) { v.architecture = WINDOWS_ARCH_X86; }),
         " Microsoft Windows Server 2003"},
        {"2003 R2 Enterprise",
         with(nt(5, 2, 3790, SERVER), [](auto& v) { v.server_r2 = true; v.suite_mask = WINDOWS_SUITE_ENTERPRISE; }),
         " Microsoft Windows Server 2003 R2 Enterprise Edition"},
        {"Home Server", with(nt(5, 2, 3790, SERVER), [](auto& v) { v.suite_mask = WINDOWS_SUITE_HOME_SERVER; }),
         " Microsoft Windows Home Server Standard Edition"},
        {"2003 Compute Cluster",
         with(nt(5, 2, 3790, SERVER), [](auto& v) { v.suite_mask = WINDOWS_SUITE_COMPUTE_SERVER | 0x0080; }),
         " Microsoft Windows Server 2003 Compute Cluster Edition"},
        {"2003 Datacenter", with(nt(5, 2, 3790, SERVER), [](auto& v) { v.suite_mask = 0x0082; }),
         " Microsoft Windows Server 2003 Datacenter Edition"},
        {"2003 Web", with(nt(5, 2, 3790, SERVER), [](auto& v) { v.suite_mask = WINDOWS_SUITE_BLADE; }),
         " Microsoft Windows Server 2003 Web Edition"},
        {"2003 Standard", nt(5, 2, 3790, SERVER), " Microsoft Windows Server 2003 Standard Edition"},
        {"Vista Ultimate", with(nt(6, 0, 6002), [](auto& v) { v.product_info = 1; }),
         " Microsoft Windows Vista Ultimate Edition"},
        {"2008 core", with(nt(6, 0, 6002, SERVER), [](auto& v) { v.product_info = 12; }),
         " Microsoft Windows Server 2008 Datacenter Edition (core installation)"},
        {"7 Professional", with(nt(6, 1, 7601), [](auto& v) { v.product_info = 48; }),
         " Microsoft Windows 7 Professional"},
        {"2008 R2 SBS Premium", with(nt(6, 1, 7601, SERVER), [](auto& v) { v.product_info = 25; }),
         " Microsoft Windows Server 2008 R2 Small Business Server Premium Edition"},
        {"unknown product type", with(nt(6, 1, 7601), [](auto& v) { v.product_info = 0x65; }),
         " Microsoft Windows 7"},
        // The releases GetVersionExW hides behind 6.2 from programs without a manifest.
        {"8", with(nt(6, 2, 9200), [](auto& v) { v.product_info = 4; }), " Microsoft Windows 8 Enterprise Edition"},
        {"Server 2012", nt(6, 2, 9200, SERVER), " Microsoft Windows Server 2012"},
        {"8.1", with(nt(6, 3, 9600), [](auto& v) { v.product_info = 48; }), " Microsoft Windows 8.1 Professional"},
        {"Server 2012 R2", with(nt(6, 3, 9600, SERVER), [](auto& v) { v.product_info = 8; }),
         " Microsoft Windows Server 2012 R2 Datacenter Edition"},
        {"10", with(nt(10, 0, 19045), [](auto& v) { v.product_info = 48; }), " Microsoft Windows 10 Professional"},
        {"10 last build", nt(10, 0, 21999), " Microsoft Windows 10"},
        {"11", with(nt(10, 0, 22000), [](auto& v) { v.product_info = 4; }), " Microsoft Windows 11 Enterprise Edition"},
        {"11 24H2", nt(10, 0, 26100), " Microsoft Windows 11"},
        {"Server 2016", with(nt(10, 0, 14393, SERVER), [](auto& v) { v.product_info = 7; }),
         " Microsoft Windows Server 2016 Standard Edition"},
        {"Server 2019", nt(10, 0, 17763, SERVER), " Microsoft Windows Server 2019"},
        {"Server 2022", nt(10, 0, 20348, DOMAIN_CONTROLLER), " Microsoft Windows Server 2022"},
        {"Server 2025", nt(10, 0, 26100, SERVER), " Microsoft Windows Server 2025"},
        {"unknown minor of 10", nt(10, 1, 30000), ""},
        {"NT 4", nt(4, 0, 1381), ""},
        {"not NT", with(nt(5, 1, 2600), [](auto& v) { v.platform_id = 1; }), ""},
    };
    for (const edition_case_t& c : cases) {
        // A new string for each row, so that text from the row before cannot reach the comparison.
        std::string out;
        windows_edition_text(&out, c.v);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(WindowsEdition, WholeLine)
{
    // With every part present the order is computer name, version, edition, service pack,
    // architecture, with one space between parts.
    windows_version_t v = nt(6, 1, 7601);
    v.product_info = 48;
    v.service_pack = "Service Pack 1";
    v.computer_name = "HOST01";
    EXPECT_EQ(windows_uname_text(v), "Windows HOST01 6.1.7601 Microsoft Windows 7 Professional Service Pack 1 x64");

    // No name, no service pack; the other architectures.
    const std::pair<uint16_t, const char*> architectures[] = {
        {WINDOWS_ARCH_X86, "Windows 10.0.22631 Microsoft Windows 11 x86"},
        {WINDOWS_ARCH_IA64, "Windows 10.0.22631 Microsoft Windows 11 Intel Itanium-based"},
        {12, "Windows 10.0.22631 Microsoft Windows 11"},
    };
    // A missing part must take its space with it: without a name the version follows "Windows"
    // directly, and the unknown architecture 12 leaves nothing after the edition. Build 22631 is
    // above 22000, hence Windows 11 in each line.
    for (const auto& [architecture, expected] : architectures) {
        windows_version_t w = nt(10, 0, 22631);
        w.architecture = architecture;
        EXPECT_EQ(windows_uname_text(w), expected);
    }
}

} // namespace
