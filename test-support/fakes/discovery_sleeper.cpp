// Stands in for a Codex executable that never answers "--version", so the probe's time-out can be
// tested with a real child. It ends by itself after a minute, so a test that fails to end it does not
// leave it behind for long.

#include <chrono>
#include <thread>

int main() {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
