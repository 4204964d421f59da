#include "core/state/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::state {

namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";

// What the caller and the worker share; the worker may outlive a caller that gave up waiting.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false; // the service answered; from now on the caller waits without limit
  bool finished = false;
  base::Error err;
  std::string value;
  GCancellable* cancel = g_cancellable_new();
  ~Call() { g_object_unref(cancel); }
};

base::Error gError(GError* e, std::string_view what) {
  base::Error err = base::errorf("secret store: {}: {}", what, e ? e->message : "failed");
  if (e) g_error_free(e);
  return err;
}

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view user)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("username"), g_strndup(user.data(), user.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// The collection that entries go to and are looked up in: "login" when the service has it,
// else the one behind the default alias. Returns a new reference, or nullptr with gerr set.
SecretCollection* pickCollection(SecretService* service, GCancellable* cancel, GError** gerr) {
  GList* cols = secret_service_get_collections(service);
  SecretCollection* found = nullptr;
  for (GList* l = cols; l != nullptr; l = l->next) {
    const char* p = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    if (found == nullptr && p != nullptr && std::string_view(p) == kLoginCollection)
      found = SECRET_COLLECTION(g_object_ref(l->data));
  }
  g_list_free_full(cols, g_object_unref);
  if (found != nullptr) return found;
  found =
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, cancel, gerr);
  if (found == nullptr && *gerr == nullptr)
    g_set_error_literal(gerr, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no default collection");
  return found;
}

using Work = std::function<base::Error(SecretService*, GCancellable*, std::string&)>;

// Runs work against a freshly opened service on a worker thread. The wait for the service to be
// reached is bounded; the work itself (which may include an unlock prompt) is not.
base::Result<std::string> run(Work work) {
  auto call = std::make_shared<Call>();
  std::thread([call, work = std::move(work)] {
    GError* gerr = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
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
      g_object_unref(service);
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
    g_cancellable_cancel(call->cancel);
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
           SecretValue* value = secret_value_new(sec.data(), static_cast<gssize>(sec.size()),
                                                 "text/plain; charset=utf8");
           GError* gerr = nullptr;
           // Without a default collection the service creates one (asking the user) when
           // the default alias is named.
           std::string path = kDefaultAlias;
           if (SecretCollection* col = pickCollection(s, c, &gerr)) {
             path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(col));
             g_object_unref(col);
           }
           g_clear_error(&gerr);
           gboolean ok = secret_service_store_sync(s, nullptr, attrs.table, path.c_str(),
                                                   label.c_str(), value, c, &gerr);
           secret_value_unref(value);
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
    if (col == nullptr) return gError(gerr, "open collection");
    GList* items = secret_collection_search_sync(
        col, nullptr, attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), c,
        &gerr);
    g_object_unref(col);
    if (gerr != nullptr) return gError(gerr, "search");
    base::Error err = base::Error::New("secret store: secret not found");
    if (items != nullptr) {
      SecretValue* v = secret_item_get_secret(SECRET_ITEM(items->data));
      if (v != nullptr) {
        gsize len = 0;
        const gchar* data = secret_value_get(v, &len);
        out.assign(data, len);
        secret_value_unref(v);
        err = {};
      }
    }
    g_list_free_full(items, g_object_unref);
    return err;
  });
}

base::Error secretDelete(std::string_view service, std::string_view user) {
  std::string svc(service), usr(user);
  return run([svc, usr](SecretService* s, GCancellable* c, std::string&) -> base::Error {
           Attributes attrs(svc, usr);
           GError* gerr = nullptr;
           if (!secret_service_clear_sync(s, nullptr, attrs.table, c, &gerr) && gerr != nullptr)
             return gError(gerr, "delete");
           return {};
         })
      .error();
}

} // namespace ostrel::state
