#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/key_events/key_events.hpp"
#include "platform/key_events/layer_module.hpp"
#include "platform/scope.hpp"

// The module's side of layer_module.hpp: a layer's C++ entry points behind the C table, with
// every failure caught at the edge and handed over as its one-line report.
namespace keytick::platform {

// What an open that started nothing found: the report for a server that offers no way of the
// layer's own (empty when ctx ended first), or that it offers one of the later ways only.
struct NotOffered {
  std::string report;
  bool later = false;
};

// Opens the layer for keytick: nullptr when ctx ends first, or, with *notOffered set, when the
// server offers no way of the layer's own (or none it may take now: hostTakesLateWays).
using LayerOpen = std::unique_ptr<KeyEvents> (*)(const Scope& ctx, NotOffered* notOffered);
// Opens it again for the guardian, on the server the record names; nullptr when that server is
// gone.
using LayerReopen = std::unique_ptr<KeyEvents> (*)(const Scope& ctx, const HeldRecord& record);

// Whether the open under way may take the ways that come after EI (KeytickLayerHost::lateWays).
bool hostTakesLateWays();

// The compositor's process id the open under way is lent (KeytickLayerHost::compositor).
int64_t hostCompositor();

namespace layer_module {

// The session behind the table: the layer's events, and a scope of the module's own that ends
// when keytick's does.
struct Session;

KeytickLayerOpened open(const KeytickLayerHost* host, KeytickLayerSession** out, LayerOpen open);
KeytickLayerOpened reopen(const KeytickLayerHost* host, const HeldRecord* record,
                          KeytickLayerSession** out, LayerReopen reopen);
void post(KeytickLayerSession* session, int64_t code, bool down);
bool flush(KeytickLayerSession* session);
void close(KeytickLayerSession* session);
const char* failure();

}  // namespace layer_module

// The table of a module whose layer is opened by Open and reopened by Reopen.
template <LayerOpen Open, LayerReopen Reopen>
const KeytickLayerModule* layerModuleTable() {
  static const KeytickLayerModule table = {
      kKeytickLayerVersion,
      [](const KeytickLayerHost* host, KeytickLayerSession** out) {
        return layer_module::open(host, out, Open);
      },
      [](const KeytickLayerHost* host, const HeldRecord* record, KeytickLayerSession** out) {
        return layer_module::reopen(host, record, out, Reopen);
      },
      layer_module::post,
      layer_module::flush,
      layer_module::close,
      layer_module::failure,
  };
  return &table;
}

}  // namespace keytick::platform

// The entry point's linkage: the only symbol a module exports.
#define KEYTICK_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
