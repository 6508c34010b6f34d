#pragma once

#include <cstdint>
#include <string>

// What system.uname reports about a Windows host, as the system calls give it. Kept apart
// from the calls so that the words for every version can be checked on any build.
struct windows_version_t {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platform_id = 0;    // 2: the NT platform
    std::string service_pack;    // UTF-8, may be empty
    uint16_t suite_mask = 0;
    uint8_t product_type = 0;    // 1: workstation
    uint16_t architecture = 0;   // 0 x86, 6 Itanium, 9 x64
    bool tablet_pc = false;      // the system metrics of the same names
    bool media_center = false;
    bool starter = false;
    bool server_r2 = false;
    uint32_t product_info = 0;   // what GetProductInfo gives for version 6 and later; 0 when unknown
    std::string computer_name;   // UTF-8, empty when it cannot be read
};

constexpr uint32_t WINDOWS_PLATFORM_NT = 2;
constexpr uint8_t WINDOWS_WORKSTATION = 1;
constexpr uint16_t WINDOWS_ARCH_X86 = 0;
constexpr uint16_t WINDOWS_ARCH_IA64 = 6;
constexpr uint16_t WINDOWS_ARCH_X64 = 9;

constexpr uint16_t WINDOWS_SUITE_ENTERPRISE = 0x0002;
constexpr uint16_t WINDOWS_SUITE_DATACENTER = 0x0080;
constexpr uint16_t WINDOWS_SUITE_PERSONAL = 0x0200;
constexpr uint16_t WINDOWS_SUITE_BLADE = 0x0400;
constexpr uint16_t WINDOWS_SUITE_COMPUTE_SERVER = 0x4000;
constexpr uint16_t WINDOWS_SUITE_HOME_SERVER = 0x8000;

// The product and edition words for the version (nothing outside the NT platform).
void windows_edition_text(std::string* out, const windows_version_t& v);

// The whole system.uname line: "Windows", the computer name, the version numbers, the
// edition words, the service pack and the architecture.
std::string windows_uname_text(const windows_version_t& v);
