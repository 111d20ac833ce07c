#pragma once

namespace kestrelon::desktop::shell {

// Gives the free pages of the C heap back to the system two seconds from now, once for any number
// of calls in between. Called on the main thread when a burst of work has ended: a page's first
// load, a window hidden.
void release_free_heap_soon();

}  // namespace kestrelon::desktop::shell
