#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <optional>
#include <type_traits>
#include <utility>

namespace kestrelon::desktop::shell {

// Runs `work` on the thread of `context` (the main thread) and answers its result. On that thread
// itself it runs at once; from a worker it waits until the event loop has carried it out, so calls
// from one worker are done in the order they were made and a query sees every change before it.
template <typename Work>
auto run_on_thread_of(QObject* context, Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if (QThread::currentThread() == context->thread())
        return work();
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(
            context, [&work] { work(); }, Qt::BlockingQueuedConnection);
    } else {
        std::optional<Result> result;
        QMetaObject::invokeMethod(
            context, [&work, &result] { result.emplace(work()); }, Qt::BlockingQueuedConnection);
        return std::move(*result);
    }
}

}  // namespace kestrelon::desktop::shell
