/*
 * Lets a second start of the program ask the first, over a local socket, to show its panel. The
 * server gathers bytes until a message can be judged, runs the callback for a valid request,
 * answers and disconnects. The client retries until it is connected, sends its request and blocks
 * until an answer line arrives or the time runs out.
 */
#include "instance_channel.hpp"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <string_view>

#include "kestrelon/desktop/instance_message.hpp"

namespace kestrelon::desktop::shell {

namespace {

constexpr int kRequestBytes = static_cast<int>(kInstanceMessageBytes);
constexpr int kConnectTimeoutMs = 500;
constexpr int kTotalTimeoutMs = 5000;

}  // namespace

InstanceServer::InstanceServer(std::function<void()> show_panel, QObject* parent)
    : QObject(parent), show_panel_(std::move(show_panel)) {
    // Limits the socket to the current user. The option takes effect only when set before listen.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

std::optional<std::string> InstanceServer::listen(const std::filesystem::path& socket_file) {
    const QString name = QString::fromStdString(socket_file.string());
    QLocalServer::removeServer(name);
    if (!server_.listen(name))
        return server_.errorString().toStdString();
    return std::nullopt;
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Peeking leaves the bytes in the socket, so a request arriving in pieces is read from
            // its start each time. One byte beyond the message size is asked for, so that an
            // overlong request can be told from an exact one.
            const QByteArray received = socket->peek(kRequestBytes + 1);
            const auto message = read_instance_message(
                std::string_view(received.constData(), static_cast<std::size_t>(received.size())));
            if (message == InstanceMessage::Incomplete)
                return;
            if (message == InstanceMessage::ShowPanel) {
                show_panel_();
                socket->write(kShowPanelAnswer.data(), static_cast<qint64>(kShowPanelAnswer.size()));
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

bool ask_running_instance_to_show_panel(const std::filesystem::path& socket_file) {
    const QString name = QString::fromStdString(socket_file.string());
    const QDeadlineTimer deadline(kTotalTimeoutMs);
    // Only connecting is retried. Once connected, a failed write, a missing answer or a different
    // one ends the call with false.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(kConnectTimeoutMs)) {
            QThread::msleep(100);
            continue;
        }
        socket.write(kShowPanelRequest.data(), static_cast<qint64>(kShowPanelRequest.size()));
        if (!socket.waitForBytesWritten(kConnectTimeoutMs))
            return false;
        while (!socket.canReadLine() && socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        }
        const QByteArray answer = socket.readLine(kRequestBytes);
        return std::string_view(answer.constData(), static_cast<std::size_t>(answer.size())) ==
               kShowPanelAnswer;
    }
    return false;
}

}  // namespace kestrelon::desktop::shell
