#pragma once

#include <memory>
#include <thread>

#include <functional>
#include "kestrelon/app_update/app_update_manager.hpp"
#include "kestrelon/app_update/update_check.hpp"
#include "kestrelon/app_update/updater.hpp"

namespace kestrelon::app_update {

// The self-update's shared state, as the update commands take it: the one manager of the process
// and what a check needs. Built once at start-up; the clock and the event sink must outlive it.
struct AppUpdateService {
    std::shared_ptr<AppUpdateManager> manager;
    UpdateCheckContext check;
    UpdaterSettings updater;
    // The shell's restart: leave the event loop, tear the views down, release the instance, and
    // start <root>/current/bin/kestrelon in this process's place. Returns at once.
    std::function<void()> request_restart;
};

// The app-update thread: app_update_loop on its own plain thread for the life of the service.
// Destroying it stops the loop and joins the thread (tests; the program ends without that).
class AppUpdateThread {
public:
    explicit AppUpdateThread(std::shared_ptr<AppUpdateService> service);
    AppUpdateThread(const AppUpdateThread&) = delete;
    AppUpdateThread& operator=(const AppUpdateThread&) = delete;
    ~AppUpdateThread();

private:
    std::shared_ptr<AppUpdateService> service_;
    StoppableWaiter waiter_;
    std::thread thread_;
};

}  // namespace kestrelon::app_update
