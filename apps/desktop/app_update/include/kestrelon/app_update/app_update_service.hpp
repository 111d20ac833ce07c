#pragma once

#include <memory>
#include <thread>

#include "kestrelon/app_update/app_update_manager.hpp"
#include "kestrelon/app_update/update_check.hpp"

namespace kestrelon::app_update {

// The self-update's shared state, as the update commands take it: the one manager of the process
// and what a check needs. Built once at start-up; the clock and the event sink must outlive it.
struct AppUpdateService {
    std::shared_ptr<AppUpdateManager> manager;
    UpdateCheckContext check;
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
