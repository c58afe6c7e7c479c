// Preloaded into the tray by its tests, to give the tray and its panel an order of events a loaded
// machine may give them, each where a variable of the environment asks for it:
//   TAVREL_TEST_LATE_INDICATOR_BUS=1  the first session bus connection the tray's indicator asks
//       for on its own is handed to it a second and a half late, after the tray host's watcher
//       has been seen on the bus;
//   TAVREL_TEST_HOLD_FIRST_PAGE=FILE  the first page a window's web view asks its program for is
//       never answered, so that its first load is never committed; FILE is made once it is held.
// Every other call goes on as its library answers it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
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
  const char* late = std::getenv("TAVREL_TEST_LATE_INDICATOR_BUS");
  if (held || late == nullptr || std::strcmp(late, "1") != 0 || !from_the_indicator(callback)) {
    return real(type, cancellable, callback, data);
  }
  held = true;
  real(type, cancellable, hold, new LateAnswer{callback, data});
}

// The web view's request and its answer, as the web module hands them over (GObjects both).
extern "C" __attribute__((visibility("default"))) void webkit_uri_scheme_request_finish_with_response(void* request,
                                                                                                       void* response) {
  using Real = void (*)(void*, void*);
  // The web engine is a library of the web module the program opens on its own, not of the
  // program: it is found among the libraries already loaded.
  static const auto real = reinterpret_cast<Real>(
      dlsym(dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD), "webkit_uri_scheme_request_finish_with_response"));
  static bool held = false;
  const char* mark = std::getenv("TAVREL_TEST_HOLD_FIRST_PAGE");
  if (held || mark == nullptr || *mark == '\0') return real(request, response);
  held = true;
  // Kept unanswered as long as the process runs.
  g_object_ref(request);
  const int made = ::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
}
