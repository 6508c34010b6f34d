#include "velkor_agent/eventlog_source.h"

#include "vlkcommon/service_slot.h"

namespace {

service_slot_t<eventlog_source_t> eventlog_slot{platform_eventlog_source};

}  // namespace

const eventlog_source_t& eventlog_source()
{
    return eventlog_slot.current();
}

const eventlog_source_t* install_service(const eventlog_source_t* source)
{
    return eventlog_slot.exchange(source);
}

bool eventlog_source_usable(const eventlog_source_t& source)
{
    return source.key_exists != nullptr && source.open != nullptr && source.read != nullptr;
}
