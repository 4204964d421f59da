#include "core/state/secret_store.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::state {

namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";

// The Secret Service library and the GLib functions we call, loaded on first use. Linking them
// would map GLib, GObject, GIO and their dependencies into every run of the program, also the
// many that never touch the secret store (a tunnel with a temporary address, agent mode before
// sign-in); a run that does use it pays for the libraries from then on.
struct Lib {
#define OSTREL_SECRET_FUNCTIONS(X)                                                                 \
  X(secret_service_get_type)                                                                       \
  X(secret_service_open_sync)                                                                      \
  X(secret_service_get_collections)                                                                \
  X(secret_service_store_sync)                                                                     \
  X(secret_service_clear_sync)                                                                     \
  X(secret_collection_for_alias_sync)                                                              \
  X(secret_collection_search_sync)                                                                 \
  X(secret_item_get_secret)                                                                        \
  X(secret_value_new)                                                                              \
  X(secret_value_get)                                                                              \
  X(secret_value_unref)                                                                            \
  X(g_dbus_proxy_get_object_path)                                                                  \
  X(g_object_ref)                                                                                  \
  X(g_object_unref)                                                                                \
  X(g_list_free_full)                                                                              \
  X(g_cancellable_new)                                                                             \
  X(g_cancellable_cancel)                                                                          \
  X(g_error_free)                                                                                  \
  X(g_hash_table_new_full)                                                                         \
  X(g_hash_table_insert)                                                                           \
  X(g_hash_table_unref)                                                                            \
  X(g_str_hash)                                                                                    \
  X(g_str_equal)                                                                                   \
  X(g_strndup)                                                                                     \
  X(g_free)
#define OSTREL_DECLARE(name) decltype(&::name) name##_ = nullptr;
  OSTREL_SECRET_FUNCTIONS(OSTREL_DECLARE)
#undef OSTREL_DECLARE
  std::string error; // why the library cannot be used; empty when it can
};

const Lib& lib() {
  static const Lib* loaded = [] {
    auto* l = new Lib;
    // Never closed: GLib cannot be unloaded once its types are registered.
    void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      l->error = why != nullptr ? why : kLibrary;
      return l;
    }
#define OSTREL_RESOLVE(name)                                                                       \
  l->name##_ = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));                               \
  if (l->name##_ == nullptr && l->error.empty()) l->error = std::string(kLibrary) + ": no " #name;
    OSTREL_SECRET_FUNCTIONS(OSTREL_RESOLVE)
#undef OSTREL_RESOLVE
    return l;
  }();
  return *loaded;
}

// What the caller and the worker share; the worker may outlive a caller that gave up waiting.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false; // the service answered; from now on the caller waits without limit
  bool finished = false;
  base::Error err;
  std::string value;
  GCancellable* cancel = lib().g_cancellable_new_();
  ~Call() { lib().g_object_unref_(cancel); }
};

base::Error gError(GError* e, std::string_view what) {
  base::Error err = base::errorf("secret store: {}: {}", what, e ? e->message : "failed");
  if (e) lib().g_error_free_(e);
  return err;
}

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view user)
      : table(lib().g_hash_table_new_full_(lib().g_str_hash_, lib().g_str_equal_, lib().g_free_,
                                           lib().g_free_)) {
    auto dup = [](std::string_view s) { return lib().g_strndup_(s.data(), s.size()); };
    lib().g_hash_table_insert_(table, dup("service"), dup(service));
    lib().g_hash_table_insert_(table, dup("username"), dup(user));
  }
  ~Attributes() { lib().g_hash_table_unref_(table); }
};

std::string objectPath(gpointer proxy) {
  const char* p = lib().g_dbus_proxy_get_object_path_(static_cast<GDBusProxy*>(proxy));
  return p != nullptr ? p : "";
}

// The collection that entries go to and are looked up in: "login" when the service has it,
// else the one behind the default alias. Returns a new reference, or nullptr (with gerr set when
// the service gave a reason).
SecretCollection* pickCollection(SecretService* service, GCancellable* cancel, GError** gerr) {
  GList* cols = lib().secret_service_get_collections_(service);
  SecretCollection* found = nullptr;
  for (GList* l = cols; l != nullptr; l = l->next) {
    if (found == nullptr && objectPath(l->data) == kLoginCollection)
      found = static_cast<SecretCollection*>(lib().g_object_ref_(l->data));
  }
  lib().g_list_free_full_(cols, lib().g_object_unref_);
  if (found != nullptr) return found;
  return lib().secret_collection_for_alias_sync_(service, "default", SECRET_COLLECTION_NONE, cancel,
                                                 gerr);
}

