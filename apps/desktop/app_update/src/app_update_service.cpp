/*
 * Runs the check loop on a thread started after the members it uses exist, and stops its waiter
 * before joining.
 */
#include "kestrelon/app_update/app_update_service.hpp"

namespace kestrelon::app_update {

AppUpdateThread::AppUpdateThread(std::shared_ptr<AppUpdateService> service)
    : service_(std::move(service)),
      thread_([this] { app_update_loop(*service_->manager, service_->check, waiter_); }) {}

AppUpdateThread::~AppUpdateThread() {
    waiter_.stop();
    thread_.join();
}

}  // namespace kestrelon::app_update
