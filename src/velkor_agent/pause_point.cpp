#include "velkor_agent/pause_point.h"

#include "vlkcommon/service_slot.h"

namespace {

void no_pause() {}

const pause_point_api_t* no_pause_api()
{
    static constexpr pause_point_api_t api{no_pause};
    return &api;
}

service_slot_t<pause_point_api_t> pause_slot{no_pause_api};

}  // namespace

const pause_point_api_t* install_service(const pause_point_api_t* api)
{
    return pause_slot.exchange(api);
}

void pause_point()
{
    pause_slot.current().pause();
}
