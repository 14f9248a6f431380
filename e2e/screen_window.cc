/*
 * Finds a process's top-level window through XCB, reads its title, captures it as a PNG and asks
 * it to close. WaitFor opens the connection and polls until a viewable window matches both pid and
 * title. The ScreenWindow it returns shares that connection, which the other methods use and which
 * closes with its last holder. Each query waits for its reply, and a missing reply counts as
 * absence, so a window that vanishes midway yields an empty string or false.
 */
#include "e2e/screen_window.h"

#include <cairo.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "e2e/e2e_harness.h"

namespace e2e {
namespace {

constexpr std::chrono::milliseconds kDrawnLimit{5000};  // until a shown window is drawn

// XCB allocates replies with malloc and leaves them to the caller, so they need free rather than
// delete.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Freer>;

// The 0 lets the server create an unknown name, so NONE comes back only when the request itself
// fails. Each call costs a round trip.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A window property's bytes; empty when it is missing or the window is gone.
std::string Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  // The length is counted in 4-byte units, so at most 16384 bytes are read and a longer value is
  // cut. A property of another type gives a zero length, hence an empty string.
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
  if (!reply) return "";
  const int length = xcb_get_property_value_length(reply.get());
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<size_t>(length));
}

}  // namespace

struct ScreenWindow::Display {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  ~Display() {
    if (connection != nullptr) xcb_disconnect(connection);
  }
};

std::optional<ScreenWindow> ScreenWindow::WaitFor(pid_t pid, const std::string& title,
                                                  std::chrono::milliseconds limit) {
  auto display = std::make_shared<Display>();
  display->connection = xcb_connect(nullptr, nullptr);
  xcb_connection_t* c = display->connection;
  // xcb_connect returns an object even when it fails, so the error state is tested instead of
  // null; the Display destructor releases it on this early return too.
  if (xcb_connection_has_error(c)) return std::nullopt;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (screens.rem == 0) return std::nullopt;
  display->root = screens.data->root;
  const xcb_atom_t wmPid = Atom(c, "_NET_WM_PID");
  const xcb_atom_t clientList = Atom(c, "_NET_CLIENT_LIST");
  std::optional<xcb_window_t> found;
  WaitUntil(
      [&] {
        // The window manager's clients when there is one, else the root's children.
        std::vector<xcb_window_t> windows;
        const std::string clients = Property(c, display->root, clientList, XCB_ATOM_WINDOW);
        // Window ids are packed 4 bytes each: 8 bytes give two windows, and an incomplete tail is
        // ignored.
        for (size_t at = 0; at + 4 <= clients.size(); at += 4) {
          uint32_t window = 0;
          std::memcpy(&window, clients.data() + at, 4);
          windows.push_back(window);
        }
        if (windows.empty()) {
          Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, display->root), nullptr));
          if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
          }
        }
        for (const xcb_window_t window : windows) {
          const std::string owner = Property(c, window, wmPid, XCB_ATOM_CARDINAL);
          uint32_t ownerPid = 0;
          // A window without the pid property gives an empty string, which must be skipped before
          // 4 bytes are copied from it.
          if (owner.size() < 4) continue;
          std::memcpy(&ownerPid, owner.data(), 4);
          if (ownerPid != static_cast<uint32_t>(pid)) continue;
          Reply<xcb_get_window_attributes_reply_t> attributes(
              xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
          // Viewable means that the window and all its ancestors are mapped; an unmapped one is
          // looked at again on the next poll.
          if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
          if (ScreenWindow(display, window).Title() != title) continue;
          found = window;
          return true;
        }
        return false;
      },
      limit);
  if (!found) return std::nullopt;
  return ScreenWindow(display, *found);
}

std::string ScreenWindow::Title() const {
  xcb_connection_t* c = display_->connection;
  // The UTF-8 name is preferred; the older WM_NAME is read only when that is missing or empty.
  const std::string name = Property(c, window_, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"));
  return name.empty() ? Property(c, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : name;
}

bool ScreenWindow::SavePng(const std::string& path) const {
  xcb_connection_t* c = display_->connection;
  // Holds the result of the last attempt that reached the write, so a window still one colour at
  // the limit keeps its PNG and returns true.
  bool saved = false;
  bool oneColour = true;
  // A window just shown may not be drawn yet: it is taken again while it is one colour.
  WaitUntil(
      [&] {
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
        if (!geometry || geometry->width == 0 || geometry->height == 0) return false;
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, geometry->width, geometry->height, ~0u),
            nullptr));
        if (!image) return false;
        const int width = geometry->width;
        const int height = geometry->height;
        const uint8_t* data = xcb_get_image_data(image.get());
        const int length = xcb_get_image_data_length(image.get());
        // Rows may be padded, so the stride comes from the reply: 20000 bytes for 100x50 give 400,
        // exactly 100 * 4. At 16 bits a pixel it would be 200, and the image is refused.
        const int stride = length / height;
        if (stride < width * 4) return false;  // a display of 24 or 32 bits a pixel is what this reads
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        unsigned char* pixels = cairo_image_surface_get_data(surface);
        const int surfaceStride = cairo_image_surface_get_stride(surface);
        // The mask drops the unused top byte, so 0xFF102030 and 0x00102030 count as the same
        // colour.
        const uint32_t first = *reinterpret_cast<const uint32_t*>(data) & 0xFFFFFF;
        oneColour = true;
        for (int y = 0; y < height; ++y) {
          // Copied row by row because the server's stride and cairo's may differ. The copy goes on
          // for every row after the colour check has stopped.
          std::memcpy(pixels + y * surfaceStride, data + y * stride, static_cast<size_t>(width) * 4);
          for (int x = 0; x < width && oneColour; ++x) {
            oneColour = (*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF) == first;
          }
        }
        // Cairo must be told that its pixels were changed directly before it reads them.
        cairo_surface_mark_dirty(surface);
        saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        return saved && !oneColour;
      },
      kDrawnLimit);
  return saved;
}

bool ScreenWindow::Close() const {
  xcb_connection_t* c = display_->connection;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window_;
  message.type = Atom(c, "WM_PROTOCOLS");
  message.data.data32[0] = Atom(c, "WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  xcb_send_event(c, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  // A round trip: the server has passed the message on before this connection may close. A connection closed
  // right after its flush lost the message now and then, and the window stayed open.
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // True means the server answered, not that the window has closed; its program may still take
  // time or decline.
  return reply != nullptr;
}

}  // namespace e2e
