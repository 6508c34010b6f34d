/*
 * Collects the values of active checks in a buffer that belongs to one thread and sends them to a
 * server as a JSON document. init_value_buffer comes first on the thread; process_value then fills
 * the buffer, and send_buffer, when buffer_due agrees, builds the document, exchanges it and
 * empties the buffer according to the outcome. The buffer pointer is thread-local, so no locks are
 * needed, but a value stored on one thread can't be sent from another. count and persistent_count
 * have to change together with the elements, because both the room check and the due check rely on
 * them.
 */
#include "velkor_agent/value_buffer.h"

#include <algorithm>
#include <memory>

#include "velkor_agent/agent_settings.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/steady_clock.h"
#include "vlkcomms/comms.h"
#include "vlkjson/json.h"
#include "vlklog/log.h"

namespace {

// Heap-held so that the thread's exit needs no thread-local destructor.
thread_local value_buffer_t* value_buffer = nullptr;

// Index of the element that gives up its place in a full buffer.
int element_to_remove(const value_buffer_t* buf, const std::string& host, const std::string& key,
                      unsigned char persistent)
{
    // An ordinary value replaces the oldest one of the same item first, so an item that reports
    // often loses its own history before it costs another item a value.
    if (persistent == 0) {
        for (int i = 0; i < buf->count; i++) {
            const pending_value_t& v = buf->values[static_cast<size_t>(i)];
            if (v.host == host && v.key == key)
                return i;
        }
    }
    // Elements lie oldest first, so the first hit is the oldest ordinary value. An incoming
    // persistent value starts here, without looking at host or key.
    for (int i = 0; i < buf->count; i++) {
        if (buf->values[static_cast<size_t>(i)].persistent == 0)
            return i;
    }
    // Persistent values hold at most half of the buffer, so this is never reached; taking the
    // oldest keeps the buffer bounded all the same.
    return 0;
}

// Drops the values that are not persistent and moves the others to the front, in order.
void keep_persistent_values(value_buffer_t* buf)
{
    // kept is both the number of survivors so far and the next free place. With P1, O1, P2, O2 (P
    // persistent), P2 at index 2 moves to index 1, and the loop ends with kept = 2.
    int kept = 0;
    for (int i = 0; i < buf->count; i++) {
        pending_value_t& v = buf->values[static_cast<size_t>(i)];
        if (v.persistent == 0) {
            v = pending_value_t{};
            continue;
        }
        // While nothing has been dropped yet, kept equals i and the value is already in place; the
        // test avoids moving an element onto itself.
        if (kept != i) {
            buf->values[static_cast<size_t>(kept)] = std::move(v);
            v = pending_value_t{};
        }
        kept++;
    }
    // Logged before count is overwritten, since the line reports the old total as well.
    vlk_log(LOGLVL_DEBUG, "no reply: %d of %d values kept to be sent again", kept, buf->count);
    buf->count = kept;
    // Only persistent values are left, so both counters have the same value.
    buf->persistent_count = kept;
}

}  // namespace

// A second call on the same thread changes nothing, so values already waiting survive it.
void init_value_buffer()
{
    if (value_buffer != nullptr)
        return;
    value_buffer = new value_buffer_t;
    // At least one element is allocated even for a setting of zero or less, so that process_value
    // has a slot to write to.
    value_buffer->values.resize(static_cast<size_t>(std::max(settings.buffer_size, 1)));
    // Starting from the present moment gives the first batch a full BufferSend interval; a start
    // at 0 could make the first stored value due at once.
    value_buffer->lastsent = steady_seconds();
    vlk_log(LOGLVL_DEBUG, "Buffer: first allocation for %d elements", settings.buffer_size);
}

// Values still waiting are dropped, not sent. Clearing the pointer lets init_value_buffer make a
// new buffer later and makes a repeated call harmless.
void free_value_buffer()
{
    delete value_buffer;
    value_buffer = nullptr;
}

value_buffer_t* thread_value_buffer()
{
    return value_buffer;
}

