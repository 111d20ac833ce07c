#include "heap_release.hpp"

#include <QTimer>

#include <malloc.h>

#include <chrono>

namespace kestrelon::desktop::shell {

namespace {

constexpr std::chrono::seconds kSettleTime{2};

}  // namespace

void release_free_heap_soon() {
    // Loading a page and drawing a window allocate and free a lot on the main thread and on the web
    // engine's threads, each with a malloc arena of its own. The allocator keeps what is freed for
    // later, so without a trim the process holds several MiB it no longer uses for the rest of its
    // life. malloc_trim returns the free pages of every arena, not only the top of the main heap.
    static bool pending = false;
    if (pending)
        return;
    pending = true;
    QTimer::singleShot(kSettleTime, [] {
        pending = false;
        ::malloc_trim(0);
    });
}

}  // namespace kestrelon::desktop::shell
