// Fuzz target for the DNS answers a named server (or anyone who can reach the agent's UDP
// port with the right id) sends back: taking the message apart and printing its records.
// Nothing may read outside the message, and every record of a good answer prints.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vlkhandlers/dns/dns_message.h"

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > DNS_MESSAGE_SIZE)
        return 0;
    // A copy of exactly the input's size, so that the sanitizer sees any read past it.
    const std::vector<unsigned char> message(data, data + size);
    std::vector<dns_record_t> records;
    const int status = dns_parse_answer(message.data(), message.size(), &records);
    if (status != 0)
        return 0;
    if (records.empty())
        broken("an answer without records was taken");
    for (const dns_record_t& record : records) {
        if (!record.owner)
            broken("a record without its owner");
    }
    const std::optional<std::string> text = dns_record_text(records);
    if (!text || text->size() > DNS_TEXT_SIZE - 1)
        broken("the record text is missing or too long");
    (void)dns_truncated(message.data(), message.size());
    return 0;
}