using Work = std::function<base::Error(SecretService*, GCancellable*, std::string&)>;

// Runs work against a freshly opened service on a worker thread. The wait for the service to be
// reached is bounded; the work itself (which may include an unlock prompt) is not.
base::Result<std::string> run(Work work) {
  if (!lib().error.empty()) return base::errorf("secret store: {}", lib().error);
  auto call = std::make_shared<Call>();
  std::thread([call, work = std::move(work)] {
    GError* gerr = nullptr;
    SecretService* service = lib().secret_service_open_sync_(
        lib().secret_service_get_type_(), nullptr,
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                        SECRET_SERVICE_LOAD_COLLECTIONS),
        call->cancel, &gerr);
    base::Error err;
    std::string value;
    if (service == nullptr) {
      err = gError(gerr, "connect");
    } else {
      {
        std::lock_guard lk(call->mu);
        call->reached = true;
      }
      call->cv.notify_all();
      err = work(service, call->cancel, value);
      lib().g_object_unref_(service);
    }
    {
      std::lock_guard lk(call->mu);
      call->finished = true;
      call->err = std::move(err);
      call->value = std::move(value);
    }
    call->cv.notify_all();
  }).detach();

  std::unique_lock lk(call->mu);
  if (!call->cv.wait_for(lk, kSecretServiceReachTimeout,
                         [&] { return call->reached || call->finished; })) {
    lib().g_cancellable_cancel_(call->cancel);
    return base::Error::New("secret store: no secret service answered");
  }
  call->cv.wait(lk, [&] { return call->finished; });
  if (call->err) return call->err;
  return call->value;
}

} // namespace

base::Error secretSet(std::string_view service, std::string_view user, std::string_view secret) {
  std::string svc(service), usr(user), sec(secret);
  return run([svc, usr, sec](SecretService* s, GCancellable* c, std::string&) -> base::Error {
           Attributes attrs(svc, usr);
           std::string label = "Password for '" + usr + "' on '" + svc + "'";
           SecretValue* value = lib().secret_value_new_(sec.data(), static_cast<gssize>(sec.size()),
                                                        "text/plain; charset=utf8");
           GError* gerr = nullptr;
           // Without a default collection the service creates one (asking the user) when
           // the default alias is named.
           std::string path = kDefaultAlias;
           if (SecretCollection* col = pickCollection(s, c, &gerr)) {
             path = objectPath(col);
             lib().g_object_unref_(col);
           }
           if (gerr != nullptr) lib().g_error_free_(gerr);
           gerr = nullptr;
           gboolean ok = lib().secret_service_store_sync_(s, nullptr, attrs.table, path.c_str(),
                                                          label.c_str(), value, c, &gerr);
           lib().secret_value_unref_(value);
           if (!ok) return gError(gerr, "store");
           return {};
         })
      .error();
}

base::Result<std::string> secretGet(std::string_view service, std::string_view user) {
  std::string svc(service), usr(user);
  return run([svc, usr](SecretService* s, GCancellable* c, std::string& out) -> base::Error {
    Attributes attrs(svc, usr);
    GError* gerr = nullptr;
    SecretCollection* col = pickCollection(s, c, &gerr);
    if (col == nullptr) {
      if (gerr == nullptr) return base::Error::New("secret store: no default collection");
      return gError(gerr, "open collection");
    }
    GList* items = lib().secret_collection_search_sync_(
        col, nullptr, attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), c,
        &gerr);
    lib().g_object_unref_(col);
    if (gerr != nullptr) return gError(gerr, "search");
    base::Error err = base::Error::New("secret store: secret not found");
    if (items != nullptr) {
      SecretValue* v = lib().secret_item_get_secret_(static_cast<SecretItem*>(items->data));
      if (v != nullptr) {
        gsize len = 0;
        const gchar* data = lib().secret_value_get_(v, &len);
        out.assign(data, len);
        lib().secret_value_unref_(v);
        err = {};
      }
    }
    lib().g_list_free_full_(items, lib().g_object_unref_);
    return err;
  });
}

base::Error secretDelete(std::string_view service, std::string_view user) {
  std::string svc(service), usr(user);
  return run([svc, usr](SecretService* s, GCancellable* c, std::string&) -> base::Error {
           Attributes attrs(svc, usr);
           GError* gerr = nullptr;
           if (!lib().secret_service_clear_sync_(s, nullptr, attrs.table, c, &gerr) &&
               gerr != nullptr)
             return gError(gerr, "delete");
           return {};
         })
      .error();
}

} // namespace ostrel::state