void build_agent_data(const value_buffer_t* buf, const precise_time_t& now, std::string* text)
{
    json_builder_t j;
    json_builder_init(&j, AGENT_DATA_RESERVE);
    json_builder_add_string(&j, "request", "agent data", JSON_OUT_QUOTED);
    json_builder_add_array(&j, "data");
    for (int i = 0; i < buf->count; i++) {
        const pending_value_t& v = buf->values[static_cast<size_t>(i)];
        json_builder_add_object(&j, nullptr);
        json_builder_add_string(&j, "host", v.host.c_str(), JSON_OUT_QUOTED);
        json_builder_add_string(&j, "key", v.key.c_str(), JSON_OUT_QUOTED);
        json_builder_add_string(&j, "value", v.value.c_str(), JSON_OUT_QUOTED);
        // Zero stands for "not given" here, so a real log size of 0 is left out of the document
        // too. The same holds for the other numeric tests below; clock and ns are written for
        // every value.
        if (v.lastlogsize != 0)
            json_builder_add_uint64(&j, "lastlogsize", v.lastlogsize);
        if (v.mtime != 0)
            json_builder_add_uint64(&j, "mtime", static_cast<uint64_t>(v.mtime));
        if (v.timestamp != 0)
            json_builder_add_uint64(&j, "timestamp", static_cast<uint64_t>(v.timestamp));
        if (v.source.has_value())
            json_builder_add_string(&j, "source", v.source->c_str(), JSON_OUT_QUOTED);
        if (v.severity != 0)
            json_builder_add_uint64(&j, "severity", static_cast<uint64_t>(v.severity));
        if (v.eventid != 0)
            json_builder_add_uint64(&j, "eventid", static_cast<uint64_t>(v.eventid));
        json_builder_add_uint64(&j, "clock", static_cast<uint64_t>(v.clock.sec));
        json_builder_add_uint64(&j, "ns", static_cast<uint64_t>(v.clock.ns));
        json_builder_close(&j);
    }
    // Closes the "data" array, so the clock and ns that follow belong to the outer object and tell
    // the sending time, not that of a value.
    json_builder_close(&j);
    json_builder_add_uint64(&j, "clock", static_cast<uint64_t>(now.sec));
    json_builder_add_uint64(&j, "ns", static_cast<uint64_t>(now.ns));
    // The text is copied out before the builder that owns it is freed.
    text->assign(j.text, j.length);
    json_builder_free(&j);
}

int check_response(char* response)
{
    vlk_log(LOGLVL_DEBUG, "In %s() response:'%s'", "check_response", response);

    int ret = FAIL;
    json_cursor_t cursor;
    char value[RESPONSE_VALUE_SIZE];
    // The conditions run in order: the text has to parse and "response" has to be found before
    // value is compared. The comparison is exact, so "Success" counts as a failure.
    if (json_cursor_open(response, &cursor) == SUCCEED &&
        json_cursor_value_by_name(&cursor, "response", value, sizeof(value)) == SUCCEED &&
        std::string_view(value) == "success") {
        ret = SUCCEED;
        // Reuses value, which is no longer needed after the comparison. A reply without "info" is
        // still a success.
        if (json_cursor_value_by_name(&cursor, "info", value, sizeof(value)) == SUCCEED)
            vlk_log(LOGLVL_DEBUG, "Info from server: %s", value);
    }

    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "check_response", result_code_name(ret));
    return ret;
}

