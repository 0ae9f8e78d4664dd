// What the Wayland references share: the connection to the compositor WAYLAND_DISPLAY names and
// one global of it, bound.
#pragma once

#include <wayland-client.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace keytick::bench {

class WaylandDisplay {
 public:
  WaylandDisplay() : display_(wl_display_connect(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot connect to WAYLAND_DISPLAY");
  }
  WaylandDisplay(const WaylandDisplay&) = delete;
  WaylandDisplay& operator=(const WaylandDisplay&) = delete;
  ~WaylandDisplay() { wl_display_disconnect(display_); }

  wl_display* get() const { return display_; }

  // The global of this interface, bound at version; throws when the compositor offers none or
  // an older one.
  template <typename T>
  T* bind(const wl_interface* interface, uint32_t version) {
    Found found{interface->name, 0, 0};
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, uint32_t name, const char* offered, uint32_t v) {
          auto* f = static_cast<Found*>(data);
          if (std::strcmp(offered, f->interface) == 0) {
            f->name = name;
            f->version = v;
          }
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &found);
    roundTrip();
    if (found.name == 0 || found.version < version) {
      wl_registry_destroy(registry);
      throw std::runtime_error(std::string("the compositor offers no ") + interface->name +
                               " version " + std::to_string(version));
    }
    auto* bound = static_cast<T*>(wl_registry_bind(registry, found.name, interface, version));
    wl_registry_destroy(registry);
    return bound;
  }

  // Throws when the compositor has ended the connection (refused a request, say).
  void roundTrip() {
    if (wl_display_roundtrip(display_) < 0) throw std::runtime_error("the compositor hung up");
  }

 private:
  struct Found {
    const char* interface;
    uint32_t name, version;
  };
  wl_display* display_;
};

}  // namespace keytick::bench
