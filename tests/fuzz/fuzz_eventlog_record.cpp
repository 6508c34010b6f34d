// Fuzz target for event log records: any bytes a log may hand back for one record go through
// the decoding, the message building and the walk of the in-memory source. Nothing may read
// outside the record, and each text of a record that decodes lies inside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/memory_eventlog.h"
#include "velkor_agent/eventlog.h"
#include "velkor_agent/eventlog_source.h"
#include "vlkcommon/result_codes.h"

namespace {

constexpr size_t MAX_INPUT = 1 << 16;

void setup_source()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    install_service(&memory_eventlog_source());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_INPUT)
        return 0;
    setup_source();

    // An exact copy, so that a read past the record is a read past the allocation.
    std::vector<unsigned char> record(data, data + size);
    eventlog_record_t decoded;
    if (decode_eventlog_record(record.data(), record.size(), &decoded)) {
        if (decoded.strings.size() > MAX_INSERT_STRINGS)
            std::abort();
        // Texts may overlap (a string offset may point at the source name), but each one lies
        // inside the fixed part's end and the record's length.
        if ((decoded.source.size() + 1) * 2 > size - EVENTLOG_RECORD_HEADER)
            std::abort();
        for (const auto& s : decoded.strings) {
            if ((s.size() + 1) * 2 > size - EVENTLOG_RECORD_HEADER)
                std::abort();
        }
    }

    // The same bytes as the only record of a log whose every source has a template naming
    // inserts the record may not have.
    memory_eventlog() = memory_eventlog_t{};
    memory_eventlog().log(u"Fuzz");
    memory_eventlog().add(u"Fuzz", std::string(reinterpret_cast<const char*>(data), size));
    if (decode_eventlog_record(record.data(), record.size(), &decoded)) {
        memory_eventlog().message_files.push_back(
            {u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Fuzz\\" + decoded.source, u";fuzz.dll;"});
        memory_eventlog().templates.push_back({u"fuzz.dll", decoded.event_id, u"%1 %2 %3 %50 %99%n"});
    }
    uint64_t lastlogsize = 0;
    int timestamp = 0;
    std::optional<std::string> source;
    std::optional<std::string> message;
    unsigned short severity = 0;
    unsigned long eventid = 0;
    if (process_eventlog("Fuzz", &lastlogsize, &timestamp, &source, &severity, &message, &eventid, 0) != SUCCEED)
        std::abort();
    return 0;
}
