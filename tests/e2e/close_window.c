/* close_window WINDOW-ID: asks an X11 window to close as a window manager's close button
 * does (WM_PROTOCOLS / WM_DELETE_WINDOW), so the program sees an ordinary close request.
 * Exit code 0 when the request was sent. */
#include <xcb/xcb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Atoms are interned with only_if_exists set to 0, so a missing atom is created. A failed reply
   gives XCB_ATOM_NONE. */
static xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return value;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: close_window WINDOW-ID\n");
        return 2;
    }
    char* end = NULL;
    /* Base 0 accepts hexadecimal with a 0x prefix, the form xwininfo prints, as well as decimal
       and octal. */
    const unsigned long window = strtoul(argv[1], &end, 0);
    /* Trailing characters are rejected; for example, "12ab" leaves end at 'a'. An empty argument
       parses to 0 and is rejected as well. */
    if (!end || *end || window == 0) {
        fprintf(stderr, "close_window: not a window id: %s\n", argv[1]);
        return 2;
    }
    /* A NULL display name makes xcb use the DISPLAY variable. */
    xcb_connection_t* connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "close_window: no display\n");
        return 1;
    }
    xcb_client_message_event_t event;
    /* Zeroing the event leaves every unused data field at 0. */
    memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = (xcb_window_t)window;
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    /* Propagation is off and the event mask is empty, so the event goes to the client that created
       the window. */
    xcb_void_cookie_t cookie = xcb_send_event_checked(connection, 0, (xcb_window_t)window, XCB_EVENT_MASK_NO_EVENT,
                                                      (const char*)&event);
    /* The checked request reports an error, such as a window that no longer exists, which turns
       into exit code 1. */
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    const int failed = error != NULL;
    free(error);
    xcb_disconnect(connection);
    if (failed)
        fprintf(stderr, "close_window: no such window: %s\n", argv[1]);
    return failed ? 1 : 0;
}
