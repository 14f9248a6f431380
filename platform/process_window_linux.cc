// Finding and raising the window of a process on the X display (directly or through XWayland). The window manager's
// client list is used when there is one, else the top-level windows; a window belongs to the process that its
// _NET_WM_PID names. xcb reports errors per request, so a window that goes away meanwhile is simply skipped.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace platform {
namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct Freer {
  void operator()(void* p) const { std::free(p); }
};

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, Freer> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit items of a window property; empty when it is missing or the window is gone.
std::vector<uint32_t> Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  std::vector<uint32_t> values;
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_property_reply_t, Freer> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), &error));
  std::free(error);
  if (!reply || reply->format != 32) return values;
  const auto* items = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  values.assign(items, items + xcb_get_property_value_length(reply.get()) / 4);
  return values;
}

std::vector<xcb_window_t> TopLevelWindows(xcb_connection_t* c, xcb_window_t root) {
  std::vector<xcb_window_t> windows;
  std::unique_ptr<xcb_query_tree_reply_t, Freer> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
  return windows;
}

}  // namespace

bool ActivateProcessWindow(pid_t pid) {
  std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, nullptr));
  xcb_connection_t* c = connection.get();
  if (c == nullptr || xcb_connection_has_error(c)) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (screens.rem == 0) return false;
  const xcb_window_t root = screens.data->root;
  const xcb_atom_t clientList = Atom(c, "_NET_CLIENT_LIST");
  const xcb_atom_t wmPid = Atom(c, "_NET_WM_PID");
  const xcb_atom_t activeWindow = Atom(c, "_NET_ACTIVE_WINDOW");
  if (wmPid == XCB_ATOM_NONE) return false;

  std::vector<uint32_t> candidates = Property(c, root, clientList, XCB_ATOM_WINDOW);
  if (candidates.empty()) {
    for (xcb_window_t w : TopLevelWindows(c, root)) candidates.push_back(w);
  }
  for (uint32_t window : candidates) {
    const std::vector<uint32_t> owner = Property(c, window, wmPid, XCB_ATOM_CARDINAL);
    if (owner.empty() || owner[0] != static_cast<uint32_t>(pid)) continue;
    // Ask the window manager to activate it (source 2: a pager-like request, which managers honour), and raise it
    // for displays without one.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = activeWindow;
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
    return true;
  }
  return false;
}

}  // namespace platform
