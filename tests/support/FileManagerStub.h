#pragma once
// A stand-in for the desktop's file manager on a (private) session bus: it owns the name
// org.freedesktop.FileManager1, answers ShowItems, ShowFolders and ShowItemProperties at once with an
// empty reply and records each call. It runs on a thread of its own with its own GLib main context.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class FileManagerStub {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startupId;
  };

  explicit FileManagerStub(const std::string& busAddress) {
    thread_ = std::thread([this, busAddress] { Run(busAddress); });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return started_; });
  }
  ~FileManagerStub() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if (loop_ != nullptr) {
        // Runs on the stub's own context, also when its loop has not begun to run yet.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(quit, &FileManagerStub::Quit, loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
      }
    }
    thread_.join();
  }
  FileManagerStub(const FileManagerStub&) = delete;
  FileManagerStub& operator=(const FileManagerStub&) = delete;

  // The name is owned and calls are answered.
  bool ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }
  // Waits up to `limit` for at least `count` calls; the calls so far.
  std::vector<Call> WaitForCalls(size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";

  static gboolean Quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    Call call;
    call.method = method;
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(iter, "&s", &uri)) call.uris.emplace_back(uri);
    g_variant_iter_free(iter);
    call.startupId = startup != nullptr ? startup : "";
    // Answered before the call is told: a test that goes on at once finds the caller answered.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto* stub = static_cast<FileManagerStub*>(self);
    {
      std::lock_guard<std::mutex> lock(stub->mutex_);
      stub->calls_.push_back(call);
    }
    stub->cv_.notify_all();
  }

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = connection != nullptr ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {&FileManagerStub::OnCall, nullptr, nullptr, {nullptr}};
    guint registration = 0;
    if (info != nullptr) {
      registration = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                       info->interfaces[0], &vtable, this, nullptr, &error);
    }
    bool owned = false;
    if (registration != 0) {
      // DO_NOT_QUEUE (4): 1 means this connection is the primary owner now.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          30000, nullptr, &error);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = owned;
      started_ = true;
      loop_ = loop;
      context_ = context;
      stop = stopping_;
    }
    cv_.notify_all();
    if (owned && !stop) g_main_loop_run(loop);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (connection != nullptr) {
      // Every answer leaves before the connection closes.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (error != nullptr) g_error_free(error);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GMainContext* context_ = nullptr;
  bool started_ = false;
  bool ready_ = false;
  bool stopping_ = false;
  std::vector<Call> calls_;
};

}  // namespace kivo::test