int send_buffer(const char* server, uint16_t port)
{
    value_buffer_t* buf = value_buffer;
    if (buf == nullptr)
        return SUCCEED;
    vlk_log(LOGLVL_DEBUG, "In %s() host:'%s' port:%d values:%d/%d", "send_buffer", server, static_cast<int>(port),
            buf->count, settings.buffer_size);

    int ret = SUCCEED;
    if (buf->count == 0)
        goto out;

    {
        // The inner block keeps these initialized locals out of the scope of the label, since C++
        // forbids a goto that jumps past initializations into their scope.
        const int64_t now = steady_seconds();
        if (!buffer_due(buf, now)) {
            vlk_log(LOGLVL_DEBUG, "Will not send now. Now %lld lastsent %lld < %d", static_cast<long long>(now),
                    static_cast<long long>(buf->lastsent), settings.buffer_send);
            goto out;
        }

        precise_time_t clock;
        get_precise_time(&clock);
        std::string document;
        build_agent_data(buf, clock, &document);

        // A bigger batch may take the server longer to take in.
        const int timeout = static_cast<int>(
            std::min<long long>(static_cast<long long>(settings.timeout) * buf->count, MAX_SEND_TIMEOUT));
        bool answered = false;
        bool connected = false;
        const vlk_peer_t peer{settings.source_ip ? settings.source_ip->c_str() : nullptr, server, port};
        // A failed receive still leaves ret SUCCEED: the document went out.
        ret = vlk_tcp_exchange(
            peer, vlk_deadline_after(timeout),
            [&](vlk_connection_t* c, const vlk_deadline_t& deadline) {
                vlk_log(LOGLVL_DEBUG, "JSON before sending [%s]", document.c_str());
                // A failed send returns FAIL, which leaves the values, the counters and lastsent
                // untouched, so the batch is still due at the next call.
                if (vlk_socket_send(c, document.c_str(), SEND_WITH_HEADER, deadline) != SUCCEED) {
                    vlk_log(LOGLVL_DEBUG, "Send value error: [send] %s", vlk_socket_error_text());
                    return FAIL;
                }
                char* reply = nullptr;
                const int received = vlk_socket_recv(c, &reply, 0, deadline);
                if (received == FAIL) {
                    vlk_log(LOGLVL_DEBUG, "Send value error: [recv] %s", vlk_socket_error_text());
                    return SUCCEED;
                }
                // A connection closed before any byte of a reply is no answer either.
                answered = received > 0;
                vlk_log(LOGLVL_DEBUG, "JSON back [%s]", reply);
                // The verdict is only logged. A refusal by the server does not bring the values
                // back, because ret and answered don't depend on it.
                vlk_log(LOGLVL_DEBUG, "%s", check_response(reply) == SUCCEED ? "OK" : "NOT OK");
                return SUCCEED;
            },
            &connected);
        if (!connected)
            vlk_log(LOGLVL_DEBUG, "Send value error: [connect] %s", vlk_socket_error_text());

        // A document that went out but got no reply may not have arrived (the server restarted
        // in the middle, or its reply timed out). Log lines cannot be read again, since the
        // position has moved on: they stay and go again with the next batch, at the risk of
        // arriving twice. Any reply, "success" or not, means the values arrived.
        if (ret == SUCCEED && !answered) {
            keep_persistent_values(buf);
            // The next try waits for the next batch, rather than one per value stored.
            buf->lastsent = now;
            ret = FAIL;
        } else if (ret == SUCCEED) {
            // Resetting each element releases its strings, while the vector keeps its size for the
            // next batch.
            for (int i = 0; i < buf->count; i++)
                buf->values[static_cast<size_t>(i)] = pending_value_t{};
            buf->count = 0;
            buf->persistent_count = 0;
            buf->lastsent = now;
        }
    }

out:
    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "send_buffer", result_code_name(ret));
    return ret;
}

bool persistent_room(const value_buffer_t* buf)
{
    // Integer division rounds down: with a BufferSize of 5, two persistent values are the limit.
    return buf->persistent_count < settings.buffer_size / 2;
}

bool buffer_due(const value_buffer_t* buf, int64_t now)
{
    if (buf->count == 0)
        return false;
    // With BufferSize 100 and BufferSend 5, a batch is due at 50 persistent values, at 100 values
    // of any kind, or once now is 5 seconds past lastsent.
    return !persistent_room(buf) || buf->count >= settings.buffer_size || now - buf->lastsent >= settings.buffer_send;
}

int process_value(pending_value_t value)
{
    vlk_log(LOGLVL_DEBUG, "In %s() key:'%s:%s' value:'%s'", "process_value", value.host.c_str(), value.key.c_str(),
            value.value.c_str());

    value_buffer_t* buf = value_buffer;
    // Tested before anything is changed, so a refused value leaves the buffer as it was. The
    // caller can ask persistent_room beforehand.
    if (value.persistent != 0 && !persistent_room(buf)) {
        vlk_log(LOGLVL_WARNING, "buffer is full, cannot store persistent value");
        vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_value", result_code_name(FAIL));
        return FAIL;
    }

    const int size = static_cast<int>(buf->values.size());
    pending_value_t* el = nullptr;
    if (buf->count < size) {
        vlk_log(LOGLVL_DEBUG, "buffer: new element %d", buf->count);
        el = &buf->values[static_cast<size_t>(buf->count)];
        buf->count++;
    } else {
        const int i = element_to_remove(buf, value.host, value.key, value.persistent);
        const pending_value_t& old = buf->values[static_cast<size_t>(i)];
        vlk_log(LOGLVL_DEBUG, "remove element [%d] Key:'%s:%s'", i, old.host.c_str(), old.key.c_str());
        // Closes the gap and keeps the age order. With 5 elements and i = 2, elements 3 and 4 move
        // to 2 and 3, and the new value takes index 4; count stays 5. The log line above has to
        // come first, as old refers to the slot overwritten here.
        std::move(buf->values.begin() + i + 1, buf->values.begin() + buf->count, buf->values.begin() + i);
        vlk_log(LOGLVL_DEBUG, "buffer full: new element %d", buf->count - 1);
        el = &buf->values[static_cast<size_t>(buf->count - 1)];
    }

    // Replaces whatever clock the caller passed in.
    get_precise_time(&value.clock);
    if (value.persistent != 0)
        buf->persistent_count++;
    *el = std::move(value);

    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_value", "SUCCEED");
    return SUCCEED;
}
