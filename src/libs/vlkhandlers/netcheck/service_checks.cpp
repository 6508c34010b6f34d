/*
 * Checks whether a named network service answers, and builds and reads the NTP and SSH texts this
 * takes. Both handlers enter tcp_service_check, which reads the key, finds the service in SERVICES
 * and lets run_dialogue choose the conversation. The dialogues signal a failure with a value of 0
 * and a debug log entry, not with their return code. tcp_service_check then reports that value or,
 * for the perf item, the time spent.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vlkcommon/numbers.h"
#include "vlkcommon/precise_time.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/telnet.h"
#include "vlklog/log.h"
#include "vlkitems/item_key.h"
#include "vlkhandlers/netcheck/net_checks.h"
#include "vlkitems/item_context.h"

namespace {

// *value becomes 1 once the greeting line starts with "SSH". The function returns SUCCEED even
// when the connection fails, so callers look at *value alone.
int ssh_service_check(const char* host, uint16_t port, int timeout, uint64_t* value)
{
    *value = 0;
    const int rc = vlk_tcp_exchange({check_source_ip(), host, port}, vlk_deadline_after(timeout),
                                    [&](vlk_connection_t* c, const vlk_deadline_t& deadline) {
                                        // The identification line, which may come a few bytes at a time.
                                        char greeting[GREETING_BUFFER_SIZE] = "";
                                        if (recv_peer_text(c, greeting, sizeof(greeting), RECV_PLAIN_LINE, deadline) ==
                                            FAIL)
                                            return FAIL;
                                        // Something other than SSH answered: it is sent a short
                                        // line, and the exchange ends normally with *value still
                                        // 0.
                                        if (std::strncmp(greeting, "SSH", 3) != 0) {
                                            vlk_socket_send(c, "0\n", 0, deadline);
                                            return SUCCEED;
                                        }
                                        char version[MAX_PARAM_LEN];
                                        ssh_greeting_version(greeting, version, sizeof(version));
                                        char answer[MAX_PARAM_LEN + 64];
                                        // The server's own version is sent back to it:
                                        // "SSH-2.0-Server_1.0" is answered with "SSH-2.0-" and
                                        // SSH_IDENTIFICATION. The extra 64 bytes hold the fixed
                                        // parts around the longest version.
                                        std::snprintf(answer, sizeof(answer), "SSH-%s-%s\n", version,
                                                      SSH_IDENTIFICATION);
                                        *value = 1;
                                        // A failed send is only logged below; *value is already 1
                                        // and stays so.
                                        return vlk_socket_send(c, answer, 0, deadline);
                                    });
    if (rc != SUCCEED)
        vlk_log(LOGLVL_DEBUG, "SSH check error: %s", vlk_socket_error_text());
    return SUCCEED;
}

// The value is the server's clock, in seconds since 1970, or 0 when it did not answer. NTP
// servers listen for datagrams only: the request goes over UDP.
int ntp_service_check(const char* host, uint16_t port, int timeout, uint64_t* value)
{
    *value = 0;
    if (ntp_ask(check_source_ip(), host, port, timeout, value) != SUCCEED) {
        *value = 0;
        vlk_log(LOGLVL_DEBUG, "NTP check error: %s", vlk_socket_error_text());
    }
    // The failure has been turned into the value 0, so there is none left to return.
    return SUCCEED;
}

// *value is 1 when telnet_test_login succeeds on the open connection, and 0 otherwise.
int check_telnet(const char* host, uint16_t port, int timeout, uint64_t* value)
{
    *value = 0;
    // A server that talks without ever prompting, or says nothing, is given Timeout in all,
    // the connect included.
    bool connected = false;
    vlk_deadline_t limit = vlk_deadline_after(timeout);
    // telnet_test_login receives only the time point, not the limited flag, so "no limit" has to
    // be written as the latest possible time.
    if (!limit.limited)
        limit.at = vlk_clock_t::time_point::max();
    vlk_tcp_exchange(
        {check_source_ip(), host, port}, limit,
        [&](vlk_connection_t* c, const vlk_deadline_t& deadline) {
            if (telnet_test_login(c->socket, deadline.at) == SUCCEED)
                *value = 1;
            else
                vlk_log(LOGLVL_DEBUG, "Telnet check error: no login prompt");
            return SUCCEED;
        },
        &connected);
    // The callback returns SUCCEED either way and logs a missing prompt itself. This flag singles
    // out the case where no connection was made, so that one failure is not logged twice.
    if (!connected)
        vlk_log(LOGLVL_DEBUG, "%s error: %s", "check_telnet", vlk_socket_error_text());
    return SUCCEED;
}

// A new kind needs its own case in run_dialogue; without one the value there stays 0.
enum class dialogue_t { ssh, ntp, expect, telnet };

// expect and sendtoclose matter only to dialogue_t::expect. A null expect makes an open connection
// sufficient, and a null sendtoclose means nothing is sent before closing.
struct service_t {
    const char* name;
    uint16_t default_port; // 0: the port is required
    dialogue_t dialogue;
    const char* expect;
    const char* sendtoclose;
};

// tcp_service_check reads the name into TCP_SERVICE_PARAM_SIZE (16) bytes, so a new name may have
// at most 15 characters. The first match wins, so names must stay unique.
constexpr service_t SERVICES[] = {
    {"ssh", 22, dialogue_t::ssh, nullptr, nullptr},
    {"ntp", 123, dialogue_t::ntp, nullptr, nullptr},
    {"service.ntp", 123, dialogue_t::ntp, nullptr, nullptr},
    {"smtp", 25, dialogue_t::expect, "220", "QUIT\n"},
    {"ftp", 21, dialogue_t::expect, "220", "QUIT\n"},
    {"http", 80, dialogue_t::expect, nullptr, nullptr},
    {"pop", 110, dialogue_t::expect, "+OK", "QUIT\n"},
    {"nntp", 119, dialogue_t::expect, "200", "QUIT\n"},
    {"imap", 143, dialogue_t::expect, "* OK", "a1 LOGOUT\n"},
    {"tcp", 0, dialogue_t::expect, nullptr, nullptr},
    {"telnet", 23, dialogue_t::telnet, nullptr, nullptr},
};

// The comparison is exact: "ssh" is found, "SSH" is not. The result points into the constant table
// and must not be freed.
const service_t* find_service(const char* name)
{
    for (const service_t& service : SERVICES) {
        if (std::strcmp(service.name, name) == 0)
            return &service;
    }
    return nullptr;
}

// The result is 1 or 0, except for NTP, where it is the server's clock in seconds. In both cases 0
// means the check did not succeed, which the perf item relies on.
uint64_t run_dialogue(const service_t& service, const char* host, uint16_t port, int timeout)
{
    uint64_t value = 0;
    switch (service.dialogue) {
    case dialogue_t::ssh:
        ssh_service_check(host, port, timeout, &value);
        break;
    case dialogue_t::ntp:
        ntp_service_check(host, port, timeout, &value);
        break;
    case dialogue_t::telnet:
        check_telnet(host, port, timeout, &value);
        break;
    case dialogue_t::expect: {
        // tcp_expect_check writes an int, so it needs a variable of its own rather than value.
        int answered = 0;
        tcp_expect_check(host, port, timeout, service.expect, service.sendtoclose, &answered);
        value = static_cast<uint64_t>(answered);
        break;
    }
    }
    return value;
}

} // namespace

void ntp_make_request(double transmit_time, unsigned char (&packet)[NTP_PACKET_SIZE])
{
    // The fields not set below must go out as zero.
    std::memset(packet, 0, sizeof(packet));
    packet[0] = 0x1b; // leap 0, version 3, mode 3 (client): a server answers it in mode 4
    packet[1] = 15;   // stratum
    packet[2] = 8;    // poll interval
    // Scales the time to a fraction of 2^32, so that each multiplication by 256 brings the next
    // byte, highest first, above the point. 2208988800 becomes about 0.5143, and the loop yields
    // 131, 170, 126, 128 and then four zeros. Bytes 40 to 47 are the transmit time stamp: four of
    // whole seconds, four of fraction.
    double v = transmit_time / 4294967296.0;
    for (int i = 40; i < 48; i++) {
        v *= 256.0;
        // The cap keeps the cast within a byte when the time is 2^32 seconds or more.
        const double byte = std::floor(v) < 255.0 ? std::floor(v) : 255.0;
        packet[i] = static_cast<unsigned char>(byte);
        v -= byte;
    }
}

// Reverses the layout written by ntp_make_request: the bytes 131, 170, 126, 128, 128, 0, 0, 0 give
// 2208988800 whole seconds and a fraction of 2^31 / 2^32, so 2208988800.5.
double ntp_read_timestamp(const unsigned char* bytes)
{
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    for (int i = 0; i < 4; i++) {
        seconds = (seconds << 8) | bytes[i];
        fraction = (fraction << 8) | bytes[4 + i];
    }
    return static_cast<double>(seconds) + static_cast<double>(fraction) / 4294967296.0;
}

// The run of version characters after "SSH-" loses its last character, the '-' before the
// software name. A greeting with no such run gives an empty version.
void ssh_greeting_version(const char* greeting, char* version, size_t size)
{
    // A greeting shorter than four characters must not be read past its end.
    const char* rest = std::strlen(greeting) >= 4 ? greeting + 4 : "";
    const size_t run = std::strspn(rest, "0123456789-. ");
    // For "SSH-2.0-Server_1.0" the run is "2.0-", 4 characters, and 3 are kept. The test for 0
    // stops an empty run from wrapping round.
    const size_t keep = run > 0 ? run - 1 : 0;
    std::snprintf(version, size, "%.*s", static_cast<int>(keep), rest);
}

// perf 0 reports the value of the dialogue, anything else the seconds taken. The clock starts
// before the parameters are read, so their handling is part of the time.
int tcp_service_check(const char* params, const char* default_addr, item_result_t* result, int perf)
{
    const double start = time_as_double();
    if (count_key_params(params) > 3)
        return HANDLER_FAIL;
    char name[TCP_SERVICE_PARAM_SIZE];
    if (get_key_param(params, 1, name, sizeof(name)) != 0)
        return HANDLER_FAIL;
    char ip[TCP_IP_PARAM_SIZE];
    if (get_key_param(params, 2, ip, sizeof(ip)) != 0 || ip[0] == '\0')
        copy_bounded(ip, default_addr, sizeof(ip));
    char port_text[TCP_PORT_PARAM_SIZE];
    // An empty port parameter counts as not given and leads to the service's default port.
    bool port_given = get_key_param(params, 3, port_text, sizeof(port_text)) == 0 && port_text[0] != '\0';
    uint16_t port = 0;
    // Tested before the service lookup, so a bad port gets its message even when the name is
    // unknown.
    if (port_given && parse_ushort(port_text, &port) != SUCCEED) {
        set_result_msg(result, "Invalid \"port\" parameter");
        return HANDLER_FAIL;
    }
    const service_t* service = find_service(name);
    if (service == nullptr)
        return HANDLER_FAIL;
    if (!port_given) {
        // In the table only "tcp" has no default port, so its key must name one.
        if (service->default_port == 0) {
            set_result_msg(result, "Required \"port\" parameter missing");
            return HANDLER_FAIL;
        }
        port = service->default_port;
    }

    const uint64_t value = run_dialogue(*service, ip, port, item_context().timeout);
    if (perf == 0) {
        set_result_ui64(result, value);
    } else if (value == 0) {
        // 0 is reserved for a service that failed the check, however long the attempt took.
        set_result_dbl(result, 0.0);
    } else {
        const double elapsed = time_as_double() - start;
        // The lower bound keeps a very quick answer from looking like a failure, and also covers a
        // negative difference after the system clock is set back.
        set_result_dbl(result, elapsed < 0.0001 ? 0.0001 : elapsed);
    }
    return HANDLER_OK;
}

// Gives the state of the service, checking the local host when the key names no address.
int net_tcp_service_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    return tcp_service_check(params, "127.0.0.1", result, 0);
}

// Takes the same route as net_tcp_service_handler, but asks for the elapsed time.
int net_tcp_service_perf_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    return tcp_service_check(params, "127.0.0.1", result, 1);
}
