// Preloaded into the tray by its tests: the first session bus connection the tray's indicator asks
// for on its own is handed to it a second and a half late, after the tray host's watcher has been
// seen on the bus, as a loaded machine may order the two. Every other asker of the bus, and the
// indicator asking again, is answered as GIO answers it.

#include <dlfcn.h>

#include <cstring>

#include <gio/gio.h>

namespace {

struct LateAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result = nullptr;
};

gboolean hand_over(gpointer p) {
  auto* late = static_cast<LateAnswer*>(p);
  late->callback(nullptr, late->result, late->data);
  g_object_unref(late->result);
  delete late;
  return G_SOURCE_REMOVE;
}

void hold(GObject*, GAsyncResult* result, gpointer p) {
  auto* late = static_cast<LateAnswer*>(p);
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(1500, hand_over, late);
}

bool from_the_indicator(GAsyncReadyCallback callback) {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(callback), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                                  GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool held = false;
  if (held || !from_the_indicator(callback)) return real(type, cancellable, callback, data);
  held = true;
  real(type, cancellable, hold, new LateAnswer{callback, data});
}
