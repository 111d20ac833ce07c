#pragma once

#include <QLocalServer>
#include <QObject>

#include <filesystem>
#include <functional>
#include <string>

namespace kestrelon::desktop::shell {

// The running instance's ear: a local socket beside the instance lock. Only the holder of the lock
// listens, so a socket file found there belongs to a run that has ended and is removed first.
class InstanceServer final : public QObject {
    Q_OBJECT
public:
    InstanceServer(std::function<void()> show_panel, QObject* parent = nullptr);

    // An error text when the socket cannot be set up; the program runs on without it.
    std::optional<std::string> listen(const std::filesystem::path& socket_file);

private:
    void accept();

    QLocalServer server_;
    std::function<void()> show_panel_;
};

// A second start: asks the running instance to show its panel. It tries for a few seconds (the
// first instance may still be starting) and reports nothing: the second start ends with 0 whatever
// happens.
bool ask_running_instance_to_show_panel(const std::filesystem::path& socket_file);

}  // namespace kestrelon::desktop::shell
