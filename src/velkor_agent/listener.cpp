#include "velkor_agent/listener.h"

#include <chrono>
#include <cstring>

#include "velkor_agent/agent_run.h"
#include "velkor_agent/agent_settings.h"
#include "vlkcommon/process_title.h"
#include "vlkcommon/result_codes.h"
#include "vlkcomms/comms.h"
#include "vlklog/log.h"
#include "vlkitems/evaluate.h"

void strip_request_line_end(char* text)
{
    size_t length = std::strlen(text);
    // The length test comes first, so text made up only of line ends becomes empty without a read
    // before its start. "key\r\n" shrinks from 5 characters to 3.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n'))
        text[--length] = '\0';
}

void serve_passive_request(vlk_connection_t* connection)
{
    char* request = nullptr;
    // The request has Timeout to come in whole; the reply, once the item is evaluated, as long
    // to go out.
    if (vlk_socket_recv(connection, &request, 0, vlk_deadline_after(settings.timeout)) == FAIL) {
        vlk_log(LOGLVL_DEBUG, "Process listener error: %s", vlk_socket_error_text());
        return;
    }

    strip_request_line_end(request);
    vlk_log(LOGLVL_DEBUG, "Requested [%s]", request);

    item_result_t result;
    evaluate_item(request, 0, &result);
    const char* reply = result_get_text(&result);
    if (reply == nullptr && (result.type & RESULT_HAS_MSG) != 0)
        reply = result.msg.c_str();

    if (reply != nullptr) {
        vlk_log(LOGLVL_DEBUG, "Sending back [%s]", reply);
        if (vlk_socket_send(connection, reply, SEND_WITH_HEADER, vlk_deadline_after(settings.timeout)) == FAIL)
            vlk_log(LOGLVL_DEBUG, "Process listener error: %s", vlk_socket_error_text());
    }
    result_free(&result);
    vlk_socket_release_buffer(connection);
}

void passive_listener_loop(std::unique_ptr<thread_args_t> args)
{
    vlk_log(LOGLVL_WARNING, "agent #%d started [listener]", args->thread_number);
    const vlk_listener_t* listener = static_cast<const vlk_listener_t*>(args->object);
    args.reset();
    // One connection object for every request of this thread: its buffer is made once.
    vlk_connection_t connection;

    int errors = 0;
    while (agent_running.load() == 1) {
        set_process_title("listener [waiting for connection]");

        if (vlk_socket_accept(listener, &connection) == SUCCEED) {
            set_process_title("listener [processing request]");
            errors = 0;
            vlk_log(LOGLVL_DEBUG, "Processing request.");

            if (vlk_socket_check_peer(&connection, settings.server ? settings.server->c_str() : nullptr) == SUCCEED) {
                serve_passive_request(&connection);
                vlk_socket_close(&connection);
                continue;
            }
            vlk_socket_close(&connection);
            // A rejected peer costs no pause: otherwise anyone who reaches the port could
            // hold every listener in its sleep with a few connections a second.
            vlk_log(LOGLVL_DEBUG, "Listener error: %s", vlk_socket_error_text());
            if (errors++ > MAX_CONSECUTIVE_LISTEN_ERRORS) {
                vlk_log(LOGLVL_WARNING, "Too many consecutive errors on accept() call.");
                errors = 0;
            }
            continue;
        }

        vlk_log(LOGLVL_DEBUG, "Listener error: %s", vlk_socket_error_text());
        if (errors++ > MAX_CONSECUTIVE_LISTEN_ERRORS) {
            vlk_log(LOGLVL_WARNING, "Too many consecutive errors on accept() call.");
            errors = 0;
        }
        // The pause that slows a failing accept down ends at once when the agent stops.
        if (wait_for_agent_stop(std::chrono::seconds(1)))
            break;
    }

    vlk_log(LOGLVL_ALWAYS, "velkor_agentd listener stopped");
    worker_left_loop();
}
